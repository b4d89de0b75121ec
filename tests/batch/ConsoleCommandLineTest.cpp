/*
 * Checks how the batch console turns its raw argument array into settings: recording and masking
 * argv, recognising one argument, reading an id and pin, the whole parse, and the trace file name.
 * The table-driven suites exercise one helper at a time, so a wrong case is reported by its own
 * text. The tests of parseConsoleOptions then feed complete argument lists, where the order and
 * repetition of options matter as well as their spelling.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch/ConsoleCommandLine.h"

namespace {

QStringList list(const std::vector<const char*>& v) {
  QStringList l;
  for (const char* s : v) l << QString::fromUtf8(s);
  return l;
}

TEST(ProcessArguments, RecordsAtMost253AndHidesPasswords) {
  std::vector<std::string> storage = {"TarvelinConsole", "g.tarvelin", "-Psecret", "-Lme", "-pother"};
  // Five fixed entries and 260 more make 265, well over the limit, so the recorded list has to be
  // cut while argc still tells the full number.
  for (int k = 0; k < 260; ++k) storage.push_back("-Dv" + std::to_string(k) + "=1");
  // The pointers are taken only after the last push_back: growing the vector moves the strings,
  // and pointers into short ones would dangle.
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  setProcessArguments(static_cast<int>(storage.size()), argv.data());
  int count = 0;
  const QStringList& args = splitCommandLine(&count);
  EXPECT_EQ(count, 1 + kMaxConsoleArguments);
  EXPECT_EQ(args.size(), count);
  // The recorded copy keeps the password readable for the program, while the caller's argv is
  // overwritten in place. The mask keeps the length, so "secret" becomes six stars and "other"
  // five.
  EXPECT_EQ(args[2], QStringLiteral("-Psecret"));
  EXPECT_EQ(args[4], QStringLiteral("-pother"));
  EXPECT_STREQ(argv[2], "-P******");
  EXPECT_STREQ(argv[3], "-Lme");
  EXPECT_STREQ(argv[4], "-p*****");
}

struct ClassifyCase {
  const char* arg;
  int kind;  // -1: not an option of pass 2
  const char* value;
};

class ConsoleOptionKinds : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ConsoleOptionKinds, Recognised) {
  const ClassifyCase& c = GetParam();
  ConsoleOption::Kind kind = ConsoleOption::Quiet;
  QString value;
  const bool isOption = classifyConsoleOption(QString::fromUtf8(c.arg), &kind, &value);
  // A refused argument counts as -1 whatever kind holds, so the starting value Quiet cannot pass
  // for a result. The value is compared only for accepted arguments.
  EXPECT_EQ(isOption ? int(kind) : -1, c.kind) << c.arg;
  if (isOption) EXPECT_EQ(value, QString::fromUtf8(c.value)) << c.arg;
}

// The value is the rest of the text after the option's letter or word, so "-REUSE=4" gives "=4"
// with its equals sign. The word reuse matches in either case, but "-r" and "-rese" are no shorter
// forms of it.
INSTANTIATE_TEST_SUITE_P(
    Letters, ConsoleOptionKinds,
    testing::Values(ClassifyCase{"-C", ConsoleOption::ResetGlobals, ""}, ClassifyCase{"-c", ConsoleOption::ResetGlobals, ""},
                    ClassifyCase{"-dx=1", ConsoleOption::Define, "x=1"}, ClassifyCase{"-Lbob", ConsoleOption::Login, "bob"},
                    ClassifyCase{"-pPw", ConsoleOption::Password, "Pw"}, ClassifyCase{"-w/tmp", ConsoleOption::WorkingDir, "/tmp"},
                    ClassifyCase{"-m12,3", ConsoleOption::Meta, "12,3"}, ClassifyCase{"-q", ConsoleOption::Quiet, ""},
                    ClassifyCase{"-REUSE=4", ConsoleOption::Reuse, "=4"}, ClassifyCase{"-reUse", ConsoleOption::Reuse, ""},
                    ClassifyCase{"-ahttps://x", ConsoleOption::StatusUrl, "https://x"},
                    // Case-sensitive letters and other texts are no options.
                    ClassifyCase{"-Ahttps://x", -1, ""}, ClassifyCase{"-rese", -1, ""}, ClassifyCase{"-r", -1, ""},
                    ClassifyCase{"-te>", -1, ""}, ClassifyCase{"-tfx", -1, ""}, ClassifyCase{"-x", -1, ""},
                    ClassifyCase{"-", -1, ""}, ClassifyCase{"Dx=1", -1, ""}, ClassifyCase{"-s", -1, ""}));

struct MetaCase {
  const char* value;
  bool ok;
  int id;
  int pin;
};

class MetaTarget : public testing::TestWithParam<MetaCase> {};

// Both outputs are checked on failure too: an unreadable id must come back as -1 and not as the 0
// set here.
TEST_P(MetaTarget, IdAndPin) {
  const MetaCase& c = GetParam();
  int id = 0, pin = 0;
  EXPECT_EQ(parseMetaTarget(QString::fromUtf8(c.value), &id, &pin), c.ok) << c.value;
  EXPECT_EQ(id, c.id) << c.value;
  EXPECT_EQ(pin, c.pin) << c.value;
}

// Reading stops at the first character that is no digit, so " 7x" gives 7, and a bad pin falls
// back to 0 without spoiling the id. 99999999999 does not fit an int and is refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(Values, MetaTarget,
                         testing::Values(MetaCase{"12,3", true, 12, 3}, MetaCase{"12", true, 12, 0},
                                         MetaCase{"12,x", true, 12, 0}, MetaCase{" 7x", true, 7, 0},
                                         MetaCase{"x", false, -1, 0}, MetaCase{"", false, -1, 0},
                                         MetaCase{"99999999999", false, -1, 0}));

// Repeated options follow different rules. The first -te and the first -a stay ("first", "url1"),
// while the later -tatwo replaces -tfone.trace. The unreadable -Mx only sets metaUnreadable and
// leaves 5,2 in place. All 13 texts after the graph are kept as arguments, but only seven become
// options, in their order on the command line.
TEST(ConsoleOptions, PassesAndWinners) {
  const ConsoleOptions o = parseConsoleOptions(list({"TarvelinConsole", "g", "-tefirst", "-tfone.trace", "-C", "-Dx=1",
                                                     "-tesecond", "-tatwo", "-M5,2", "-reuse=7", "-aurl1", "-aurl2",
                                                     "-Tfignored", "-Mx", "-x"}));
  EXPECT_EQ(o.graphPath, QStringLiteral("g"));
  EXPECT_TRUE(o.hasStderrPrefix);
  EXPECT_EQ(o.stderrPrefix, QStringLiteral("first"));
  EXPECT_EQ(o.traceKind, 'a');
  EXPECT_EQ(o.traceName, QStringLiteral("two"));
  EXPECT_TRUE(o.anyDefine);
  EXPECT_TRUE(o.reuse);
  EXPECT_EQ(o.reuseId, 7);
  EXPECT_EQ(o.metaId, 5);
  EXPECT_EQ(o.metaPin, 2);
  EXPECT_TRUE(o.metaUnreadable);
  EXPECT_EQ(o.statusUrl, QStringLiteral("url1"));
  EXPECT_EQ(o.optionArguments.size(), 13);
  std::vector<int> kinds;
  for (const ConsoleOption& op : o.options) kinds.push_back(op.kind);
  EXPECT_EQ(kinds, (std::vector<int>{ConsoleOption::ResetGlobals, ConsoleOption::Define, ConsoleOption::Meta,
                                     ConsoleOption::Reuse, ConsoleOption::StatusUrl, ConsoleOption::StatusUrl,
                                     ConsoleOption::Meta}));
}

TEST(ConsoleOptions, DefaultsWithoutOptions) {
  const ConsoleOptions o = parseConsoleOptions(list({"TarvelinConsole", "g.tarvelin"}));
  EXPECT_FALSE(o.hasStderrPrefix);
  EXPECT_EQ(o.traceKind, 0);
  EXPECT_FALSE(o.reuse);
  EXPECT_EQ(o.reuseId, -1);
  EXPECT_EQ(o.metaId, -1);
  EXPECT_FALSE(o.metaUnreadable);
  // With the program name alone there is no second element to read, and the path stays empty.
  const ConsoleOptions none = parseConsoleOptions(list({"TarvelinConsole"}));
  EXPECT_TRUE(none.graphPath.isEmpty());
}

// A missing or unreadable number still switches reuse on; -1 then says that no identifier was
// given.
TEST(ConsoleOptions, ReuseWithoutIdentifier) {
  for (const char* a : {"-reuse", "-reuse=", "-reuse=x", "-reusex"}) {
    const ConsoleOptions o = parseConsoleOptions(list({"T", "g", a}));
    EXPECT_TRUE(o.reuse) << a;
    EXPECT_EQ(o.reuseId, -1) << a;
  }
}

struct TraceCase {
  const char* graph;
  char kind;
  const char* name;
  const char* expected;
};

class TracePath : public testing::TestWithParam<TraceCase> {};

TEST_P(TracePath, Name) {
  const TraceCase& c = GetParam();
  const QDateTime at(QDate(2025, 1, 31), QTime(9, 5, 40));
  EXPECT_EQ(traceFilePath(QString::fromUtf8(c.graph), c.kind, QString::fromUtf8(c.name), at, 77),
            QString::fromUtf8(c.expected));
}

// Kind 'f' swaps the graph's extension, in any letter case, for .trace, or takes a given name
// unchanged. Kind 'a' puts the stamp before the base name: 9:05:40 with 77 gives 09h05_p77,
// without the seconds, in the folder of the given name or, if that is empty, of the graph.
INSTANTIATE_TEST_SUITE_P(
    Names, TracePath,
    testing::Values(TraceCase{"/g/x.tarvelin", 'f', "", "/g/x.trace"}, TraceCase{"/g/x", 'f', "", "/g/x.trace"},
                    TraceCase{"/g/x.TARVELIN", 'f', "", "/g/x.trace"}, TraceCase{"/g/x.tarvelin", 'f', "/t/y.log", "/t/y.log"},
                    TraceCase{"/g/x.tarvelin", 'a', "/logs/nightly.tarvelin", "/logs/2025-01-31_09h05_p77_nightly.trace"},
                    TraceCase{"/g/x.tarvelin", 'a', "", "/g/2025-01-31_09h05_p77_x.trace"}));

}  // namespace
