#pragma once
// XMLParserBase64Tool: Base64 (standard alphabet, "=" padding) of raw bytes kept inside XML.
// The tool owns one malloc buffer that only grows; what encode and the instance decode return
// lives in it and stays valid until the next call on the same tool or its destruction. One
// tool is used by one thread at a time.

#include "foundation/XMLTypes.h"

class XMLParserBase64Tool {
 public:
  XMLParserBase64Tool() = default;
  ~XMLParserBase64Tool();
  // Copies get a buffer of their own, so that no two tools ever free the same one.
  XMLParserBase64Tool(const XMLParserBase64Tool& other);
  XMLParserBase64Tool& operator=(const XMLParserBase64Tool& other);

  void freeBuffer();

  // Units to reserve for the Base64 text of count bytes, terminator included; formatted adds
  // one line feed per 18 groups of 4 characters.
  static int encodeLength(int count, char formatted = 0);
  // The NUL-terminated Base64 text of count bytes in the tool's buffer; formatted puts a line
  // feed after every 72 characters. Null when the heap refuses the buffer or count is too big.
  XMLSTR encode(const unsigned char* bytes, int count, char formatted = 0);

  // Number of bytes the text decodes to. Illegal character: 0 and error 18; a count of
  // characters that is not a multiple of 4 reports 17 (a warning: the size is still given).
  // err may be null.
  static int decodeSize(XMLCSTR text, XMLError* err = nullptr);
  // Decodes into bytes, which holds size bytes. 0 failed, 1 the text ended early (warning 19),
  // 2 complete. *err (may be null) is set to 0 first.
  static unsigned char decode(XMLCSTR text, unsigned char* bytes, int size, XMLError* err = nullptr);
  // Decodes into the tool's buffer; *size (may be null) receives the number of bytes decoded.
  // A null text gives size 0 and an empty result; a failure gives null.
  unsigned char* decode(XMLCSTR text, int* size = nullptr, XMLError* err = nullptr);

  void* buffer = nullptr;
  int capacity = 0;  // in bytes
};
