// Keep-bests: the node list itself, and the script class over it.

#include <gtest/gtest.h>

#include <QScriptEngine>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/core/ScriptGlobals.h"
#include "script/classes/KeepBests.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;
using scripttest::thrownMessage;

namespace {

// Checks a fixed-size list that keeps the largest keys with an integer value for each, first
// directly through YrmKeepBests and then through the KeepBests script class. The list tests add
// keys and compare the ranked keys and values, where rank 0 is the largest key, and they also walk
// the raw node chain. The script tests run small snippets in a fresh engine and compare the result
// or the thrown message as text. Negative infinity is the key of an empty slot throughout.
const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> keys(const YrmKeepBests& list) {
  std::vector<double> out;
  for (int32_t i = 0; i < list.n; ++i) out.push_back(list.keyAt(i));
  return out;
}

std::vector<int32_t> values(const YrmKeepBests& list) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < list.n; ++i) out.push_back(list.valueAt(i));
  return out;
}

// Following next from the head visits every node once, the real keys never decreasing.
void expectWellLinked(const YrmKeepBests& list) {
  // Nodes store the negated key, so the sign is flipped back before comparing. The head is
  // therefore the worst kept key, the opposite end from rank 0.
  int32_t visited = 0;
  double previous = -kInf;
  for (const KeepBestsNode* node = list.head; node; node = node->next) {
    // Stops the walk if the links form a cycle; without it a bad next pointer would loop for ever.
    // The count after the loop catches the reverse, a chain that ends too early.
    ASSERT_LT(visited, list.n);
    EXPECT_GE(-node->key, previous);
    previous = -node->key;
    ++visited;
  }
  EXPECT_EQ(visited, list.n);
}

// The list is full from creation: its three slots hold negative infinity with value 0, so an
// addition always competes with the worst kept key. Adding 5, 7, 6 pushes out the three empty
// slots one by one.
TEST(KeepBestsList, KeepsTheLargestKeysWithTheEarlierOfEqualKeysFirst) {
  std::unique_ptr<YrmKeepBests> list(YrmKeepBests::create(3));
  ASSERT_TRUE(list);
  EXPECT_EQ(keys(*list), (std::vector<double>{-kInf, -kInf, -kInf}));
  EXPECT_EQ(values(*list), (std::vector<int32_t>{0, 0, 0}));

  list->add(5, 1);
  EXPECT_EQ(keys(*list), (std::vector<double>{5, -kInf, -kInf}));
  list->add(7, 2);
  list->add(6, 3);
  EXPECT_EQ(keys(*list), (std::vector<double>{7, 6, 5}));
  EXPECT_EQ(values(*list), (std::vector<int32_t>{2, 3, 1}));
  expectWellLinked(*list);

  // 5.5 beats the worst key 5 and takes its slot, so value 1 disappears and value 4 comes last.
  list->add(5.5, 4);
  EXPECT_EQ(keys(*list), (std::vector<double>{7, 6, 5.5}));
  list->add(5.5, 9);  // equal to the worst kept key: not kept
  EXPECT_EQ(values(*list), (std::vector<int32_t>{2, 3, 4}));
  list->add(6, 8);  // equal keys: the earlier addition reads first
  EXPECT_EQ(keys(*list), (std::vector<double>{7, 6, 6}));
  EXPECT_EQ(values(*list), (std::vector<int32_t>{2, 3, 8}));
  expectWellLinked(*list);

  list->add(100, 5);  // a new largest key walks the whole list
  // Of the two equal keys 6, the later addition (value 8) is the one dropped; value 3 stays.
  EXPECT_EQ(keys(*list), (std::vector<double>{100, 7, 6}));
  EXPECT_EQ(values(*list), (std::vector<int32_t>{5, 2, 3}));
  expectWellLinked(*list);
}

TEST(KeepBestsList, NaNAndMinusInfinityNeverEnterPlusInfinityDoes) {
  std::unique_ptr<YrmKeepBests> list(YrmKeepBests::create(2));
  list->add(std::nan(""), 1);
  // Equal to the key of an empty slot, and an equal key is not kept, so value 2 leaves no trace.
  list->add(-kInf, 2);
  EXPECT_EQ(keys(*list), (std::vector<double>{-kInf, -kInf}));
  list->add(kInf, 3);
  list->add(1, 4);
  EXPECT_EQ(keys(*list), (std::vector<double>{kInf, 1}));
  // The list is now full of real keys, and NaN must not displace the worst of them, 1.
  list->add(std::nan(""), 5);
  EXPECT_EQ(values(*list), (std::vector<int32_t>{3, 4}));
}

