// Parsed documents take their memory from arenas of their own: handles keep those arenas
// alive, edits after the parse mix heap pieces into arena records, and records move between
// documents. Each case edits a parsed document and the same document built by hand, and both
// must read the same; the sanitizer build sees any piece freed twice or never.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/XMLNode.h"
#include "foundation/XMLNodeArena.h"
#include "tests/foundation/XMLTestUtil.h"

using xmltest::S;
using xmltest::flat;

namespace {

constexpr char16_t kDocument[] =
    u"<r a='1' b='two'>first<c x='y'>cell</c><!-- note --><![CDATA[raw <]]>second<d/><c>again</c></r>";

// The same element as kDocument, built with the edit operations (heap records only).
XMLNode builtDocument() {
  XMLNode r = XMLNode::createXMLTopNode(u"r");
  r.addAttribute(u"a", u"1");
  r.addAttribute(u"b", u"two");
  r.addText(u"first");
  XMLNode c = r.addChild(u"c");
  c.addAttribute(u"x", u"y");
  c.addText(u"cell");
  r.addClear(u" note ", u"<!--", u"-->");
  r.addClear(u"raw <");
  r.addText(u"second");
  r.addChild(u"d");
  r.addChild(u"c").addText(u"again");
  return r;
}

struct Edit {
  const char* name;
  std::function<void(XMLNode&)> apply;
};

class ParsedDocumentEdits : public testing::TestWithParam<Edit> {};

TEST_P(ParsedDocumentEdits, ReadLikeTheSameEditsOnABuiltDocument) {
  XMLNode parsed = XMLNode::parseString(kDocument);
  XMLNode built = builtDocument();
  ASSERT_EQ(flat(parsed), flat(built));
  GetParam().apply(parsed);
  GetParam().apply(built);
  EXPECT_EQ(flat(parsed), flat(built));
  // Twice: the second edit replaces what the first one put on the heap.
  GetParam().apply(parsed);
  GetParam().apply(built);
  EXPECT_EQ(flat(parsed), flat(built));
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ParsedDocumentEdits,
    testing::Values(
        Edit{"rename", [](XMLNode& r) { r.getChildNode(u"c").updateName(u"renamed"); }},
        Edit{"attributeValue", [](XMLNode& r) { r.updateAttribute(u"new value", nullptr, 1); }},
        Edit{"attributeByName", [](XMLNode& r) { r.updateAttribute(u"v", u"a2", u"a"); }},
        Edit{"attributeAdded", [](XMLNode& r) { r.addAttribute(u"z", u"added"); }},
        Edit{"attributeDeleted", [](XMLNode& r) { r.deleteAttribute(0); }},
        Edit{"textInserted", [](XMLNode& r) { r.addText(u"inserted", 0); }},
        Edit{"textReplaced", [](XMLNode& r) { r.updateText(u"replaced", 1); }},
        Edit{"textDeleted", [](XMLNode& r) { r.deleteText(0); }},
        Edit{"clearAdded", [](XMLNode& r) { r.addClear(u"more", nullptr, nullptr, 2); }},
        Edit{"clearReplaced", [](XMLNode& r) { r.updateClear(u"other", 1); }},
        Edit{"clearDeleted", [](XMLNode& r) { r.deleteClear(0); }},
        Edit{"childAdded", [](XMLNode& r) { r.addChild(u"n", 0, 1).addText(u"t"); }},
        Edit{"childMoved", [](XMLNode& r) { r.addChild(r.getChildNode(0), -1); }},
        Edit{"childEmptied", [](XMLNode& r) { r.getChildNode(u"d").deleteNodeContent(); }},
        Edit{"leafTextEdited", [](XMLNode& r) { r.getChildNode(0).updateText(u"changed"); }},
        Edit{"pathCreated", [](XMLNode& r) { r.getChildNodeByPath(u"c/p/q", 1); }}),
    [](const testing::TestParamInfo<Edit>& info) { return std::string(info.param.name); });

TEST(ParsedDocumentLifetime, HandlesKeepTheArenasAliveWhereverTheRecordsGo) {
  XMLNode cell, moved, copy;
  XMLNode other = XMLNode::createXMLTopNode(u"other");
  {
    XMLNode doc = XMLNode::parseString(kDocument);
    cell = doc.getChildNode(u"c", 1);
    copy = doc.getChildNode(0).deepCopy();
    // A parsed subtree moved into a document of the heap, then edited there.
    moved = other.addChild(doc.getChildNode(u"c"));
    moved.addAttribute(u"m", u"1");
  }
  EXPECT_EQ(S(cell.getText()), "again");
  EXPECT_TRUE(cell.getParentNode().isEmpty());
  EXPECT_EQ(flat(other), "<other><c x=\"y\" m=\"1\">cell</c></other>");
  EXPECT_EQ(flat(copy), "<c x=\"y\">cell</c>");
  // The last parsed records go in any order.
  other = XMLNode();
  EXPECT_EQ(S(moved.getAttribute(u"x")), "y");
  moved = XMLNode();
  EXPECT_EQ(S(cell.getName()), "c");
}

TEST(ParsedDocumentLifetime, ADocumentOfEveryKindOfEntryGoesInOnePiece) {
  std::u16string text = u"<?xml version='1.0'?><t>";
  for (int i = 0; i < 3000; ++i) {
    const std::u16string n = QString::number(i).toStdU16String();
    text += u"<row id='" + n + u"'><c>a&amp;" + n + u"</c><c/>t<!--x-->u<![CDATA[" + n + u"]]></row>";
  }
  text += u"</t>";
  XMLResults r;
  XMLNode doc = XMLNode::parseString(text.c_str(), u"t", &r);
  ASSERT_EQ(r.error, eXMLErrorNone);
  ASSERT_EQ(doc.nChildNode(), 3000);
  const XMLNode last = doc.getChildNode(2999);
  EXPECT_EQ(S(last.getAttribute(u"id")), "2999");
  EXPECT_EQ(S(last.getChildNode(0).getText()), "a&2999");
  // The comment between the two texts joins them.
  EXPECT_EQ(last.nText(), 1);
  EXPECT_EQ(S(last.getText()), "tu");
  EXPECT_EQ(S(last.getClear().value), "2999");
  // Names are shared in the document, never compared by pointer.
  EXPECT_EQ(doc.nChildNode(u"ROW"), 3000);
}

// Table cells are kept in a short form until a handle asks for them.
TEST(ParsedLeaves, AHandleOnALeafSeesOneRecordUntilItGoes) {
  XMLNode row = XMLNode::parseString(u"<r><c>one</c><c/><c>three</c><d k='v'>x</d></r>");
  XMLNode a = row.getChildNode(0);
  XMLNode b = row.getChildNode(u"c");
  EXPECT_EQ(row.positionOfChildNode(a), 0);
  // Both handles are on the same record: a change through one shows through the other.
  b.addAttribute(u"n", u"1");
  EXPECT_EQ(S(a.getAttribute(u"n")), "1");
  XMLCSTR text = row.getChildNode(2).getText();
  a = XMLNode();
  b = XMLNode();
  // The changed leaf stays as it was changed; the text of a released leaf stays readable.
  EXPECT_EQ(flat(row.getChildNode(0)), "<c n=\"1\">one</c>");
  EXPECT_EQ(S(text), "three");
  EXPECT_EQ(S(row.getChildNode(2).getText()), "three");
  EXPECT_EQ(row.getChildNode(1).nText(), 0);
  EXPECT_EQ(S(row.getChildNode(1).getName()), "c");
  EXPECT_EQ(row.getChildNode(2).getParentNode().nChildNode(), 4);
  // Leaves in short form have no attributes; the one that has is found.
  EXPECT_EQ(S(row.getChildNodeWithAttribute(u"d", u"k").getText()), "x");
  EXPECT_TRUE(row.getChildNodeWithAttribute(u"c", u"k").isEmpty());
  EXPECT_EQ(row.nChildNode(u"C"), 3);
  EXPECT_EQ(flat(row), "<r><c n=\"1\">one</c><c/><c>three</c><d k=\"v\">x</d></r>");
  EXPECT_EQ(flat(row.deepCopy()), flat(row));
  const XMLNodeContents third = row.enumContents(2);
  EXPECT_EQ(S(third.child.getText()), "three");
}

TEST(ParsedLeaves, RowsOfLeavesAreReadEditedAndCopiedLikeAnyElement) {
  XMLNode table = XMLNode::parseString(u"<t><r><c>1</c><c>2</c></r><r><c>3</c><c/></r><r>x<c>4</c></r></t>");
  const std::string text = "<t><r><c>1</c><c>2</c></r><r><c>3</c><c/></r><r>x<c>4</c></r></t>";
  EXPECT_EQ(flat(table), text);
  EXPECT_EQ(flat(table.deepCopy()), text);
  EXPECT_EQ(table.nChildNode(u"r"), 3);
  // Indented, the short forms read as the records a copy has.
  XMLSTR indented = table.createXMLString(1);
  XMLSTR copied = table.deepCopy().createXMLString(1);
  EXPECT_EQ(S(indented), S(copied));
  freeXMLString(indented);
  freeXMLString(copied);
  {
    // The row's handle goes first, the leaf's after: the row waits for its leaf.
    XMLNode leaf;
    {
      XMLNode row = table.getChildNode(1);
      EXPECT_EQ(row.nChildNode(), 2);
      EXPECT_EQ(row.positionOfChildNode(1), 1);
      leaf = row.getChildNode(0);
    }
    EXPECT_EQ(S(leaf.getText()), "3");
    EXPECT_EQ(S(leaf.getParentNode().getName()), "r");
    EXPECT_EQ(leaf.getParentNode().getParentNode().nChildNode(), 3);
  }
  EXPECT_EQ(flat(table), text);
  // A change to a leaf of a row stays, and so does a change to a row.
  table.getChildNode(0).getChildNode(1).updateText(u"two");
  table.getChildNode(1).addAttribute(u"n", u"1");
  XMLNode third = table.getChildNode(2);
  third.getChildNode(u"c").deleteNodeContent();
  third = XMLNode();
  const std::string changed = "<t><r><c>1</c><c>two</c></r><r n=\"1\"><c>3</c><c/></r><r>x</r></t>";
  EXPECT_EQ(flat(table), changed);
  EXPECT_EQ(flat(table.deepCopy()), changed);
  // A row moved out of its document keeps its leaves.
  XMLNode moved = XMLNode::createXMLTopNode(u"m");
  moved.addChild(table.getChildNode(0));
  table = XMLNode();
  EXPECT_EQ(flat(moved), "<m><r><c>1</c><c>two</c></r></m>");
}

TEST(ParsedLeaves, LeavesMoveAndOutliveTheirDocument) {
  XMLNode kept, target = XMLNode::createXMLTopNode(u"t");
  {
    // Two elements at the top: the nameless top record hands over its leaves.
    XMLNode top = XMLNode::parseString(u"<a>1</a><b>2</b>");
    ASSERT_EQ(top.nChildNode(), 2);
    target.addChild(top);
    // A document of one leaf is that leaf.
    kept = XMLNode::parseString(u"<only>alone</only>");
  }
  EXPECT_EQ(flat(target), "<t><a>1</a><b>2</b></t>");
  EXPECT_EQ(S(kept.getName()), "only");
  EXPECT_EQ(S(kept.getText()), "alone");
  EXPECT_TRUE(kept.getParentNode().isEmpty());
  kept.updateText(u"changed");
  EXPECT_EQ(flat(kept), "<only>changed</only>");
  XMLNode leaf = target.getChildNode(1);
  target.getChildNode(0).deleteNodeContent();
  target = XMLNode();
  EXPECT_EQ(S(leaf.getText()), "2");
}

// Random inserts and deletes, as on a built element, on a parsed one.
TEST(ParsedDocumentOrder, RandomEditsOfAParsedElementKeepDocumentOrder) {
  std::mt19937 rng(20261227);
  for (int round = 0; round < 10; ++round) {
    XMLNode n = XMLNode::parseString(u"<r>s0<a0/><![CDATA[k0]]><a1/>s1<![CDATA[k1]]></r>");
    // kind, text: 0 child (its name), 2 text, 3 clear
    std::vector<std::pair<int, std::string>> model = {{2, "s0"}, {0, "a0"}, {3, "k0"}, {0, "a1"}, {2, "s1"}, {3, "k1"}};
    for (int step = 0; step < 200; ++step) {
      const int op = int(rng() % 5);
      const std::string name = "v" + std::to_string(step);
      const std::u16string u = QString::fromStdString(name).toStdU16String();
      const int size = int(model.size());
      const int pos = int(rng() % unsigned(size + 3)) - 1;
      const int at = (pos < 0 || pos >= size) ? size : pos;
      if (op <= 2) {
        const int kind = op == 0 ? 0 : op == 1 ? 2 : 3;
        if (kind == 0) n.addChild(u.c_str(), 0, pos);
        if (kind == 2) n.addText(u.c_str(), pos);
        if (kind == 3) n.addClear(u.c_str(), nullptr, nullptr, pos);
        model.insert(model.begin() + at, {kind, name});
      } else if (size > 0) {
        const int kind = op == 3 ? 2 : (rng() % 2 ? 3 : 0);
        std::vector<int> places;
        for (int i = 0; i < size; ++i)
          if (model[size_t(i)].first == kind) places.push_back(i);
        if (places.empty()) continue;
        const int k = int(rng() % places.size());
        if (kind == 2) n.deleteText(k);
        if (kind == 3) n.deleteClear(k);
        if (kind == 0) n.getChildNode(k).deleteNodeContent();
        model.erase(model.begin() + places[size_t(k)]);
      }
      ASSERT_EQ(n.nElement(), int(model.size())) << round << "/" << step;
      for (int i = 0; i < int(model.size()); ++i) {
        const XMLNodeContents c = n.enumContents(i);
        ASSERT_EQ(int(c.kind), model[size_t(i)].first) << round << "/" << step << " at " << i;
        const XMLCSTR t = c.kind == eNodeChild ? c.child.getName() : c.kind == eNodeText ? c.text : c.clear.value;
        ASSERT_EQ(S(t), model[size_t(i)].second) << round << "/" << step << " at " << i;
      }
    }
  }
}

// What a parsed table cell costs the heap: its record, its arrays, its text and its place in
// the parent, with no allocation of its own (a malloc per record, name, text and array came to
// about 236 bytes a cell).
TEST(ParsedDocumentMemory, ACellOfATableCostsLessThan200BytesOfHeap) {
  constexpr int kCells = 100000;
  std::u16string text = u"<r>";
  for (int i = 0; i < kCells; ++i) text += u"<c>0123456789</c>";
  text += u"</r>";
  const struct mallinfo2 before = mallinfo2();
  XMLNode doc = XMLNode::parseString(text.c_str());
  const struct mallinfo2 after = mallinfo2();
  ASSERT_EQ(doc.nChildNode(), kCells);
  const double perCell =
      (double(after.uordblks + after.hblkhd) - double(before.uordblks + before.hblkhd)) / kCells;
  EXPECT_LT(perCell, 200.0);
}

struct ArenaRequest {
  size_t bytes;
  size_t align;
};

TEST(XMLNodeArenaBlocks, AlignedRequestsAreKeptAndFoundInTheirBlocks) {
  XMLNodeArena arena(4096);
  const ArenaRequest requests[] = {{1, 1}, {3, 2}, {24, 8}, {100000, 8}, {5, 2}, {16, 16}, {4000, 4}, {0, 8}};
  std::vector<char*> got;
  for (const ArenaRequest& r : requests) {
    char* p = static_cast<char*>(arena.allocate(r.bytes, r.align));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.align, 0u) << r.bytes;
    EXPECT_TRUE(arena.contains(p));
    if (r.bytes > 0) EXPECT_TRUE(arena.contains(p + r.bytes - 1));
    got.push_back(p);
  }
  int local = 0;
  EXPECT_FALSE(arena.contains(&local));
  // The end of the latest request comes back; an older one keeps its bytes.
  char* a = static_cast<char*>(arena.allocate(64, 2));
  arena.shrinkLatest(a, 64, 10);
  char* b = static_cast<char*>(arena.allocate(2, 2));
  EXPECT_EQ(b, a + 10);
  arena.shrinkLatest(a, 10, 2);
  char* c = static_cast<char*>(arena.allocate(2, 2));
  EXPECT_EQ(c, b + 2);
  arena.reset();
  EXPECT_EQ(arena.allocatedBytes(), 0u);
  EXPECT_FALSE(arena.contains(got[0]));
}

}  // namespace
