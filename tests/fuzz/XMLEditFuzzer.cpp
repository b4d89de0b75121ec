// Runs arbitrary sequences of edits over a few handles on one or more documents: adds, moves,
// deletes, copies and lookups. Under the address sanitizer this finds lost or doubly released
// records; it aborts when an element's document order disagrees with its counts.

#include <cstdint>
#include <cstdlib>

#include "foundation/XMLNode.h"

namespace {

constexpr int kHandles = 6;
const XMLCSTR kNames[] = {u"a", u"B", u"b", u"c"};

void checkOrder(const XMLNode& n) {
  int counts[4] = {0, 0, 0, 0};
  for (int i = n.nAttribute(); i < n.nElement(); ++i) {
    XMLNodeContents c = n.enumContents(i);
    if (c.kind == eNodeAttribute || c.kind == eNodeNULL) abort();
    const int index = counts[c.kind]++;
    const int pos = c.kind == eNodeChild ? n.positionOfChildNode(index)
                    : c.kind == eNodeText ? n.positionOfText(index)
                                          : n.positionOfClear(index);
    if (pos != i - n.nAttribute()) abort();
    if (c.kind == eNodeChild && c.child.getParentNode().positionOfChildNode(c.child) != pos) abort();
  }
  if (counts[0] != n.nChildNode() || counts[2] != n.nText() || counts[3] != n.nClear()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XMLNode h[kHandles];
  h[0] = XMLNode::parseString(u"<r><a x='1'>t<b/><!--c--></a><c/>u<![CDATA[d]]></r>");
  h[1] = XMLNode::createXMLTopNode(u"top");
  // Copies moved back into their originals double a tree each time: a few are enough.
  int copiesLeft = 3;
  for (size_t i = 0; i + 2 < size; i += 3) {
    const uint8_t op = data[i] % 20;
    XMLNode& x = h[(data[i + 1] >> 4) % kHandles];
    XMLNode& y = h[(data[i + 1] & 15) % kHandles];
    const int arg = int(data[i + 2] % 8) - 1;  // -1 .. 6
    XMLCSTR name = kNames[data[i + 2] % 4];
    switch (op) {
      case 0: x.addChild(name, 0, arg); break;
      case 1: x.addText(u"t", arg); break;
      case 2: x.addClear(u"c", nullptr, nullptr, arg); break;
      case 3: x.deleteText(arg); break;
      case 4: x.deleteClear(arg); break;
      case 5: x.deleteNodeContent(); break;
      case 6: x.addChild(y, arg); break;
      case 7: y = x.getChildNode(arg); break;
      case 8: y = x.getParentNode(); break;
      case 9:
        if (copiesLeft-- > 0) y = x.deepCopy();
        break;
      case 10: y = x; break;
      case 11: x.addAttribute(name, u"v"); break;
      case 12: x.deleteAttribute(name); break;
      case 13: x.updateText(u"n", arg); break;
      case 14: x.updateClear(u"n", arg); break;
      case 15: y = x.getChildNodeByPath(u"a/b", char(arg & 1)); break;
      case 16: x.updateAttribute(u"w", name, arg); break;
      case 17: x.updateName(name); break;
      case 18: freeXMLString(x.createXMLString(arg & 1)); break;
      case 19: y = x.getChildNode(name, arg); break;
    }
    checkOrder(x);
    checkOrder(y);
  }
  return 0;
}
