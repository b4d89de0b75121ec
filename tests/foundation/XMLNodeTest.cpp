/*
 * Exercises XMLNode from parse or hand-built element through edit to read-back, usually with flat
 * turning the result into text that shows content and order at once. Handles share the element
 * they refer to, so many cases change it through one handle and look through another, or drop the
 * document and see what a remaining handle still answers. The order test runs random edits beside
 * a plain vector that serves as the reference. The last cases cover the text converters, their
 * QString forms and the Qt meta type.
 */
#include <QVariant>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "foundation/XMLNode.h"
#include "tests/foundation/XMLTestUtil.h"

using xmltest::S;
using xmltest::flat;

namespace {

// The handle on c is the only thing left when doc goes out of scope. It has to keep its attributes
// and its own child d, but it no longer has a parent to report.
TEST(XMLNodeHandles, ChildHandleOutlivesItsDocument) {
  XMLNode child;
  {
    XMLNode doc = XMLNode::parseString(u"<r><c a='1' b='2'><d/></c><e/></r>");
    child = doc.getChildNode(u"c");
  }
  EXPECT_EQ(S(child.getName()), "c");
  EXPECT_EQ(S(child.getAttribute(u"b")), "2");
  EXPECT_TRUE(child.getParentNode().isEmpty());  // a top record of its own now
  EXPECT_EQ(S(child.getChildNode(0).getName()), "d");
}

TEST(XMLNodeHandles, CopiesShareAndEmptyNodeAnswersEmpty) {
  XMLNode a = XMLNode::createXMLTopNode(u"a");
  XMLNode b = a;
  b.addAttribute(u"x", u"1");
  EXPECT_EQ(S(a.getAttribute(u"x")), "1");
  a = a;  // assignment to itself keeps the element
  EXPECT_EQ(S(a.getName()), "a");

  XMLNode e = XMLNode::emptyNode();
  EXPECT_TRUE(e.isEmpty());
  EXPECT_EQ(e.getName(), nullptr);
  EXPECT_EQ(e.nChildNode(), 0);
  EXPECT_EQ(e.nElement(), 0);
  EXPECT_EQ(e.positionOfText(0), -1);
  EXPECT_TRUE(e.getChildNode(u"x").isEmpty());
  EXPECT_TRUE(e.addChild(u"x").isEmpty());
  EXPECT_EQ(e.addText(u"t"), nullptr);
  // An attribute add on an empty node still returns a record that can be dereferenced, with a null
  // name, whereas addText returns a plain null.
  EXPECT_EQ(e.addAttribute(u"n", u"v")->name, nullptr);
  EXPECT_EQ(e.enumContents(0).kind, eNodeNULL);
  EXPECT_TRUE(e.deepCopy().isEmpty());
  // _WOSD members free what they were given when nothing is added (checked under ASan).
  e.addText_WOSD(stringDup(u"owned"));
  e.addChild_WOSD(stringDup(u"owned"));
  e.updateName_WOSD(stringDup(u"owned"));
}

// Deleting c takes it out of doc and empties the whole subtree, even where other handles refer to
// it. c2, on the same element, and d, below it, must then answer with null names and zero counts
// instead of the old content.
TEST(XMLNodeHandles, DeleteNodeContentEmptiesOtherHandles) {
  XMLNode doc = XMLNode::parseString(u"<r><c><d x='1'>t</d></c><e/></r>");
  XMLNode c = doc.getChildNode(u"c");
  XMLNode d = c.getChildNode(u"d");
  XMLNode c2 = c;
  c.deleteNodeContent();
  EXPECT_TRUE(c.isEmpty());
  EXPECT_EQ(doc.nChildNode(), 1);
  EXPECT_EQ(flat(doc), "<r><e/></r>");
  EXPECT_EQ(c2.getName(), nullptr);
  EXPECT_EQ(c2.nElement(), 0);
  EXPECT_EQ(d.getName(), nullptr);
  EXPECT_EQ(d.nAttribute(), 0);
}

// A chain of 300000 elements would need a stack frame per level in a recursive walk. The first
// round copies, writes and releases the chain, the second deletes it from the top with
// deleteNodeContent.
TEST(XMLNodeHandles, DeepBuiltTreesAreWalkedWithoutRecursion) {
  constexpr int kDepth = 300000;
  for (bool viaDelete : {false, true}) {
    XMLNode top = XMLNode::createXMLTopNode(u"top");
    XMLNode middle;
    XMLNode cur = top;
    for (int i = 0; i < kDepth; ++i) {
      cur = cur.addChild(u"n");
      if (i == 1000) middle = cur;
    }
    cur.addText(u"leaf");
    // With the walking handle gone, only top and middle hold the chain, so the bottom is not kept
    // alive by a handle of its own.
    cur = XMLNode();
    if (!viaDelete) {
      XMLNode copy = top.deepCopy();
      // Receives the character count of the text, 2100015 for this depth.
      int length = 0;
      XMLSTR text = copy.createXMLString(0, &length);
      ASSERT_NE(text, nullptr);
      // <top>, kDepth times <n> and </n>, leaf, </top>.
      EXPECT_EQ(length, 5 + kDepth * 7 + 4 + 6);
      freeXMLString(text);
    }
    if (viaDelete) {
      top.getChildNode(0).deleteNodeContent();
      EXPECT_EQ(top.nChildNode(), 0);
      EXPECT_EQ(middle.getName(), nullptr);  // emptied by force
    } else {
      top = XMLNode();
      EXPECT_EQ(S(middle.getName()), "n");  // still held: a top record of its own
      EXPECT_EQ(middle.nChildNode(), 1);
    }
  }
}

TEST(XMLNodeQueries, AttributeLookupIgnoresCaseOfAtoZOnly) {
  XMLNode n = XMLNode::parseString(u"<a idpin='1' other='x' IDPIN='2' \u00c9t\u00e9='3'/>");
  // The search starts at i and leaves it one past the hit: from 0 it finds index 0 and leaves 1,
  // from 1 it skips other, finds index 2 and leaves 3. A miss leaves i as it was.
  int i = 0;
  EXPECT_EQ(S(n.getAttribute(u"IdPin", &i)), "1");
  EXPECT_EQ(i, 1);
  EXPECT_EQ(S(n.getAttribute(u"IdPin", &i)), "2");
  EXPECT_EQ(i, 3);
  EXPECT_EQ(n.getAttribute(u"IdPin", &i), nullptr);
  EXPECT_EQ(i, 3);
  // Passed by value, the number counts matches instead of giving a starting place: 1 asks for the
  // second idpin.
  EXPECT_EQ(S(n.getAttribute(u"idPin", 1)), "2");
  EXPECT_EQ(S(n.getAttribute(u"\u00c9t\u00e9")), "3");
  EXPECT_EQ(n.getAttribute(u"\u00e9t\u00e9"), nullptr);  // only A-Z fold
  EXPECT_TRUE(n.isAttributeSet(u"OTHER"));
  EXPECT_FALSE(n.isAttributeSet(u"othe"));
}

TEST(XMLNodeQueries, ChildLookups) {
  XMLNode n = XMLNode::parseString(
      u"<r><x id='1'/><y/><X id='2' k/><x id='3'/></r>");
  EXPECT_EQ(n.nChildNode(u"x"), 3);
  // With a name, the index counts only children of that name, ignoring case, and -1 asks for the
  // last of them.
  EXPECT_EQ(S(n.getChildNode(u"x", -1).getAttribute(u"id")), "3");
  EXPECT_EQ(S(n.getChildNode(u"x", 1).getAttribute(u"id")), "2");
  EXPECT_TRUE(n.getChildNode(u"x", 5).isEmpty());
  // Through a pointer the index runs over all children, as for attributes: the hit on X at place 2
  // leaves 3, because y at place 1 counts too.
  int i = 0;
  EXPECT_EQ(S(n.getChildNode(u"x", &i).getAttribute(u"id")), "1");
  EXPECT_EQ(i, 1);
  EXPECT_EQ(S(n.getChildNode(u"x", &i).getAttribute(u"id")), "2");
  EXPECT_EQ(i, 3);
  i = 0;
  EXPECT_EQ(S(n.getChildNodeWithAttribute(u"x", u"id", u"3", &i).getAttribute(u"id")), "3");
  EXPECT_EQ(i, 4);
  EXPECT_TRUE(n.getChildNodeWithAttribute(u"x", u"k", u"v").isEmpty());  // k has no value
  // Without a value to compare, the presence of the attribute is enough, so the bare k matches
  // here.
  EXPECT_EQ(S(n.getChildNodeWithAttribute(u"x", u"k").getAttribute(u"id")), "2");
  EXPECT_TRUE(n.getChildNode(7).isEmpty());
  EXPECT_EQ(n.positionOfChildNode(u"y", 0), 1);
  EXPECT_EQ(n.positionOfChildNode(u"y", 1), -1);
  // A null name matches all children, so the second index is simply the child's number.
  EXPECT_EQ(n.positionOfChildNode(nullptr, 2), 2);
  EXPECT_EQ(n.positionOfChildNode(n.getChildNode(3)), 3);
  // Children are compared by identity: a different element also named x is not found.
  EXPECT_EQ(n.positionOfChildNode(XMLNode::createXMLTopNode(u"x")), -1);
}

TEST(XMLNodeQueries, PositionsAndEnumeration) {
  XMLNode n = XMLNode::createXMLTopNode(u"r");
  n.addChild(u"a");
  n.addChild(u"b");
  // Inserted at the front, this gives the order first, a, b, so child 1 (b) moves to position 2.
  XMLCSTR t = n.addText(u"first", 0);
  EXPECT_EQ(n.positionOfText(0), 0);
  EXPECT_EQ(n.positionOfChildNode(1), 2);
  EXPECT_EQ(n.positionOfText(t), 0);
  n.addText(u"second");
  n.addText(u"third");
  EXPECT_EQ(n.positionOfText(7), 4);  // past the end: the last text
  EXPECT_EQ(n.positionOfText(-1), -1);
  EXPECT_EQ(XMLNode::createXMLTopNode(u"e").positionOfText(0), -1);
  n.addAttribute(u"k", u"v");
  // Attributes come before the content in enumContents: with one attribute, index 0 is k, 1 is
  // first and 2 is a.
  XMLNodeContents c = n.enumContents(n.nAttribute());
  EXPECT_EQ(c.kind, eNodeText);
  EXPECT_EQ(S(c.text), "first");
  EXPECT_EQ(n.enumContents(0).kind, eNodeAttribute);
  EXPECT_EQ(S(n.enumContents(0).attribute.value), "v");
  EXPECT_EQ(S(n.enumContents(2).child.getName()), "a");
  EXPECT_EQ(n.enumContents(n.nElement()).kind, eNodeNULL);
  const std::u16string other = u"first";
  EXPECT_EQ(n.positionOfText(other.c_str()), -1);  // the very pointer, not an equal text
}

TEST(XMLNodeEdits, AttributesUpdateAndDelete) {
  XMLNode n = XMLNode::createXMLTopNode(u"a");
  n.addAttribute(u"x", u"1");
  n.addAttribute(u"x", u"2");
  n.addAttribute(u"y", nullptr);
  // A null new name keeps the old one; only the value of the second x changes.
  n.updateAttribute(u"9", nullptr, 1);
  EXPECT_EQ(S(n.getAttributeValue(1)), "9");
  n.updateAttribute(u"5", u"z", u"y");
  EXPECT_EQ(S(n.getAttributeName(2)), "z");
  n.updateAttribute(u"6", nullptr, u"w");  // absent: appended under the old name
  EXPECT_EQ(S(n.getAttribute(u"w")), "6");
  // Unlike an update by an absent name, an index out of range adds nothing and returns null, so
  // the count stays at 4.
  EXPECT_EQ(n.updateAttribute(u"7", nullptr, 40), nullptr);
  EXPECT_EQ(n.nAttribute(), 4);
  // Only the first x goes, which leaves the one updated to 9.
  n.deleteAttribute(u"x");
  EXPECT_EQ(S(n.getAttribute(u"x")), "9");
  // Deleting through a record matches by name, ignoring case: Z with a null value still removes
  // z='5'.
  XMLAttribute probe{const_cast<XMLSTR>(u"Z"), nullptr};
  n.deleteAttribute(&probe);
  EXPECT_FALSE(n.isAttributeSet(u"z"));
  n.deleteAttribute(17);
  EXPECT_EQ(flat(n), "<a x=\"9\" w=\"6\"/>");
  // The node takes over both strings, which is why they come from stringDup and are not freed
  // here. No attribute n exists yet, so the pair is appended.
  XMLAttribute fresh{stringDup(u"n"), stringDup(u"v")};
  n.updateAttribute_WOSD(&fresh, nullptr);
  EXPECT_EQ(S(n.getAttribute(u"n")), "v");
}

TEST(XMLNodeEdits, TextsAndClears) {
  XMLNode n = XMLNode::createXMLTopNode(u"a");
  XMLCSTR t0 = n.addText(u"one");
  n.updateText(u"uno", t0);
  EXPECT_EQ(S(n.getText(0)), "uno");
  n.updateText(u"two", 5);  // none there: appended
  EXPECT_EQ(n.nText(), 2);
  // The last argument is a place in the mixed order of texts, children and clears, so 1 puts the
  // comment between the two texts.
  XMLClear* c = n.addClear(u"raw", u"<!--", u"-->", 1);
  EXPECT_EQ(n.positionOfClear(c), 1);
  EXPECT_EQ(flat(n), "<a>uno<!--raw-->two</a>");
  // Only the content is replaced; the opening and closing tags given to addClear stay.
  n.updateClear(u"RAW", 0);
  n.updateClear(u"cd", 3);  // none there: a CDATA section is appended
  EXPECT_EQ(flat(n), "<a>uno<!--RAW-->two<![CDATA[cd]]></a>");
  n.deleteClear(static_cast<XMLCSTR>(nullptr));  // null: the first one
  n.deleteText(1);
  EXPECT_EQ(flat(n), "<a>uno<![CDATA[cd]]></a>");
  // A null content adds nothing; addClear still returns a record to read, addText does not.
  EXPECT_EQ(n.addClear(nullptr)->value, nullptr);
  EXPECT_EQ(n.addText(nullptr), nullptr);
  n.updateName(u"b");
  EXPECT_EQ(S(n.getName()), "b");
}

TEST(XMLNodeEdits, MovingChildren) {
  XMLNode a = XMLNode::parseString(u"<a><x/><y/></a>");
  XMLNode b = XMLNode::parseString(u"<b><z/></b>");
  XMLNode x = a.getChildNode(u"x");
  // Adding an element that already has a parent moves it, and x keeps referring to it in its new
  // place.
  b.addChild(x, 0);
  EXPECT_EQ(flat(a), "<a><y/></a>");
  EXPECT_EQ(flat(b), "<b><x/><z/></b>");
  EXPECT_EQ(S(x.getParentNode().getName()), "b");
  // An element cannot go inside itself or below itself.
  XMLNode z = b.getChildNode(u"z");
  z.addChild(b);
  z.addChild(z);
  EXPECT_EQ(flat(b), "<b><x/><z/></b>");
  // A parse's nameless top record hands over its children.
  XMLNode multi = XMLNode::parseString(u"<p/><q/>");
  ASSERT_EQ(multi.getName(), nullptr);
  a.addChild(multi, 0);
  EXPECT_EQ(flat(a), "<a><p/><q/><y/></a>");
  EXPECT_EQ(multi.nChildNode(), 0);
  // Within the same element, appending moves it to the end.
  a.addChild(a.getChildNode(0));
  EXPECT_EQ(flat(a), "<a><q/><y/><p/></a>");
  // The only child moved within its own element stays there.
  XMLNode single = XMLNode::parseString(u"<s><only/></s>");
  // Once the child is taken out there are no siblings, so the front, the end and a place past the
  // end all mean the same spot.
  for (int pos : {0, -1, 3}) {
    single.addChild(single.getChildNode(0), pos);
    EXPECT_EQ(flat(single), "<s><only/></s>") << pos;
  }
}

TEST(XMLNodeEdits, PathLookup) {
  XMLNode n = XMLNode::createXMLTopNode(u"r");
  // The 0 forbids creating missing steps, so a failed lookup must leave the element without
  // children; the 1 below creates all three.
  EXPECT_TRUE(n.getChildNodeByPath(u"a/b/c", 0).isEmpty());
  EXPECT_EQ(n.nChildNode(), 0);
  XMLNode c = n.getChildNodeByPath(u"a/b/c", 1);
  EXPECT_EQ(S(c.getName()), "c");
  EXPECT_EQ(flat(n), "<r><a><b><c/></b></a></r>");
  // The names are compared as pointers, so equality shows that the path reached the very same c
  // and not another one of that name.
  EXPECT_EQ(n.getChildNodeByPath(u"A|B", 0, u'|').getChildNode(0).getName(), c.getName());
  EXPECT_EQ(S(n.getChildNodeByPath(u"", 0).getName()), "r");
  // Each separator starts a new step, even an empty one: the path is a, then two nameless
  // elements, so the parent of the result is nameless too.
  EXPECT_EQ(S(n.getChildNodeByPath(u"a//", 1).getParentNode().getName()), "");
}

TEST(XMLNodeEdits, DeepCopyIsIndependent) {
  XMLNode a = XMLNode::parseString(u"<a k='v'>t<b><![CDATA[c]]></b><!--x--></a>");
  XMLNode copy = a.deepCopy();
  EXPECT_EQ(flat(copy), flat(a));
  // One edit below the top and one on it, so a record shared with the source at either level would
  // show in a.
  copy.getChildNode(0).addChild(u"new");
  copy.updateAttribute(u"w", nullptr, 0);
  EXPECT_EQ(flat(a), "<a k=\"v\">t<b><![CDATA[c]]></b><!--x--></a>");
  EXPECT_TRUE(copy.getParentNode().isEmpty());
}

// A simple model of an element's document order, to check the records against.
struct Entry {
  int kind;  // 0 child, 2 text, 3 clear
  // The name for a child, the content for a text or clear.
  std::string value;
};

// Starts after the attributes, which enumContents lists first, so an index in the result is a
// position in the content order.
std::vector<Entry> actualOrder(const XMLNode& n) {
  std::vector<Entry> out;
  for (int i = n.nAttribute(); i < n.nElement(); ++i) {
    XMLNodeContents c = n.enumContents(i);
    if (c.kind == eNodeChild) out.push_back({0, S(c.child.getName())});
    if (c.kind == eNodeText) out.push_back({2, S(c.text)});
    if (c.kind == eNodeClear) out.push_back({3, S(c.clear.value)});
  }
  return out;
}

// Applies each random edit to the element and to the vector, then compares the two in full. The
// fixed seed repeats the same edits on each run, and the round and step in a failure message tell
// where they diverged.
TEST(XMLNodeOrder, RandomInsertsAndDeletesKeepDocumentOrder) {
  std::mt19937 rng(20260513);
  for (int round = 0; round < 20; ++round) {
    XMLNode n = XMLNode::createXMLTopNode(u"r");
    std::vector<Entry> model;
    for (int step = 0; step < 300; ++step) {
      // 0 to 2 insert a child, text or clear; 3 deletes a text and 4 a clear or child. Inserts
      // outnumber deletes, so the element tends to grow.
      const int op = int(rng() % 5);
      const std::string name = "v" + std::to_string(step);
      const std::u16string u = QString::fromStdString(name).toStdU16String();
      const int size = int(model.size());
      int pos = int(rng() % unsigned(size + 3)) - 1;  // -1 .. size+1
      // A negative place and one at or past the end both append: with 4 entries, -1, 4 and 5
      // become 4, while 2 stays 2.
      const int at = (pos < 0 || pos >= size) ? size : pos;
      if (op <= 2) {
        const int kind = op == 0 ? 0 : op == 1 ? 2 : 3;
        if (kind == 0) n.addChild(u.c_str(), 0, pos);
        if (kind == 2) n.addText(u.c_str(), pos);
        if (kind == 3) n.addClear(u.c_str(), nullptr, nullptr, pos);
        model.insert(model.begin() + at, {kind, name});
      } else if (size > 0) {
        // Delete the k-th entry of one kind, found through the model.
        const int kind = op == 3 ? 2 : (rng() % 2 ? 3 : 0);
        // Turns an index within one kind into a place in the mixed model. For text, child, text
        // the texts are at {0, 2}, so deleteText(1) goes with erasing entry 2.
        std::vector<int> places;
        for (int i = 0; i < size; ++i)
          if (model[size_t(i)].kind == kind) places.push_back(i);
        if (places.empty()) continue;
        const int k = int(rng() % places.size());
        if (kind == 2) n.deleteText(k);
        if (kind == 3) n.deleteClear(k);
        if (kind == 0) n.getChildNode(k).deleteNodeContent();
        model.erase(model.begin() + places[size_t(k)]);
      }
      const std::vector<Entry> got = actualOrder(n);
      // Has to stop the test on a mismatch, because the loop below indexes both vectors with the
      // same i.
      ASSERT_EQ(got.size(), model.size()) << round << "/" << step;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].kind, model[i].kind) << round << "/" << step << " at " << i;
        ASSERT_EQ(got[i].value, model[i].value) << round << "/" << step << " at " << i;
      }
      // Indices of each kind run 0, 1, 2 ... along the order.
      int seen[4] = {0, 0, 0, 0};
      for (size_t i = 0; i < got.size(); ++i) {
        const int kind = got[i].kind;
        // Numbers the entries of each kind separately: text, child, text get 0, 0, 1, and looking
        // those up must give back positions 0, 1, 2. Slot 1 is unused, as no entry has kind 1.
        const int index = seen[kind]++;
        const int position = kind == 0 ? n.positionOfChildNode(index)
                             : kind == 2 ? n.positionOfText(index)
                                         : n.positionOfClear(index);
        ASSERT_EQ(position, int(i)) << round << "/" << step;
      }
      ASSERT_EQ(seen[0], n.nChildNode());
      ASSERT_EQ(seen[2], n.nText());
      ASSERT_EQ(seen[3], n.nClear());
    }
  }
}

