#pragma once
// The tokenizer of the streaming XML reader: start and end tags with their attributes, texts,
// clear sections (CDATA, DOCTYPE, comments, PRE, script, other "<!" sections) and
// declarations. Texts and attribute values come with their references decoded and every line
// end as one LF.

#include "fileaccess/XMLPullReader.h"

class XMLTreeReader : public XMLPullReader {
 public:
  // Reads UTF-8 unless told otherwise; encoding detection on. input is not owned.
  XMLTreeReader(XMLInputSource* input, int bufferBytes);

  void reset() override;
  int nextEvent() override;

 private:
  int readText();
  int readEndTag();
  int readDeclaration();
  int readClear(int kind);
  int readStartTag();
  // Attributes up to the end of a tag; kNoError or the error code.
  int readAttributes(bool declaration);
  // A name at pos_: its offset and length in the token.
  void readName(int* offset, int* length);
  // Decodes a text or value up to terminator (not consumed), writing in place from the token
  // offset *written; kNoError, kBadReference, or -1 at the end of the data.
  int decodeUntil(char16_t terminator, int* written, bool* content);
  // One "&..." reference at pos_, written at *written.
  int decodeReference(int* written);
  // Whether the characters at pos_ are text (compared with case).
  bool lookingAt(const char16_t* text, int length);
  void skipWhiteSpace();
};
