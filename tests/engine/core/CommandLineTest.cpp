#include <gtest/gtest.h>

#include "engine/core/CommandLine.h"

namespace {

struct SplitCase {
  const char* input;
  std::vector<const char*> tokens;
};

class CommandLineSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplit, GivesTheTokensInOrder) {
  const SplitCase& c = GetParam();
  QStringList expected;
  for (const char* t : c.tokens) expected << QString::fromUtf8(t);
  EXPECT_EQ(commandLineToSL(QString::fromUtf8(c.input)), expected) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineSplit,
    testing::Values(
        SplitCase{"a b  c", {"a", "b", "c"}},
        SplitCase{"\"a b\" c", {"a b", "c"}},
        SplitCase{"\"abc\"def", {"abc\"def"}},
        SplitCase{"ab\"c d\"", {"ab\"c", "d\""}},
        SplitCase{"\"a\"\"b\"", {"a\"b"}},
        SplitCase{"\"a\\\"b\"", {"a\"b"}},
        SplitCase{"a\\\\\"b c", {"a\\b", "c"}},
        SplitCase{"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
        SplitCase{"\"\"", {""}},
        SplitCase{"", {}},
        SplitCase{" \t\r\n ", {}},
        // Separators of every kind, and backslashes that precede no quote stay.
        SplitCase{"a\tb\nc\rd", {"a", "b", "c", "d"}},
        SplitCase{"C:\\x\\y z", {"C:\\x\\y", "z"}},
        // An odd run before a quote leaves a literal quote inside an unquoted token.
        SplitCase{"a\\\\\\\"b", {"a\\\"b"}},
        // A missing closing quote is no error; separators inside quotes are kept.
        SplitCase{"\"open  token", {"open  token"}},
        SplitCase{"--jinja --ctx-size 4096", {"--jinja", "--ctx-size", "4096"}},
        // A quote at the very end of an unquoted token is kept.
        SplitCase{"x\"", {"x\""}},
        // The closing quote swallows one separator only; the next token still starts.
        SplitCase{"\"a\"  b", {"a", "b"}}));

}  // namespace
