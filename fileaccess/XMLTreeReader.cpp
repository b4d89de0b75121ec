/*
 * Turns the buffered characters of an XML input into one event per nextEvent call. The first
 * character or two of a token choose the method that reads it, and that method leaves its results
 * in shared fields: offsets counted from tokenStart_, the attribute list, depth_ and the clear
 * kind. Decoded texts and values overwrite their own source in the buffer, which works because no
 * reference or line end decodes to more characters than it took. Each new token resets these
 * fields, so a caller must use an event's results before asking for the next. Once error_ is set,
 * nextEvent returns kError.
 */
#include "fileaccess/XMLTreeReader.h"

#include <new>

namespace {

struct ClearOpening {
  const char16_t* open;
  int openLength;
  const char16_t* close;  // null: decided by the section (DOCTYPE)
  int closeLength;
};

// In the order they are tried: "<!" alone comes last.
const ClearOpening kClears[] = {
    {u"<![CDATA[", 9, u"]]>", 3},   {u"<!DOCTYPE", 9, nullptr, 0},   {u"<!--", 4, u"-->", 3},
    {u"<PRE>", 5, u"</PRE>", 6},    {u"<script", 7, u"</script>", 9}, {u"<Script", 7, u"</Script>", 9},
    {u"<!", 2, u">", 1},
};
// Index of the DOCTYPE row in kClears, the one row with a null close; it must follow that row if
// the table is reordered.
constexpr int kDoctype = 1;

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Every code unit from 128 up counts, surrogate halves included, so names outside ASCII pass
// unchecked. No separate rule exists for the first character: a name may begin with a digit or
// "-".
bool isNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'.' || c == u':' || c == u'_' || c >= 128;
}

