#pragma once
// ToXMLStringTool: escapes texts for XML element content and attribute values (the five
// predefined entities, nothing else). The tool owns one malloc buffer that only grows; a text
// it returns stays valid until the next call on the same tool or its destruction. One tool
// is used by one thread at a time.

#include "foundation/XMLTypes.h"

class ToXMLStringTool {
 public:
  ToXMLStringTool() = default;
  ~ToXMLStringTool();
  // Copies get a buffer of their own, so that no two tools ever free the same one.
  ToXMLStringTool(const ToXMLStringTool& other);
  ToXMLStringTool& operator=(const ToXMLStringTool& other);

  void freeBuffer();

  // The escaped text in the tool's buffer; a null text gives an empty text. Null only when the
  // heap refuses the buffer.
  XMLSTR toXML(XMLCSTR text);

  // Writes the escaped text into dest, which must hold lengthXMLString(text) + 1 units;
  // returns dest. A null text writes an empty text.
  static XMLSTR toXMLUnSafe(XMLSTR dest, XMLCSTR text);
  // Length in units of the escaped form (0 for a null text).
  static int lengthXMLString(XMLCSTR text);

  // The tool this thread's hand-written XML writers share; freed when the thread ends.
  static ToXMLStringTool& shared();

  XMLSTR buffer = nullptr;
  int capacity = 0;  // in units, terminator included
};