TEST(KeepBestsList, ResetEmptiesTheSlotsAndKeepsValuesAndLinks) {
  std::unique_ptr<YrmKeepBests> list(YrmKeepBests::create(3));
  // The keys come as 0, 7, 4, 1, 8, 5, 2, 9, 6, 3, so the list ends with 9, 8, 7 and the values 7,
  // 4, 1. Those values must still be readable after the reset, although their keys are gone.
  for (int32_t i = 0; i < 10; ++i) list->add((i * 7) % 10, i);
  const std::vector<int32_t> before = values(*list);
  list->reset();
  EXPECT_EQ(keys(*list), (std::vector<double>{-kInf, -kInf, -kInf}));
  EXPECT_EQ(values(*list), before);
  expectWellLinked(*list);
  // Even a small key takes rank 0 now, because each slot counts as empty again.
  list->add(1, 11);
  EXPECT_EQ(list->keyAt(0), 1);
  EXPECT_EQ(list->valueAt(0), 11);
}

// With one slot the same node is both the worst and the best: 2 enters, 1 is refused, 3 replaces
// 2.
TEST(KeepBestsList, OneSlot) {
  std::unique_ptr<YrmKeepBests> list(YrmKeepBests::create(1));
  list->add(2, 1);
  list->add(1, 2);
  list->add(3, 3);
  EXPECT_EQ(list->keyAt(0), 3);
  EXPECT_EQ(list->valueAt(0), 3);
}

// Each test gets its own engine, so a global such as k left behind by one test is not seen by the
// next.
class KeepBestsScript : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    installScriptGlobals(nullptr, nullptr, &engine);
  }
  QScriptEngine engine;
};

// The expected text is the result as a string in the parameterised cases, and the thrown message
// in the missing-argument cases.
struct ScriptCase {
  const char* code;
  const char* expected;
};

// Each case starts with k = KeepBests(3) (or new KeepBests(3)) and the keys 5, 7, 6 with values
// 1, 2, 3.
const ScriptCase kScriptCases[] = {
    {"[k.getKey(0), k.getKey(1), k.getKey(2), k.getValue(0)].join()", "7,6,5,2"},
    {"k.add(5.5, 4); [k.getKey(0), k.getKey(1), k.getKey(2)].join()", "7,6,5.5"},
    {"k.add(5.5, 4); k.add(5.5, 9); [k.getKey(2), k.getValue(2)].join()", "5.5,4"},
    {"k.add(5.5, 4); k.add(6, 8); [k.getKey(0), k.getKey(1), k.getKey(2), k.getValue(0), k.getValue(1), "
     "k.getValue(2)].join()",
     "7,6,6,2,3,8"},
    {"[typeof k.getKey(3), typeof k.getKey(-1), typeof k.getValue(3), typeof k.getValue(-1)].join()",
     "undefined,undefined,undefined,undefined"},
    {"k.add(NaN, 9); k.add(-Infinity, 9); k.getKey(2)", "5"},
    {"k.add(Infinity, 9); [k.getKey(0), k.getValue(0)].join()", "Infinity,9"},
    {"k.reset(); [k.getKey(0), k.getValue(0), k.getKey(2)].join()", "-Infinity,2,-Infinity"},
    {"k.add(8, 2.9); k.getValue(0)", "2"},
    {"k.add('8', '4'); [k.getKey(0), k.getValue(0)].join()", "8,4"},
    {"k.getKey('1')", "6"},
    {"[k.n, typeof k.add, k.add.length, k.getKey.length].join()", "3,function,0,0"},
    {"k.n = 10; k.add(1, 1); k.getKey(2)", "5"},
};

class KeepBestsScriptCases : public KeepBestsScript, public testing::WithParamInterface<ScriptCase> {};

