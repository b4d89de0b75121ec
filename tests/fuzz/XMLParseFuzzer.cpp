// Feeds arbitrary UTF-16 text to the XML parser, then walks, copies and writes what it built.
// Aborts when a copy writes differently from its original or the writer's two passes disagree.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/XMLNode.h"
#include "foundation/XMLParserBase64Tool.h"

namespace {

size_t textLength(XMLCSTR t) {
  size_t n = 0;
  while (t[n]) ++n;
  return n;
}

void walk(const XMLNode& n, int depth) {
  if (depth > XMLNode::maxParseDepth + 2) abort();
  for (int i = 0; i < n.nElement(); ++i) {
    XMLNodeContents c = n.enumContents(i);
    if (c.kind == eNodeChild) walk(c.child, depth + 1);
    if (c.kind == eNodeText && !c.text) abort();
    if (c.kind == eNodeNULL) abort();
  }
  if (n.enumContents(n.nElement()).kind != eNodeNULL) abort();
}

void checkWrite(const XMLNode& n, int format) {
  int length = -1;
  XMLSTR a = n.createXMLString(format, &length);
  if (!a) return;
  if (size_t(length) != textLength(a)) abort();
  XMLNode copy = n.deepCopy();
  XMLSTR b = copy.createXMLString(format, nullptr);
  if (!b || memcmp(a, b, (size_t(length) + 1) * sizeof(XMLCHAR)) != 0) abort();
  // Whatever the writer produced must read back without trouble.
  XMLResults r;
  XMLNode again = XMLNode::parseString(a, nullptr, &r);
  walk(again, 0);
  freeXMLString(a);
  freeXMLString(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: options; then the text as little-endian UTF-16 units.
  const uint8_t flags = data[0];
  XMLNode::setGlobalOptions(char_encoding_keep, 1, (flags & 1) ? 1 : 0, (flags & 2) ? 1 : 0);
  const size_t units = (size - 1) / 2;
  std::vector<XMLCHAR> text(units + 1, 0);
  for (size_t i = 0; i < units; ++i) text[i] = XMLCHAR(data[1 + 2 * i] | (data[2 + 2 * i] << 8));

  XMLResults r;
  XMLNode n = XMLNode::parseString(text.data(), (flags & 4) ? u"a" : nullptr, &r);
  if (r.error >= eXMLErrorEmpty && !n.isEmpty()) abort();
  walk(n, 0);
  checkWrite(n, 0);
  checkWrite(n, 1);

  XMLParserBase64Tool tool;
  int decoded = 0;
  XMLError err;
  tool.decode(text.data(), &decoded, &err);
  unsigned char small[8];
  XMLParserBase64Tool::decode(text.data(), small, int(flags % 9), &err);
  return 0;
}
