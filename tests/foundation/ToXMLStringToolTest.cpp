/*
 * Checks how text is escaped into XML and who owns the buffer that receives it. Conversions
 * through one tool share its buffer, so a result has to be read before the next call, while the
 * static functions need no tool.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/ToXMLStringTool.h"
#include "tests/foundation/XMLTestUtil.h"

using xmltest::S;

namespace {

TEST(ToXMLStringTool, EscapesTheFiveEntitiesOnly) {
  struct Case {
    const char16_t* text;
    const char* escaped;
  } cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {u"\t\n\u0001\u00e9", "\t\n\x01\xc3\xa9"},
      {u"&&", "&amp;&amp;"},
  };
  ToXMLStringTool tool;
  for (const Case& c : cases) {
    EXPECT_EQ(S(tool.toXML(c.text)), c.escaped) << c.escaped;
    EXPECT_EQ(ToXMLStringTool::lengthXMLString(c.text),
              int(std::u16string(tool.toXML(c.text)).size()));
  }
  EXPECT_EQ(S(tool.toXML(nullptr)), "");
  EXPECT_EQ(ToXMLStringTool::lengthXMLString(nullptr), 0);
}

TEST(ToXMLStringTool, BufferOnlyGrowsAndCopiesOwnTheirs) {
  ToXMLStringTool tool;
  tool.toXML(u"a longer text & more");
  const int capacity = tool.capacity;
  // Room for the escaped text and its terminator: 20 characters, with & grown to five, make 24, so
  // 25.
  EXPECT_EQ(capacity, ToXMLStringTool::lengthXMLString(u"a longer text & more") + 1);
  XMLSTR before = tool.buffer;
  EXPECT_EQ(tool.toXML(u"x"), before);
  EXPECT_EQ(tool.capacity, capacity);
  ToXMLStringTool copy = tool;
  EXPECT_NE(copy.buffer, tool.buffer);
  EXPECT_EQ(S(copy.buffer), "x");
  tool.freeBuffer();
  EXPECT_EQ(tool.buffer, nullptr);
  EXPECT_EQ(tool.capacity, 0);

  // The caller provides the room: 4 + 5 + 4 characters and the terminator take 14 of the 16.
  char16_t dest[16];
  EXPECT_EQ(S(ToXMLStringTool::toXMLUnSafe(dest, u"<&>")), "&lt;&amp;&gt;");
}

TEST(ToXMLStringTool, SharedToolIsPerThread) {
  ToXMLStringTool* mine = &ToXMLStringTool::shared();
  ToXMLStringTool* other = nullptr;
  // Only the address is used after the join, since a per-thread object may end with its thread.
  std::thread t([&other] { other = &ToXMLStringTool::shared(); other->toXML(u"x"); });
  t.join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(&ToXMLStringTool::shared(), mine);
}

}  // namespace