TEST_P(KeepBestsScriptCases, WithAndWithoutNew) {
  for (const char* make : {"var k = KeepBests(3);", "var k = new KeepBests(3);"}) {
    // The function wrapper keeps k local, so the two constructor forms and their additions do not
    // affect each other.
    const QString code = QString::fromLatin1("(function(){ %1 k.add(5, 1); k.add(7, 2); k.add(6, 3); %2 })()");
    const QString body = QString::fromLatin1(GetParam().code);
    // The case's last statement is its value.
    const int last = body.lastIndexOf(QLatin1String("; "));
    // A function needs an explicit return, so one is put after the last "; ". For example "k.n =
    // 10; k.add(1, 1); k.getKey(2)" ends in "return k.getKey(2)". A case without that separator is
    // returned whole, so a new case must not contain "; " inside its final expression.
    const QString withReturn = last < 0 ? QStringLiteral("return ") + body
                                        : body.left(last + 2) + QStringLiteral("return ") + body.mid(last + 2);
    EXPECT_EQ(eval(engine, code.arg(QString::fromLatin1(make), withReturn)), QString::fromLatin1(GetParam().expected))
        << make << " " << GetParam().code;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepBestsScriptCases, testing::ValuesIn(kScriptCases));

TEST_F(KeepBestsScript, ASingleAddLeavesEmptySlotsBelow) {
  EXPECT_EQ(eval(engine, QStringLiteral("var k = KeepBests(3); k.add(5, 1); [k.getKey(0), k.getKey(1), k.getKey(2)].join()")),
            QStringLiteral("5,-Infinity,-Infinity"));
  // A slot that was not filled reads as value 0, not undefined; undefined is kept for an index
  // outside the list.
  EXPECT_EQ(eval(engine, QStringLiteral("KeepBests(3).getValue(1)")), QStringLiteral("0"));
}

TEST_F(KeepBestsScript, CountIsTruncatedAndBelowOneRefused) {
  // 2.9 gives two slots, so of the keys 1, 2, 3 only 3 and 2 remain and index 2 is out of range.
  EXPECT_EQ(eval(engine, QStringLiteral("var k = KeepBests(2.9); k.add(1,1); k.add(2,2); k.add(3,3); "
                                        "[k.n, k.getKey(0), k.getKey(1), typeof k.getKey(2)].join()")),
            QStringLiteral("2,3,2,undefined"));
  // A missing count and a text that is not a number are refused with the same message as zero and
  // negative counts.
  for (const char* code : {"KeepBests()", "KeepBests(0)", "KeepBests(-1)", "new KeepBests(-2147483648)", "KeepBests('x')"})
    EXPECT_EQ(thrownMessage(engine, QString::fromLatin1(code)), QStringLiteral("parameter is zero?")) << code;
}

TEST_F(KeepBestsScript, MissingArgumentsAndForeignThis) {
  // o borrows the methods of k but is a plain object, so the calls through it arrive with a this
  // that is not a list. They get the same message as a call with too few arguments, except reset,
  // which throws nothing.
  eval(engine, QStringLiteral("var k = KeepBests(2); var o = {add: k.add, getKey: k.getKey, getValue: k.getValue, "
                              "reset: k.reset};"));
  const ScriptCase cases[] = {
      {"k.add(1)", "You must give 2 parameters: key (double) and value (int)."},
      {"o.add(1, 2)", "You must give 2 parameters: key (double) and value (int)."},
      {"k.getKey()", "You must give 1 parameter: the index of the Key."},
      {"o.getKey(0)", "You must give 1 parameter: the index of the Key."},
      {"k.getValue()", "You must give 1 parameter: the index of the Value."},
      {"o.getValue(0)", "You must give 1 parameter: the index of the Value."},
      {"o.reset()", ""},
      {"k.add.call(ByteArray(1), 1, 2)", "You must give 2 parameters: key (double) and value (int)."},
  };
  for (const ScriptCase& c : cases)
    EXPECT_EQ(thrownMessage(engine, QString::fromLatin1(c.code)), QString::fromLatin1(c.expected)) << c.code;
  // None of the refused calls may have added a key to k, so its best slot is still empty.
  EXPECT_EQ(eval(engine, QStringLiteral("k.getKey(0)")), QStringLiteral("-Infinity"));
}

}  // namespace