TEST(XMLConverters, Values) {
  // The default is for null and empty text only. A word has no leading number and reads as 0, so
  // even true gives 0 here.
  EXPECT_EQ(xmltob(u"true", 1), 0);
  EXPECT_EQ(xmltob(u"yes", 1), 0);
  EXPECT_EQ(xmltob(u"", 1), 1);
  EXPECT_EQ(xmltob(nullptr, 1), 1);
  EXPECT_EQ(xmltob(u"256", 1), 0);
  EXPECT_EQ(xmltob(u" 1", 0), 1);
  EXPECT_EQ(xmltoi(u"  -42x", 3), -42);
  EXPECT_EQ(xmltoi(u"abc", 3), 0);
  EXPECT_EQ(xmltoi(u"", 3), 3);
  EXPECT_EQ(xmltoi(u"99999999999", 0), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(xmltoi(u"-99999999999", 0), -2147483647 - 1);
  EXPECT_EQ(xmltol(u"+9000000000", 0), 9000000000LL);
  EXPECT_EQ(xmltol(u"-99999999999999999999", 0), INT64_MIN);
  // Unlike xmltoi, which gives 0 for abc, the real reader falls back to the default when it finds
  // no number.
  EXPECT_EQ(xmltof(u"abc", 2.5), 2.5);
  EXPECT_EQ(xmltof(u" 1.25e2", 0), 125.0);
  EXPECT_EQ(xmltof(nullptr, 7.0), 7.0);
  const char16_t* empty = u"";
  // An empty text is returned as the same pointer, since only null takes the default; xmltoc below
  // takes it for empty text as well.
  EXPECT_EQ(xmltoa(empty, u"d"), empty);
  EXPECT_EQ(S(xmltoa(nullptr, u"d")), "d");
  EXPECT_EQ(xmltoc(u"xy", u'z'), u'x');
  EXPECT_EQ(xmltoc(u"", u'z'), u'z');
}

// The QString forms: absent and empty stay apart, unreadable numbers take the default.
TEST(XMLConverters, QStringForms) {
  const QString xml = QStringLiteral("<Row a='x' e='' n=' 12 ' bad='12x' big='99999999999'/>");
  const XMLNode n = XMLNode::parseString(xmlText(xml));
  ASSERT_FALSE(n.isEmpty());
  EXPECT_EQ(elementName(n), QStringLiteral("Row"));
  EXPECT_TRUE(elementName(XMLNode::emptyNode()).isNull());
  EXPECT_EQ(attributeText(n, u"a"), QStringLiteral("x"));
  EXPECT_TRUE(attributeText(n, u"missing").isNull());
  EXPECT_FALSE(attributeText(n, u"e").isNull());
  EXPECT_TRUE(attributeText(n, u"e").isEmpty());
  struct Case {
    const char16_t* name;
    int expected;
  };
  // Blanks around the number are accepted, but trailing letters and values beyond the int range
  // give the default, where xmltoi would read 12 and saturate.
  for (const Case& c : {Case{u"n", 12}, Case{u"bad", 7}, Case{u"big", 7}, Case{u"e", 7}, Case{u"missing", 7}}) {
    EXPECT_EQ(xmlWholeInt(n, c.name, 7), c.expected) << S(c.name);
  }
  EXPECT_EQ(QString::fromUtf16(xmlText(xml)), xml);
}

TEST(XMLNodeMisc, VersionStringDupMetaTypeAndTemplate) {
  EXPECT_EQ(S(XMLNode::getVersion()), "v2.44");
  // The second argument limits how many characters are copied; the copy belongs to the caller, who
  // frees it with freeXMLString.
  XMLSTR d = stringDup(u"abcdef", 3);
  EXPECT_EQ(S(d), "abc");
  freeXMLString(d);
  EXPECT_EQ(stringDup(nullptr), nullptr);
  freeXMLString(nullptr);
  EXPECT_EQ(XMLNode::guessCharEncoding("x", 1), 0);

  const int id = registerXMLNodeMetaType();
  EXPECT_EQ(id, QMetaType::type("XMLNode"));
  XMLNode n = XMLNode::createXMLTopNode(u"m");
  QVariant v = QVariant::fromValue(n);
  EXPECT_EQ(v.userType(), id);
  EXPECT_EQ(S(v.value<XMLNode>().getName()), "m");
  // With no source to copy, Qt default-constructs the value, which must be an empty node. It is
  // handed back to destroy under the same id.
  void* made = QMetaType::create(id, nullptr);
  EXPECT_TRUE(static_cast<XMLNode*>(made)->isEmpty());
  QMetaType::destroy(id, made);

  EXPECT_TRUE(MainUI::getQtScriptTemplate("x", nullptr, 0, nullptr).isEmpty());
}

}  // namespace
