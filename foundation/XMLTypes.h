#pragma once
// The small types shared by the XML document model, its parser and writer, and the XML
// text tools. Every text of the XML library is a NUL-terminated UTF-16 text (char16_t units)
// allocated with malloc; never wchar_t, which is 32-bit here.

#include <cstdint>

using XMLCHAR = char16_t;
using XMLSTR = char16_t*;
using XMLCSTR = const char16_t*;

// Result codes of parsing, writing and Base64 decoding. 0 to 2 are successes (1 and 2 are
// warnings); XMLNode::getError gives the text of each.
enum XMLError : int32_t {
  eXMLErrorNone = 0,
  eXMLErrorMissingEndTag = 1,
  eXMLErrorNoXMLTagFound = 2,
  eXMLErrorEmpty = 3,
  eXMLErrorMissingTagName = 4,
  eXMLErrorMissingEndTagName = 5,
  eXMLErrorUnmatchedEndTag = 6,
  eXMLErrorUnmatchedEndClearTag = 7,
  eXMLErrorUnexpectedToken = 8,
  eXMLErrorNoElements = 9,
  eXMLErrorFileNotFound = 10,
  eXMLErrorFirstTagNotFound = 11,
  eXMLErrorUnknownCharacterEntity = 12,
  eXMLErrorCharacterCodeAbove255 = 13,
  eXMLErrorCharConversionError = 14,
  eXMLErrorCannotOpenWriteFile = 15,
  eXMLErrorCannotWriteFile = 16,
  eXMLErrorBase64DataSizeIsNotMultipleOf4 = 17,
  eXMLErrorBase64DecodeIllegalCharacter = 18,
  eXMLErrorBase64DecodeTruncatedData = 19,
  eXMLErrorBase64DecodeBufferTooSmall = 20
};

// The kind of one entry of an element.
enum XMLElementType : int32_t {
  eNodeChild = 0,
  eNodeAttribute = 1,
  eNodeText = 2,
  eNodeClear = 3,
  eNodeNULL = 4
};

// The encoding assumed for 8-bit input. Kept as an option only; nothing reads it.
enum XMLCharEncoding : int32_t {
  char_encoding_keep = 0,
  char_encoding_UTF8 = 1,
  char_encoding_legacy = 2,
  char_encoding_ShiftJIS = 3,
  char_encoding_GB2312 = 4,
  char_encoding_Big5 = 5,
  char_encoding_GBK = 6
};

// Where a parse stopped: the code and, for codes other than 0, its line and column (1-based).
struct XMLResults {
  XMLError error;
  int32_t line;
  int32_t column;
};

// One attribute: both texts owned by the element; value is null for an attribute written
// without a value.
struct XMLAttribute {
  XMLSTR name;
  XMLSTR value;
};

// A section kept verbatim (CDATA, comment, DOCTYPE, PRE). value is owned by the element;
// openTag and closeTag point at the library's constant tag texts or at texts the caller keeps
// alive, and are never freed.
struct XMLClear {
  XMLSTR value;
  XMLCSTR openTag;
  XMLCSTR closeTag;
};
