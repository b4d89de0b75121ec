#pragma once
// The base of the streaming XML reader: turns the bytes of an XMLInputSource into UTF-16 in a
// window that slides over the input, and hands out the tokens that a tokenizer (XMLTreeReader)
// finds there, one event at a time.
//
// The reader never holds the whole document: the window keeps at most its size, and is
// doubled only while one token is longer. Names, texts and values are decoded in place in the
// window; the pointers handed out for the current token stay valid until the next call of
// nextEvent. The input source is not owned and must outlive the reader.

#include <cstddef>
#include <cstdint>
#include <vector>

class XMLInputSource;

class XMLPullReader {
 public:
  // Events of nextEvent.
  enum Event {
    kStartTag = 1,
    kEndTag = 2,
    kText = 3,
    kClear = 4,
    kDeclaration = 5,
    kEndOfData = 6,
    kError = 8
  };
  // Encodings of the input.
  enum Encoding { kUtf32 = 1, kUtf16 = 2, kUtf8 = 3, kSystemCodePage = 4 };
  // Error codes left in errorCode() after kError.
  enum ErrorCode {
    kNoError = 0,
    kNoInput = 3,
    kUnterminatedClear = 6,
    kBadReference = 9,
    kBadNameCharacter = 11,
    kEndTagNotClosed = 12,
    kStartTagNotClosed = 13,
    kDeclarationNotClosed = 14,
    kUnquotedValue = 15,
    kTagSyntax = 16,
    kOutOfMemory = 19,
    kReadError = 20
  };

  // bufferBytes: the size of the text window in bytes (at least 1024).
  XMLPullReader(XMLInputSource* input, int bufferBytes);
  virtual ~XMLPullReader();
  XMLPullReader(const XMLPullReader&) = delete;
  XMLPullReader& operator=(const XMLPullReader&) = delete;

  // Back to line 1 with no pending state, no error and not at the end; the input is read
  // again from where it stands.
  virtual void reset();
  // Frees the window; the next event allocates it again.
  virtual void releaseBuffers();
  // The next event (an Event value).
  virtual int nextEvent() = 0;
  // Characters of the window not read yet.
  virtual int charsLeft() const { return fill_ - pos_; }
  // UTF-32, UTF-16 (both little-endian) and UTF-8 are read; the system code page and the
  // Asian code pages are refused. True when refused.
  virtual bool setEncoding(int encoding);
  virtual int encoding() const { return encoding_; }
  // Detection from a byte-order mark at the start of the input.
  void setDetectEncoding(bool on) { detect_ = on; }

  // ---- The current token ----
  const char16_t* name() const { return at(nameOffset_); }
  int nameLength() const { return nameLength_; }
  int attributeCount() const { return int(attributeCount_); }
  const char16_t* attributeName(int i) const { return at(attributes_[size_t(i)].nameOffset); }
  int attributeNameLength(int i) const { return attributes_[size_t(i)].nameLength; }
  const char16_t* attributeValue(int i) const { return at(attributes_[size_t(i)].valueOffset); }
  int attributeValueLength(int i) const { return attributes_[size_t(i)].valueLength; }
  const char16_t* text() const { return at(textOffset_); }
  int textLength() const { return textLength_; }
  // Whether the text holds anything but white space.
  bool textHasContent() const { return textHasContent_; }
  // The clear section: the index of its opening in the reader's table, its text.
  int clearKind() const { return clearKind_; }
  const char16_t* clearText() const { return at(textOffset_); }
  int clearLength() const { return textLength_; }
  bool selfClosing() const { return selfClosing_; }
  int depth() const { return depth_; }

  // Where reading stands: the line (from 1) and the characters since the line's start.
  int line() const { return line_; }
  int column() const { return int(streamPosition() - lineStart_); }
  int errorCode() const { return error_; }

 protected:
  struct Attribute {
    int nameOffset;
    int nameLength;
    int valueOffset;
    int valueLength;
  };

  // Reads the first block, skips a byte-order mark and fills the window. False (with the
  // error set) when there is no input or it cannot be read.
  bool start();
  // Makes the next character readable at pos_; false at the end of the data or on an error.
  bool more() { return pos_ < fill_ || refill(); }
  // At least count characters readable from pos_; false when the data ends first.
  bool ensure(int count);
  // Consumes one line end (CR, LF, CR LF or LF CR) at pos_ and counts the line.
  void takeLineEnd();
  // Sets the error (the first one stays) and answers kError.
  int fail(int code);

  const char16_t* at(int offset) const { return buffer_ + tokenStart_ + offset; }
  char16_t* writable(int offset) { return buffer_ + tokenStart_ + offset; }
  int64_t streamPosition() const { return discarded_ + pos_; }

  XMLInputSource* input_;  // not owned
  // The window: buffer_[0 .. fill_) holds characters, pos_ is the next to read, tokenStart_
  // the first of the current token (offsets of the token are relative to it, so that moving
  // the window does not disturb them).
  char16_t* buffer_ = nullptr;
  int capacity_ = 0;  // characters
  int initialCapacity_;
  int pos_ = 0;
  int fill_ = 0;
  int tokenStart_ = 0;
  int64_t discarded_ = 0;  // characters moved out of the window before buffer_[0]
  bool atEnd_ = false;
  bool started_ = false;

  // The current token.
  int nameOffset_ = 0;
  int nameLength_ = 0;
  std::vector<Attribute> attributes_;
  size_t attributeCount_ = 0;
  int textOffset_ = 0;
  int textLength_ = 0;
  bool textHasContent_ = false;
  int clearKind_ = -1;
  bool selfClosing_ = false;
  bool pendingEnd_ = false;
  int depth_ = 0;

  int line_ = 1;
  int64_t lineStart_ = 0;
  int error_ = kNoError;
  int encoding_ = kUtf8;
  bool detect_ = true;

 private:
  // Moves the token to the front of the window, doubles it when nearly full, and reads more.
  bool refill();
  // Decodes input bytes into dst (room characters, at least 2); the count, 0 at the end,
  // negative on a read error.
  int readCharacters(char16_t* dst, int room);
  // Decodes one character at rawPos_; false when its bytes are not all there yet.
  bool decodeOne(char16_t* dst, int* produced);

  std::vector<char> raw_;  // undecoded input bytes
  int rawPos_ = 0;
  int rawFill_ = 0;
  bool rawEnd_ = false;    // the source said it has no more
  bool zeroSeen_ = false;  // a 0 character ends the data
};
