#pragma once
// Small helpers of the XML tests: UTF-8 views of library texts for readable assertions.

#include <QString>

#include <string>

#include "foundation/XMLNode.h"
#include "foundation/XMLTypes.h"

namespace xmltest {

// UTF-8 form of a library text; "<null>" for a null pointer.
inline std::string S(XMLCSTR t) {
  return t ? QString::fromUtf16(t).toStdString() : std::string("<null>");
}

// A library text of a UTF-8 literal, kept alive by the returned string.
inline std::u16string U(const char* utf8) { return QString::fromUtf8(utf8).toStdU16String(); }

// The unformatted text of a node, for compact expectations.
inline std::string flat(const XMLNode& n) {
  XMLSTR s = n.createXMLString(0);
  std::string r = S(s);
  freeXMLString(s);
  return r;
}

}  // namespace xmltest