char16_t foldAZ(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

XMLTreeReader::XMLTreeReader(XMLInputSource* input, int bufferBytes) : XMLPullReader(input, bufferBytes) {}

void XMLTreeReader::reset() {
  XMLPullReader::reset();
  attributes_.clear();
  attributes_.reserve(20);
}

// False also when fewer than length characters can be had. pos_ does not move, so several openings
// can be tried at one place.
bool XMLTreeReader::lookingAt(const char16_t* text, int length) {
  if (!ensure(length)) return false;
  for (int i = 0; i < length; ++i)
    if (buffer_[pos_ + i] != text[i]) return false;
  return true;
}

void XMLTreeReader::skipWhiteSpace() {
  while (more()) {
    const char16_t c = buffer_[pos_];
    if (c == u'\r' || c == u'\n') {
      takeLineEnd();
    } else if (c == u' ' || c == u'\t') {
      ++pos_;
    } else {
      break;
    }
  }
}

void XMLTreeReader::readName(int* offset, int* length) {
  *offset = pos_ - tokenStart_;
  while (more() && isNameChar(buffer_[pos_])) ++pos_;
  *length = pos_ - tokenStart_ - *offset;
}

// On success pos_ is just past the ";" and one or two characters have been written. A "&" that
// starts no known reference is an error, not plain text.
int XMLTreeReader::decodeReference(int* written) {
  ++pos_;  // "&"
  if (!more()) return kBadReference;
  if (buffer_[pos_] == u'#') {
    ++pos_;
    int base = 10;
    if (more() && (buffer_[pos_] == u'x' || buffer_[pos_] == u'X')) {
      base = 16;
      ++pos_;
    }
    uint32_t value = 0;
    int digits = 0;
    for (;;) {
      if (!more()) return kBadReference;
      const char16_t c = buffer_[pos_];
      if (c == u';') break;
      const int d = base == 16 ? hexValue(c) : (c >= u'0' && c <= u'9' ? c - u'0' : -1);
      if (d < 0) return kBadReference;
      // Stops growing once past 0x10FFFF, so a long run of digits cannot wrap round to a valid
      // character. The largest value reached, 0x10FFFF * 16 + 15, still fits 32 bits.
      if (value <= 0x10FFFF) value = value * uint32_t(base) + uint32_t(d);
      ++digits;
      ++pos_;
    }
    ++pos_;  // ";"
    // A 0 would cut the text short and a surrogate is no character: both are refused.
    if (digits == 0 || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return kBadReference;
    if (value > 0xFFFF) {
      // Split into a surrogate pair: 0x1F600 leaves 0xF600, whose high part 0x3D gives 0xD83D and
      // whose low part 0x200 gives 0xDE00.
      value -= 0x10000;
      *writable((*written)++) = char16_t(0xD800 + (value >> 10));
      *writable((*written)++) = char16_t(0xDC00 + (value & 0x3FF));
    } else {
      *writable((*written)++) = char16_t(value);
    }
    return kNoError;
  }
  static const struct {
    const char16_t* name;
    int length;
    char16_t value;
  } kNamed[] = {{u"amp;", 4, u'&'},   {u"lt;", 3, u'<'},   {u"gt;", 3, u'>'},
                {u"quot;", 5, u'"'}, {u"apos;", 5, u'\''}, {u"nbsp;", 5, u' '}};
  for (const auto& n : kNamed) {
    // Too little data for this name does not rule out a shorter one: "lt;" at the very end fails
    // the test for "amp;" but still matches.
    if (!ensure(n.length)) continue;
    bool same = true;
    for (int i = 0; same && i < n.length; ++i)
      if (foldAZ(buffer_[pos_ + i]) != n.name[i]) same = false;
    if (!same) continue;
    pos_ += n.length;
    *writable((*written)++) = n.value;
    return kNoError;
  }
  return kBadReference;
}

// *content becomes true for any character other than a blank or line end, and for any reference,
// so a text of just "&#32;" counts as content. The result -1 covers both the end of the data and a
// failed read; callers tell them apart by error_.
int XMLTreeReader::decodeUntil(char16_t terminator, int* written, bool* content) {
  for (;;) {
    if (!more()) return -1;
    const char16_t c = buffer_[pos_];
    if (c == terminator) return kNoError;
    if (c == u'&') {
      const int r = decodeReference(written);
      if (r != kNoError) return r;
      *content = true;
    } else if (c == u'\r' || c == u'\n') {
      takeLineEnd();
      *writable((*written)++) = u'\n';
    } else {
      if (c != u' ' && c != u'\t') *content = true;
      *writable((*written)++) = c;
      ++pos_;
    }
  }
}

int XMLTreeReader::readText() {
  textOffset_ = 0;
  int written = 0;
  bool content = false;
  const int r = decodeUntil(u'<', &written, &content);
  // Only a positive result is a decoding error. The end of the data (-1) properly ends the last
  // text, unlike a value, which must meet its quote.
  if (r > 0) return fail(r);
  if (error_ != kNoError) return kError;
  textLength_ = written;
  textHasContent_ = content;
  if (r < 0 && written == 0) return kEndOfData;
  return kText;
}

int XMLTreeReader::readEndTag() {
  pos_ += 2;  // "</"
  readName(&nameOffset_, &nameLength_);
  // more() is false after a failed read as well as at the end, so an error already recorded takes
  // precedence over the code for an unclosed tag. The other readers follow the same pattern.
  if (!more()) return fail(error_ != kNoError ? error_ : kEndTagNotClosed);
  const char16_t c = buffer_[pos_];
  // "</a=>" fails here, while "</a b>" passes and fails below as not closed. The name is not
  // compared with the open start tag.
  if (nameLength_ == 0 || (!isSpace(c) && c != u'>')) return fail(kBadNameCharacter);
  skipWhiteSpace();
  if (!more() || buffer_[pos_] != u'>') return fail(error_ != kNoError ? error_ : kEndTagNotClosed);
  ++pos_;
  if (depth_ > 0) --depth_;
  return kEndTag;
}

// Stops on the closing character without consuming it; the caller checks and skips it. Repeated
// names are kept as separate attributes, and no white space is needed between one value's closing
// quote and the next name.
int XMLTreeReader::readAttributes(bool declaration) {
  attributeCount_ = 0;
  for (;;) {
    skipWhiteSpace();
    if (!more()) return -1;
    const char16_t c = buffer_[pos_];
    if (c == u'>' || c == u'/' || (declaration && c == u'?')) return kNoError;
    if (!isNameChar(c)) return kTagSyntax;
    Attribute a{};
    readName(&a.nameOffset, &a.nameLength);
    skipWhiteSpace();
    if (!more()) return -1;
    if (buffer_[pos_] != u'=') return kTagSyntax;
    ++pos_;
    skipWhiteSpace();
    if (!more()) return -1;
    const char16_t quote = buffer_[pos_];
    if (quote != u'"' && quote != u'\'') return kUnquotedValue;
    ++pos_;
    a.valueOffset = pos_ - tokenStart_;
    // The value is decoded over itself: "a&amp;b" takes 7 characters in the source and ends with
    // valueLength 3, while pos_ has moved on to the closing quote.
    int written = a.valueOffset;
    bool content = false;
    const int r = decodeUntil(quote, &written, &content);
    if (r != kNoError) return r;
    ++pos_;  // the closing quote
    a.valueLength = written - a.valueOffset;
    try {
      if (attributeCount_ == attributes_.size()) attributes_.reserve(attributes_.size() * 2 + 20);
      // Entries left by earlier tags are overwritten rather than removed, so attributeCount_, not
      // attributes_.size(), tells how many belong to this tag.
      if (attributeCount_ < attributes_.size()) {
        attributes_[attributeCount_] = a;
      } else {
        attributes_.push_back(a);
      }
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    ++attributeCount_;
  }
}

// The content must have attribute form: in "<?x echo 1?>" the name echo is not followed by "=",
// which gives kTagSyntax.
int XMLTreeReader::readDeclaration() {
  pos_ += 2;  // "<?"
  readName(&nameOffset_, &nameLength_);
  if (nameLength_ == 0) return fail(more() ? kTagSyntax : kDeclarationNotClosed);
  const int r = readAttributes(true);
  if (r < 0) return fail(error_ != kNoError ? error_ : kDeclarationNotClosed);
  if (r != kNoError) return fail(r);
  if (!ensure(2) || buffer_[pos_] != u'?' || buffer_[pos_ + 1] != u'>')
    return fail(error_ != kNoError ? error_ : kDeclarationNotClosed);
  pos_ += 2;
  return kDeclaration;
}

int XMLTreeReader::readClear(int kind) {
  const ClearOpening& k = kClears[kind];
  pos_ += k.openLength;
  clearKind_ = kind;
  textOffset_ = pos_ - tokenStart_;
  const char16_t* close = k.close;
  int closeLength = k.closeLength;
  if (kind == kDoctype) {
    // An internal subset ("[" before the first ">") ends with "]>".
    close = u">";
    closeLength = 1;
    // Looks ahead without moving pos_, so the loop below still passes over every line end. In
    // "<!DOCTYPE a [<!ELEMENT b ANY>]>" the "[" comes first, so the ">" after ANY does not end the
    // section.
    for (int i = 0;; ++i) {
      if (!ensure(i + 1)) return fail(error_ != kNoError ? error_ : kUnterminatedClear);
      const char16_t c = buffer_[pos_ + i];
      if (c == u'[') {
        close = u"]>";
        closeLength = 2;
        break;
      }
      if (c == u'>') break;
    }
  }
  for (;;) {
    if (!more()) return fail(error_ != kNoError ? error_ : kUnterminatedClear);
    const char16_t c = buffer_[pos_];
    if (c == close[0] && lookingAt(close, closeLength)) break;
    if (c == u'\r' || c == u'\n') {
      takeLineEnd();
    } else {
      ++pos_;
    }
  }
  // The text is the span between opening and closing marks, with references left undecoded and
  // textHasContent_ left false.
  textLength_ = pos_ - tokenStart_ - textOffset_;
  pos_ += closeLength;
  return kClear;
}

int XMLTreeReader::readStartTag() {
  ++pos_;  // "<"
  if (!more()) return fail(error_ != kNoError ? error_ : kStartTagNotClosed);
  if (!isNameChar(buffer_[pos_])) return fail(kTagSyntax);
  readName(&nameOffset_, &nameLength_);
  const int r = readAttributes(false);
  if (r < 0) return fail(error_ != kNoError ? error_ : kStartTagNotClosed);
  if (r != kNoError) return fail(r);
  // readAttributes returned kNoError, so pos_ is on "/" or ">". For "/" the next call to nextEvent
  // delivers the end tag without reading, which also takes back the depth added here.
  if (buffer_[pos_] == u'/') {
    ++pos_;
    if (!more() || buffer_[pos_] != u'>') return fail(error_ != kNoError ? error_ : kStartTagNotClosed);
    selfClosing_ = true;
    pendingEnd_ = true;
  }
  ++pos_;  // ">"
  ++depth_;
  return kStartTag;
}

int XMLTreeReader::nextEvent() {
  if (error_ != kNoError) return kError;
  if (pendingEnd_) {
    // The end tag of a self-closing start tag: its name is still where the start tag left it.
    pendingEnd_ = false;
    selfClosing_ = false;
    attributeCount_ = 0;
    if (depth_ > 0) --depth_;
    return kEndTag;
  }
  if (!started_ && !start()) return kError;
  tokenStart_ = pos_;
  nameOffset_ = nameLength_ = 0;
  attributeCount_ = 0;
  textOffset_ = textLength_ = 0;
  textHasContent_ = false;
  clearKind_ = -1;
  selfClosing_ = false;
  if (!more()) return error_ != kNoError ? kError : kEndOfData;
  if (buffer_[pos_] != u'<') return readText();
  if (!ensure(2)) {
    if (error_ != kNoError) return kError;
    ++pos_;
    return fail(kStartTagNotClosed);
  }
  const char16_t second = buffer_[pos_ + 1];
  if (second == u'/') return readEndTag();
  if (second == u'?') return readDeclaration();
  // The openings are compared with case, so "<PRE>" starts a clear section while "<pre>" goes on
  // to readStartTag.
  for (int kind = 0; kind < int(sizeof(kClears) / sizeof(kClears[0])); ++kind) {
    if (second == kClears[kind].open[1] && lookingAt(kClears[kind].open, kClears[kind].openLength))
      return readClear(kind);
  }
  // lookingAt also answers false when a read fails, so this must be checked before taking the
  // token for a start tag.
  if (error_ != kNoError) return kError;
  return readStartTag();
}
