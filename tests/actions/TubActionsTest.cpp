// readTub and writeTub: the temporary name and its rename, splits, column selection and the
// files' sort information, locked files, planted links; reading series of files matched by
// position or by name, row limits, missing and damaged files, copies and saving.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actions/io/ActionReadTub.h"
#include "actions/io/ActionWriteTub.h"
#include "engine/model/OneRow.h"
#include "fileaccess/FilePatterns.h"
#include "fileaccess/YrimFileInfo.h"
#include "tests/actions/TableSource.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;
using fakes::parseElement;
using testsupport::LogCapture;

namespace {

using actiontest::WriteRun;

// Pulls the table through writeTub into a sink; afterRow runs after every row passed on.
WriteRun writeTub(const QString& attributes, std::vector<const char*> names, Table rows, int sortedOn = -1,
                  SortInfos::SortType sortType = SortInfos::TextAscending,
                  const std::function<void(int)>& afterRow = nullptr, bool metadataOnly = false) {
  // Fits the one-argument callback of these tests to runWriter, which also hands over the run's
  // parameters. Capturing afterRow by reference works because runWriter has finished with the
  // lambda when it returns.
  return actiontest::runWriter<ActionWriteTub>(QStringLiteral("writeTub"), attributes, std::move(names),
                                               std::move(rows), sortedOn, sortType,
                                               [&afterRow](int n, GlobalParameters&) {
                                                 // The default is an empty function, and calling that
                                                 // would throw.
                                                 if (afterRow) afterRow(n);
                                               },
                                               metadataOnly);
}

// A Tub file of the given table (through writeTub).
void makeTub(const QString& path, std::vector<const char*> names, Table rows, int sortedOn = -1) {
  const WriteRun r = writeTub(QStringLiteral("file='%1'").arg(path), std::move(names), std::move(rows), sortedOn);
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and is
  // marked as failed. With no rows the writer makes no file, so a test that needs an empty Tub
  // file has to build it otherwise.
  ASSERT_FALSE(r.errorFlag) << r.log.toStdString();
}

std::string cellText(const OneRow* row, int i) {
  unsigned short buffer[32];
  const QString s = row->col(i, buffer);
  // Keeps a missing value apart from an empty text, which would both print as nothing.
  return s.isNull() ? std::string("<null>") : s.toStdString();
}

struct ReadRun {
  QString log;
  bool errorFlag = false;
  bool warningFlag = false;
  GlobalParameters::RunningState state = GlobalParameters::Running;
  // Taken from the first row only, like the types, so both stay empty when no row comes.
  std::vector<std::string> names;
  std::string types;
  // Overwritten at each row, so it ends up with the sort information of the last one.
  QVector<SortInfos> sorts;
  std::vector<std::string> rows;  // cells joined by ","
  // Starts at -2, so that a value never asked for cannot pass for 0 or for an answer of -1.
  float completionBeforeFirstStep = -2;
};

// Runs the reader through its whole life in order: init, completion, rows, close. Linking and
// preparing are the caller's task.
ReadRun readRows(ActionReadTub* reader, GlobalParameters* gp, fakes::FakeSink* sink) {
  ReadRun r;
  const bool initFailed = reader->init() != 0;
  EXPECT_FALSE(initFailed);
  // Asked between init and the first pull, where no row has been read yet.
  r.completionBeforeFirstStep = reader->computeCompletion();
  for (const OneRow* row = sink->getNextRowFromInPin(0); row != nullptr; row = sink->getNextRowFromInPin(0)) {
    // Still empty only while the first row is handled, since its text is added at the end of the
    // loop body.
    if (r.rows.empty()) {
      for (int i = 0; i < row->sz(); ++i) {
        r.names.push_back(row->colName(i).toStdString());
        // The type code is itself a letter, so a table with text, key and float columns gives
        // "UKF".
        r.types += char(row->getMetaType(i).type);
      }
    }
    r.sorts = row->sortInfos();
    std::string line;
    for (int i = 0; i < row->sz(); ++i) line += (i ? "," : "") + cellText(row, i);
    r.rows.push_back(line);
  }
  reader->close();
  // Read after close, so that problems found while closing are included.
  r.errorFlag = reader->errorFlag;
  r.warningFlag = reader->warningFlag;
  r.state = gp->runningState.load();
  return r;
}

// Reads through readTub (attributes as given); names, when given, come on input pin 0.
ReadRun readTub(const QString& attributes, const std::vector<const char*>& pinNames = {}, bool withPin = false) {
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  LogCapture log;
  ReadRun r;
  {
    Table nameRows;
    // A Value keeps only the pointer, so the caller's strings must live until the reading is over.
    for (const char* n : pinNames) nameRows.push_back({Value::t(n)});
    TableSource names(&gp, {"name"}, nameRows);
    ActionReadTub reader(parseElement(QStringLiteral("<readTub ") + attributes + QStringLiteral("/>")), &gp);
    fakes::FakeSink sink(parseElement(QStringLiteral("<FakeSink/>")), &gp);
    fakes::prepare(&names);
    fakes::prepare(&reader);
    fakes::prepare(&sink);
    // Names are used only when withPin is true. An empty list with withPin gives a linked pin
    // without rows, which is a different case from an unlinked pin.
    if (withPin) fakes::link(&names, 0, &reader, 0);
    fakes::link(&reader, 0, &sink, 0);
    r = readRows(&reader, &gp, &sink);
  }
  // Read after the inner block, so that messages from the destructors of the actions are included.
  r.log = log.all();
  return r;
}

int countOf(const QString& text, const QString& part) { return text.count(part); }

// Builds a table of one key column with a row for each number.
Table keys(std::initializer_list<uint32_t> ks) {
  Table t;
  for (uint32_t k : ks) t.push_back({Value::k(k)});
  return t;
}

// ---------------------------------------------------------------------------------------------
// writeTub: the temporary name

TEST(WriteTubFiles, WritesUnderTmpAndRenamesAtTheEnd) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtub"));
  const QString final = dir + QStringLiteral("/t.tub_tarvelin");
  const QString tmp = final + QStringLiteral("_TMP");
  {
    // The inner scope closes the old file before the writer has to replace it.
    QFile old(final);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old output");
  }
  std::vector<std::pair<bool, bool>> seen;  // (final, tmp) after each row
  // The callback looks at the disk after every row that reached the sink, while the writer is
  // still open. This shows the state in the middle of the run, which the finished folder cannot
  // show.
  const WriteRun r = writeTub(QStringLiteral("file='%1'").arg(final), {"k"}, keys({1, 2, 3}), -1,
                              SortInfos::TextAscending,
                              [&](int) { seen.emplace_back(QFile::exists(final), QFile::exists(tmp)); });
  ASSERT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_EQ(r.passed, 3);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_FALSE(s.first) << "the old output goes at the first row";
    EXPECT_TRUE(s.second);
  }
  EXPECT_TRUE(QFile::exists(final));
  EXPECT_FALSE(QFile::exists(tmp));
  // Reading back proves that the renamed file is complete and not merely present.
  const ReadRun back = readTub(QStringLiteral("fileName='%1'").arg(final));
  EXPECT_EQ(back.rows, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(back.types, "K");
}

TEST(WriteTubFiles, AlwaysDeleteWithAnEmptyInput) {
  for (int alwaysDelete : {0, 1}) {
    const QString dir = testsupport::makeTempDir(QStringLiteral("wtubdel"));
    const QString final = dir + QStringLiteral("/t.tub_tarvelin");
    // Leaves a file with one row from an earlier run, which the empty run below either keeps or
    // removes.
    makeTub(final, {"k"}, keys({7}));
    const WriteRun r = writeTub(QStringLiteral("file='%1' alwaysDelete='%2'").arg(final).arg(alwaysDelete), {"k"}, {});
    EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
    // An empty input writes no new file in either case. With 0 the old file stays; with 1 it is
    // gone and nothing takes its place.
    EXPECT_EQ(QFile::exists(final), alwaysDelete == 0) << alwaysDelete;
  }
}

TEST(WriteTubFiles, APlantedLinkAtTheTmpNameIsReplacedWithTheUsualMode) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtublink"));
  const QString final = dir + QStringLiteral("/t.tub_tarvelin");
  const QString victim = dir + QStringLiteral("/victim");
  {
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("keep me");
  }
  // Opening the temporary name without removing the link first would write through it into victim.
  ASSERT_TRUE(QFile::link(victim, final + QStringLiteral("_TMP")));
  // The mask is fixed so that the expected mode does not depend on the environment: 0666 without
  // 022 is 0644. It belongs to the whole process and is put back before a failed ASSERT can leave
  // the test.
  const mode_t mask = ::umask(022);
  const WriteRun r = writeTub(QStringLiteral("file='%1'").arg(final), {"k"}, keys({1, 2}));
  ::umask(mask);
  ASSERT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_EQ(testsupport::readFile(victim), QByteArray("keep me"));
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and report a regular file even if one
  // were left there.
  ASSERT_EQ(::lstat(QFile::encodeName(final).constData(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readTub(QStringLiteral("fileName='%1'").arg(final)).rows.size(), 2u);
}

TEST(WriteTubFiles, ALockedTmpIsTriedDeleteTimeOutPlusOneTimes) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtublock"));
  const QString final = dir + QStringLiteral("/t.tub_tarvelin");
  {
    QFile left(final + QStringLiteral("_TMP"));
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.write("left over");
  }
  // Many more failures than the writer has tries, so no removal succeeds. The count is global and
  // is set back to 0 right after the run, so that later tests are not hit.
  YrimFileInfo::failNextRemovesForTest(100);
  const WriteRun r = writeTub(QStringLiteral("file='%1' deleteTimeOut='2'").arg(final), {"k"}, keys({1}));
  YrimFileInfo::failNextRemovesForTest(0);
  EXPECT_TRUE(r.errorFlag);
  EXPECT_EQ(r.state, GlobalParameters::Error);
  // With deleteTimeOut 2 there are three tries and a wait after each of the first two, hence two
  // lines.
  EXPECT_EQ(countOf(r.log, QStringLiteral("is locked. Waiting...")), 2) << r.log.toStdString();
  EXPECT_TRUE(r.log.contains(QStringLiteral("Cannot delete file '%1_TMP'.").arg(final)));
  EXPECT_FALSE(QFile::exists(final));
}

TEST(WriteTubFiles, TheRenameIsRetriedAtTheEnd) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubren"));
  const QString final = dir + QStringLiteral("/t.tub_tarvelin");
  struct Case {
    int failures;
    bool renamed;
  };
  // One failure is overcome by trying again and leaves no error flag. Five are more than the
  // retries allow, so the run ends with an error and without the final file.
  for (const Case c : {Case{1, true}, Case{5, false}}) {
    failNextTMPRenamesForTest(c.failures);
    const WriteRun r = writeTub(QStringLiteral("file='%1'").arg(final), {"k"}, keys({1}));
    failNextTMPRenamesForTest(0);
    EXPECT_EQ(QFile::exists(final), c.renamed) << c.failures;
    EXPECT_EQ(r.errorFlag, !c.renamed) << r.log.toStdString();
    if (!c.renamed)
      EXPECT_TRUE(r.log.contains(QStringLiteral("\nERROR cannot rename Tarvelin Tub file '%1_TMP' to '%1'").arg(final)));
    // Both cases use the same folder, so either name left behind would spoil the check of the next
    // one.
    QFile::remove(final);
    QFile::remove(final + QStringLiteral("_TMP"));
  }
}

TEST(WriteTubFiles, TheRowFilterWritesMatchingRowsAndPassesEveryRow) {
  struct Case {
    const char* name;
    std::vector<const char*> values;
    std::vector<std::string> written;
  };
  // The second case starts with a row that does not match, so the file must be right even when its
  // first written row is not the first one seen.
  for (const Case& c : {Case{"first_matches", {"a", "b", "a"}, {"a,1", "a,3"}},
                        Case{"first_does_not", {"b", "a", "b", "a"}, {"a,2", "a,4"}}}) {
    const QString dir = testsupport::makeTempDir(QStringLiteral("wtubfilter"));
    Table rows;
    std::vector<std::string> numbers;
    // The strings are all made before a pointer to one is taken in the next loop. Growing the
    // vector moves them, which would leave earlier c_str pointers dangling.
    for (size_t i = 0; i < c.values.size(); ++i) numbers.push_back(std::to_string(i + 1));
    for (size_t i = 0; i < c.values.size(); ++i) rows.push_back({Value::t(c.values[i]), Value::t(numbers[i].c_str())});
    const WriteRun r =
        writeTub(QStringLiteral("file='%1/t.tub' writeAllRows='0' testCol='c' testValue='a'").arg(dir), {"c", "n"}, rows);
    ASSERT_FALSE(r.errorFlag) << c.name << r.log.toStdString();
    // The filter decides only what goes into the file; the sink still gets each row, four in the
    // second case although two are written.
    EXPECT_EQ(r.passed, int(c.values.size())) << c.name;
    EXPECT_EQ(readTub(QStringLiteral("fileName='%1/t.tub'").arg(dir)).rows, c.written) << c.name;
  }
}

TEST(WriteTubFiles, TheIndexFileIsWrittenBesideTheDataWithTheUsualMode) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubidx"));
  const QString index = dir + QStringLiteral("/t.idx");
  // The link points to a file that does not exist. A writer that followed it would create
  // "elsewhere", which is checked further down.
  ASSERT_TRUE(QFile::link(dir + QStringLiteral("/elsewhere"), index));
  const mode_t mask = ::umask(022);
  const WriteRun r = writeTub(QStringLiteral("file='%1/t.tub' idxFile='%2'").arg(dir, index), {"k"}, keys({1, 2}));
  ::umask(mask);
  ASSERT_FALSE(r.errorFlag) << r.log.toStdString();
  struct stat st;
  ASSERT_EQ(::lstat(QFile::encodeName(index).constData(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link at the index name is replaced";
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_GT(st.st_size, 0);
  EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/elsewhere")));
  EXPECT_EQ(readTub(QStringLiteral("fileName='%1/t.tub'").arg(dir)).rows, (std::vector<std::string>{"1", "2"}));
}

TEST(WriteTubFiles, MetadataOnlyRunPassesRowsAndWritesNothing) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubmeta"));
  const QString final = dir + QStringLiteral("/t.tub_tarvelin");
  const WriteRun r = writeTub(QStringLiteral("file='%1'").arg(final), {"k"}, keys({1, 2}), -1, SortInfos::TextAscending,
                              nullptr, true);
  // The table has two rows, but runWriter stops pulling after the first one in a metadata run.
  EXPECT_EQ(r.passed, 1);
  // Looks at the whole folder, so a temporary file left behind would fail too.
  EXPECT_TRUE(QDir(dir).entryList(QDir::Files).isEmpty());
}

// ---------------------------------------------------------------------------------------------
// writeTub: configuration errors

struct ConfigCase {
  const char* name;
  // May close the element itself: when the text holds "</writeTub", runWriter adds just ">" at the
  // end, which completes the closing tag.
  const char* attributes;
  const char* message;
};

class WriteTubConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(WriteTubConfig, FailsWithItsMessage) {
  const ConfigCase& c = GetParam();
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubcfg"));
  // The folder exists only once the test runs, long after the cases were set up, so they carry a
  // placeholder that is filled in here and in the message.
  const QString attributes = QString::fromUtf8(c.attributes).replace(QStringLiteral("{dir}"), dir);
  // The columns k and v exist and zz does not, which is what the missing-column cases build on.
  const WriteRun r = writeTub(attributes, {"k", "v"}, {{Value::k(1), Value::t("x")}});
  EXPECT_TRUE(r.errorFlag) << c.name;
  EXPECT_EQ(r.state, GlobalParameters::Error) << c.name;
  EXPECT_TRUE(r.log.contains(QString::fromUtf8(c.message).replace(QStringLiteral("{dir}"), dir)))
      << c.name << "\n" << r.log.toStdString();
}

// Besides missing settings, the cases name an unknown column once for each use: writing, splitting
// and testing. Naming k twice in the write list gives a collision. A name expression that throws
// must fail with its own message, both without a split and with a split by size.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteTubConfig,
    testing::Values(
        ConfigCase{"no_file", "", "No filename?"},
        ConfigCase{"split_3", "file='{dir}/t.tub' split='3'", "ERROR: writeTub: split mode 3 is not supported"},
        ConfigCase{"write_missing", "file='{dir}/t.tub' writeAllColumns='0'><write><c>zz</c></write></writeTub",
                   "\nERROR writing to Tarvelin Tub File '{dir}/t.tub': cannot find column 'zz' to write\n"},
        ConfigCase{"split_missing", "file='{dir}/t.tub' split='2' splitVar='zz'",
                   "\nERROR writing to Tarvelin Tub file '{dir}/t.tub': cannot find column 'zz' for split\n"},
        ConfigCase{"test_missing", "file='{dir}/t.tub' writeAllRows='0' testCol='zz'",
                   "\nERROR writing to Tarvelin Tub File '{dir}/t.tub': cannot find column 'zz' to test\n"},
        ConfigCase{"collision", "file='{dir}/t.tub' writeAllColumns='0'><write><c>k</c><c>k</c></write></writeTub",
                   "Column name collision"},
        // A name expression that throws names no file.
        ConfigCase{"name_throws", "file='&gt;throw new Error(&quot;no name&quot;)'", "Cannot open file '\nError: no name"},
        ConfigCase{"name_throws_by_size", "file='&gt;throw new Error(&quot;no name&quot;)' split='1'",
                   "Cannot open file '\nError: no name"}),
    [](const testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// writeTub: columns and the files' sort information

TEST(WriteTubColumns, ASkipNameThatIsNoColumnWarnsOnceAndWritesEveryColumn) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubskip"));
  const QString final = dir + QStringLiteral("/t.tub");
  const WriteRun r = writeTub(QStringLiteral("file='%1' writeAllColumns='2'><skip><c>x</c></skip></writeTub").arg(final),
                              {"a", "b"}, {{Value::t("1"), Value::t("2")}, {Value::t("3"), Value::t("4")}});
  EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_TRUE(r.warningFlag);
  // Two rows are written but the warning comes once, so it belongs to the set-up and not to each
  // row.
  EXPECT_EQ(countOf(r.log, QStringLiteral("WARNING writing to Tarvelin Tub file: The column to skip 'x' is missing.\n")), 1);
  const ReadRun back = readTub(QStringLiteral("fileName='%1'").arg(final));
  EXPECT_EQ(back.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back.rows, (std::vector<std::string>{"1,2", "3,4"}));
}

struct SortCase {
  const char* name;
  const char* attributes;
  // Index of the sorted column in the input, where 1 is column b.
  int sortedOn;
  std::vector<std::string> names;
  // Here the index counts in the written file, not in the input.
  QVector<SortInfos> sorts;
};

class WriteTubSorts : public testing::TestWithParam<SortCase> {};

TEST_P(WriteTubSorts, FileKeepsTheKeysOfWrittenColumns) {
  const SortCase& c = GetParam();
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubsort"));
  const QString final = dir + QStringLiteral("/t.tub");
  const WriteRun r = writeTub(QStringLiteral("file='%1' ").arg(final) + QString::fromUtf8(c.attributes), {"a", "b", "c"},
                              {{Value::t("1"), Value::t("2"), Value::t("3")}}, c.sortedOn);
  ASSERT_FALSE(r.errorFlag) << c.name << r.log.toStdString();
  // The sort information is checked through a reader, so it must have been stored in the file
  // itself.
  const ReadRun back = readTub(QStringLiteral("fileName='%1'").arg(final));
  EXPECT_EQ(back.names, c.names) << c.name;
  EXPECT_EQ(back.sorts, c.sorts) << c.name;
}

// In "moved" the file holds c and then b, so the key on b must be found by its place in the
// written columns, which is 1. When b is left out, by not being listed or by being skipped, the
// key goes with it and the file declares no sort.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteTubSorts,
    testing::Values(
        SortCase{"all_columns", "", 1, {"a", "b", "c"}, {SortInfos(1, SortInfos::TextAscending)}},
        SortCase{"moved", "writeAllColumns='0'><write><c>c</c><c>b</c></write></writeTub", 1, {"c", "b"},
                 {SortInfos(1, SortInfos::TextAscending)}},
        SortCase{"not_written", "writeAllColumns='0'><write><c>a</c><c>c</c></write></writeTub", 1, {"a", "c"}, {}},
        SortCase{"skipped", "writeAllColumns='2'><skip><c>b</c></skip></writeTub", 1, {"a", "c"}, {}}),
    [](const testing::TestParamInfo<SortCase>& i) { return std::string(i.param.name); });

TEST(WriteTubColumns, DuplicateNamesKeepTheirOwnValuesWhenCollisionsOnlyWarn) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubdup"));
  // Two routes to the same demand: a skip list that matches nothing and a split on another column.
  // In both, two columns are called a, and looking a column up by its name would write "first"
  // twice.
  for (const char* attributes : {"checkNameCollision='0' writeAllColumns='2'><skip><c>x</c></skip></writeTub",
                                 "checkNameCollision='0' split='2' splitVar='s'"}) {
    const QString file = dir + QStringLiteral("/t.tub");
    const WriteRun r = writeTub(QStringLiteral("file='%1' ").arg(file) + QString::fromUtf8(attributes), {"s", "a", "a"},
                                {{Value::t("1"), Value::t("first"), Value::t("second")}}, 0);
    EXPECT_FALSE(r.errorFlag) << attributes << r.log.toStdString();
    EXPECT_TRUE(r.log.contains(QStringLiteral("Column name collision"))) << attributes;
    // The split run puts the value into the name, so s = 1 turns t.tub into t1.tub; the other run
    // writes t.tub itself.
    const QString written = QFile::exists(file) ? file : dir + QStringLiteral("/t1.tub");
    EXPECT_EQ(readTub(QStringLiteral("fileName='%1'").arg(written)).rows, (std::vector<std::string>{"1,first,second"}))
        << attributes;
    // Otherwise a file of the first round could be taken for the output of the second.
    QFile::remove(written);
  }
}

// ---------------------------------------------------------------------------------------------
// writeTub: splits

QStringList filesIn(const QString& dir) { return QDir(dir).entryList(QDir::Files, QDir::Name); }

TEST(WriteTubSplit, SortedSplitWritesOneFilePerValueWithoutTheSplitKey) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubsplit"));
  // The input is declared sorted on k, so equal values lie together and a change of value ends a
  // file.
  const WriteRun r = writeTub(QStringLiteral("file='%1/t.tub' split='2' splitVar='k'").arg(dir), {"k", "v"},
                              {{Value::t("x"), Value::t("1")}, {Value::t("x"), Value::t("2")}, {Value::t("y"), Value::t("3")}}, 0);
  ASSERT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_FALSE(r.warningFlag);
  EXPECT_EQ(filesIn(dir), (QStringList{QStringLiteral("tx.tub"), QStringLiteral("ty.tub")}));
  const ReadRun x = readTub(QStringLiteral("fileName='%1/tx.tub'").arg(dir));
  // The split column is still written; only the sort key on it is missing from the file, as the
  // next check shows.
  EXPECT_EQ(x.rows, (std::vector<std::string>{"x,1", "x,2"}));
  EXPECT_TRUE(x.sorts.isEmpty());
}

TEST(WriteTubSplit, ADeclaredSortedValueThatComesBackFailsAndKeepsTheFilesWritten) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubback"));
  // Column 0 is declared sorted, but x returns after y. Going on would mean opening tx.tub a
  // second time and replacing what it holds.
  const WriteRun r = writeTub(QStringLiteral("file='%1/t.tub' split='2' splitVar='k'").arg(dir), {"k"},
                              {{Value::t("x")}, {Value::t("y")}, {Value::t("x")}}, 0);
  EXPECT_TRUE(r.errorFlag);
  EXPECT_TRUE(r.log.contains(
      QStringLiteral("\nERROR writing to Tarvelin Tub file '%1/t.tub': the split value 'x' comes back after another value\n").arg(dir)))
      << r.log.toStdString();
  // The error comes at the third row. The files of both values seen so far carry their final
  // names, and no temporary name is left over.
  EXPECT_EQ(filesIn(dir), (QStringList{QStringLiteral("tx.tub"), QStringLiteral("ty.tub")}));
  // Only the first x is in the file; the row that came back was not added.
  EXPECT_EQ(readTub(QStringLiteral("fileName='%1/tx.tub'").arg(dir)).rows, (std::vector<std::string>{"x"}));
}

TEST(WriteTubSplit, AFoldedSortKeepsOneWriterPerValueWithoutTheWarning) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubfold"));
  // Under the folded sort a, A, a are neighbours and count as sorted, yet they are different split
  // values. The second a must therefore go back to the file of the first one and not fail as a
  // value that comes back.
  const WriteRun r = writeTub(QStringLiteral("file='%1/t.tub' split='2' splitVar='k'").arg(dir), {"k"},
                              {{Value::t("a")}, {Value::t("A")}, {Value::t("a")}, {Value::t("b")}}, 0,
                              SortInfos::FoldedAscending);
  ASSERT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_FALSE(r.warningFlag) << r.log.toStdString();
  // The names tA.tub and ta.tub differ only in case, so this needs a file system that keeps them
  // apart.
  EXPECT_EQ(filesIn(dir), (QStringList{QStringLiteral("tA.tub"), QStringLiteral("ta.tub"), QStringLiteral("tb.tub")}));
  const ReadRun a = readTub(QStringLiteral("fileName='%1/ta.tub'").arg(dir));
  EXPECT_EQ(a.rows, (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(a.sorts.isEmpty());
}

TEST(WriteTubSplit, UnsortedSplitWarnsAndSkipsMissingValues) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubuns"));
  // No sort is declared, so the writer warns but still gathers each value: key 3 comes first and
  // last, and both rows must land in one file.
  const WriteRun r = writeTub(QStringLiteral("file='%1/t.tub' split='2' splitVar='k'").arg(dir), {"k"},
                              {{Value::k(3)}, {Value::k(12)}, {Value::k(0xFFFFFFFEu)}, {Value::k(3)}});
  ASSERT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_TRUE(r.warningFlag);
  EXPECT_TRUE(r.log.contains(QStringLiteral("The table to split is not sorted on the split variable")));
  // Keys are padded to five digits in the name, 3 to 00003 and 12 to 00012. The third row leaves
  // no file and raises no error.
  EXPECT_EQ(filesIn(dir), (QStringList{QStringLiteral("t00003.tub"), QStringLiteral("t00012.tub")}));
  EXPECT_EQ(readTub(QStringLiteral("fileName='%1/t00003.tub'").arg(dir)).rows, (std::vector<std::string>{"3", "3"}));
}

TEST(WriteTubSplit, AValueThatWouldLeaveTheFolderFailsLikeAnUnopenableFile) {
  // The check must hold for both ways of naming: the value added to a fixed name, and an
  // expression that places SplitVal itself.
  for (const char* advanced : {"0", "1"}) {
    const QString dir = testsupport::makeTempDir(QStringLiteral("wtubesc"));
    const QString attributes = QString::fromUtf8(advanced) == QLatin1String("1")
                                   ? QStringLiteral("file=\"&gt;'%1/t'+SplitVal+'.tub'\" split='2' splitVar='k' advancedNaming='1'")
                                   : QStringLiteral("file='%1/t.tub' split='2' splitVar='k'");
    const WriteRun r = writeTub(attributes.arg(dir), {"k"}, {{Value::t("../x")}});
    EXPECT_TRUE(r.errorFlag) << advanced;
    EXPECT_TRUE(r.log.contains(QStringLiteral("Cannot open file '"))) << r.log.toStdString();
    // The refusal comes before anything is created, so not even a temporary file is left.
    EXPECT_TRUE(filesIn(dir).isEmpty()) << advanced;
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/../x.tub")));
  }
}

TEST(WriteTubSplit, SizeSplitStartsTheNextFileAfterTheLimit) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wtubsize"));
  // About 6 MB of text in total, 6000 rows of 1000 letters, well over the segment size given
  // below.
  Table rows;
  std::vector<std::string> texts;
  texts.reserve(6000);
  for (int i = 0; i < 6000; ++i) {
    std::string t(1000, 'a');
    // The text depends only on i and j, so each run writes the same data. Since 104729 % 26 is 1,
    // the letters step through the alphabet, and since 7919 % 26 is 15, row 0 starts at a and row
    // 1 at p.
    for (int j = 0; j < 1000; ++j) t[j] = char('a' + (i * 7919 + j * 104729) % 26);
    texts.push_back(t);
  }
  // Done in a loop of its own, once texts no longer changes, because the rows keep pointers into
  // its strings.
  for (const std::string& t : texts) rows.push_back({Value::t(t.c_str())});
  const WriteRun r =
      writeTub(QStringLiteral("file='%1/t.tub' split='1' segmentSize='1' algoC='1'").arg(dir), {"v"}, rows);
  ASSERT_FALSE(r.errorFlag) << r.log.toStdString();
  const QStringList files = filesIn(dir);
  // Only a lower bound, as the number of files depends on how well the data packs.
  ASSERT_GE(files.size(), 2) << files.join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(files[0], QStringLiteral("t000.tub"));
  EXPECT_EQ(files[1], QStringLiteral("t001.tub"));
  // The pattern must take the numbered files in order; the comparison below then finds each row
  // once and in its old place, also across the border between two files.
  const ReadRun back = readTub(QStringLiteral("fileName='%1/t*.tub'").arg(dir));
  ASSERT_EQ(back.rows.size(), texts.size()) << back.log.toStdString();
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(back.rows[i], texts[i]) << i;
}

TEST(WriteTubSave, OldChildrenAreSavedAsAWriteList) {
  GlobalParameters gp;
  struct Case {
    const char* element;
    const char* expected;
  };
  // The bare c children of the second case come back inside a write list. A version stamp appears
  // only in the third case, the one that sets idpin.
  for (const Case c : {Case{"<writeTub file='o.tub'/>", "<writeTub idx='5' file='o.tub'/>\n"},
                       Case{"<writeTub idx='5' file='o.tub' writeAllColumns='0'><c>a</c><c>b</c></writeTub>",
                            "<writeTub idx='5' writeAllColumns='0' file='o.tub'>\n <write><c>a</c><c>b</c></write>\n</writeTub>\n"},
                       Case{"<writeTub idx='5' file='o.tub' idpin='0' split='2' splitVar='k'><skip><c>x</c></skip></writeTub>",
                            "<writeTub idx='5' v='4.2' split='2' splitVar='k' idpin='0' file='o.tub'>\n <skip><c>x</c></skip>\n</writeTub>\n"}}) {
    QString element = QString::fromUtf8(c.element);
    // The first case has no idx, so one is added here to make the saved text predictable.
    if (!element.contains(QLatin1String("idx="))) element.replace(QStringLiteral("<writeTub "), QStringLiteral("<writeTub idx='5' "));
    ActionWriteTub a(parseElement(element), nullptr);
    QString out;
    a.save(out, QString());
    EXPECT_EQ(out.toStdString(), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// readTub: rows

struct NRowsCase {
  const char* nRows;
  size_t rows;
};

class ReadTubNRows : public testing::TestWithParam<NRowsCase> {};

TEST_P(ReadTubNRows, LimitsTheRowsEmitted) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubn"));
  const QString file = dir + QStringLiteral("/t.tub");
  makeTub(file, {"k"}, keys({1, 2, 3}));
  // The attribute stands in double quotes because one of the values, the expression, contains
  // single quotes.
  const ReadRun r = readTub(QStringLiteral("fileName='%1' nRows=\"%2\"").arg(file, QString::fromUtf8(GetParam().nRows)));
  EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_EQ(r.rows.size(), GetParam().rows) << GetParam().nRows;
}

// Zero, a negative number and a text that is no number all mean no limit, so the three rows come
// through. A limit above the number of rows changes nothing, and an expression is evaluated first:
// >'2' gives two rows.
INSTANTIATE_TEST_SUITE_P(Cases, ReadTubNRows,
                         testing::Values(NRowsCase{"1", 1}, NRowsCase{"2", 2}, NRowsCase{"0", 3}, NRowsCase{"-5", 3},
                                         NRowsCase{"abc", 3}, NRowsCase{"&gt;'2'", 2}, NRowsCase{"10", 3}));

// ---------------------------------------------------------------------------------------------
// readTub: series

struct SeriesCase {
  const char* name;
  const char* attributes;
  // Columns of s2.tub, the middle file; the files before and after it are the same in every case.
  std::vector<const char*> secondNames;
  Table secondRows;
  const char* message;  // empty: no error
  // On an error these are the rows of the first file only, since reading stops at s2.tub.
  std::vector<std::string> rows;
};

class ReadTubSeries : public testing::TestWithParam<SeriesCase> {};

TEST_P(ReadTubSeries, LaterFilesAgreeWithTheFirst) {
  const SeriesCase& c = GetParam();
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubser"));
  // The first file sets the names, order and types that later ones are measured against.
  makeTub(dir + QStringLiteral("/s1.tub"), {"a", "b", "c"}, {{Value::t("1"), Value::k(2), Value::f(3)}});
  makeTub(dir + QStringLiteral("/s2.tub"), c.secondNames, c.secondRows);
  // The third file matches the first again, so its row shows that reading went on past s2.tub.
  makeTub(dir + QStringLiteral("/s3.tub"), {"a", "b", "c"}, {{Value::t("7"), Value::k(8), Value::f(9)}});
  const ReadRun r = readTub(QStringLiteral("fileName='%1/s*.tub' ").arg(dir) + QString::fromUtf8(c.attributes));
  const QString message = QString::fromUtf8(c.message).replace(QStringLiteral("{dir}"), dir);
  if (message.isEmpty()) {
    EXPECT_FALSE(r.errorFlag) << c.name << r.log.toStdString();
  } else {
    EXPECT_TRUE(r.errorFlag) << c.name;
    EXPECT_EQ(r.state, GlobalParameters::Error) << c.name;
    EXPECT_TRUE(r.log.contains(message)) << c.name << "\n" << r.log.toStdString();
  }
  EXPECT_EQ(r.rows, c.rows) << c.name;
  if (!r.rows.empty()) {
    // The output keeps the layout of the first file, even when s2.tub has its columns in another
    // order or more of them.
    EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b", "c"})) << c.name;
    EXPECT_EQ(r.types, "UKF") << c.name;
  }
}

const char* kHead = "An error occurred while initializing the 'ReadTub' Action \n";

// Without allowMoreColumns files are matched by position: the number of columns, their names and
// their types must agree. With it they are matched by name, so a missing b becomes null, an extra
// z is dropped and another order is put right; a different type is still an error. Columns in the
// message count from 0: for c, a, b against a, b, c it names column 2, 'c' against 'b', though the
// first two differ as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTubSeries,
    testing::Values(
        SeriesCase{"same", "", {"a", "b", "c"}, {{Value::t("4"), Value::k(5), Value::f(6)}}, "", {"1,2,3", "4,5,6", "7,8,9"}},
        SeriesCase{"fewer_columns", "", {"a", "c"}, {{Value::t("4"), Value::f(6)}},
                   "Error: The HD cache file '{dir}/s2.tub' does not have the right number of columns (2!=3)", {"1,2,3"}},
        SeriesCase{"fewer_by_name", "allowMoreColumns='1'", {"a", "c"}, {{Value::t("4"), Value::f(6)}}, "",
                   {"1,2,3", "4,<null>,6", "7,8,9"}},
        SeriesCase{"more_by_name", "allowMoreColumns='1'", {"z", "c", "b", "a"},
                   {{Value::t("0"), Value::f(6), Value::k(5), Value::t("4")}}, "", {"1,2,3", "4,5,6", "7,8,9"}},
        SeriesCase{"order", "", {"c", "a", "b"}, {{Value::f(6), Value::t("4"), Value::k(5)}},
                   "The name of the column 2 do not match in first file and file '{dir}/s2.tub' ('c'!='b'", {"1,2,3"}},
        SeriesCase{"order_by_name", "allowMoreColumns='1'", {"c", "a", "b"}, {{Value::f(6), Value::t("4"), Value::k(5)}}, "",
                   {"1,2,3", "4,5,6", "7,8,9"}},
        SeriesCase{"type", "", {"a", "b", "c"}, {{Value::t("4"), Value::t("5"), Value::f(6)}},
                   "The Meta-type of the column 'b' do not match in first file and file '{dir}/s2.tub' (type: U!=K)", {"1,2,3"}},
        SeriesCase{"type_by_name", "allowMoreColumns='1'", {"a", "b", "c"}, {{Value::t("4"), Value::t("5"), Value::f(6)}},
                   "The Meta-type of the column 'b' do not match in first file and file '{dir}/s2.tub' (type: U!=K)", {"1,2,3"}}),
    [](const testing::TestParamInfo<SeriesCase>& i) { return std::string(i.param.name); });

TEST(ReadTubSeriesFiles, EmptyFilesArePassedOver) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubempty"));
  makeTub(dir + QStringLiteral("/s1.tub"), {"a"}, {});
  makeTub(dir + QStringLiteral("/s2.tub"), {"a"}, {{Value::t("x")}});
  makeTub(dir + QStringLiteral("/s3.tub"), {"a"}, {});
  makeTub(dir + QStringLiteral("/s4.tub"), {"a"}, {{Value::t("y")}});
  // An empty input writes no file: make the empty ones by hand as a writer leaves them.
  for (const char* n : {"/s1.tub", "/s3.tub"}) {
    GlobalParameters gp;
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(dir + QString::fromUtf8(n), &gp, 1, 0, QString()));
    // False means success here, as with init and close of the actions.
    ASSERT_FALSE(w.closeHD(GlobalParameters::Complete));
  }
  const ReadRun r = readTub(QStringLiteral("fileName='%1/s*.tub'").arg(dir));
  EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_EQ(r.rows, (std::vector<std::string>{"x", "y"}));
  // An empty file before the first row is passed over silently, while s3.tub, which comes after
  // rows were read, is named in a warning.
  EXPECT_FALSE(r.log.contains(QStringLiteral("s1.tub"))) << r.log.toStdString();
  EXPECT_TRUE(r.log.contains(QStringLiteral("Warning: cannot open HD cache file '%1/s3.tub' for read\n").arg(dir)))
      << r.log.toStdString();
  EXPECT_TRUE(r.warningFlag);
}

TEST(ReadTubSeriesFiles, OnlyASinglePlainFileKeepsItsSortInformation) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubsorts"));
  // Both files are sorted on column 0 and say so, which makes the difference below a matter of how
  // they are read.
  makeTub(dir + QStringLiteral("/s1.tub"), {"a"}, {{Value::t("x")}}, 0);
  makeTub(dir + QStringLiteral("/s2.tub"), {"a"}, {{Value::t("y")}}, 0);
  const QVector<SortInfos> sorted{SortInfos(0, SortInfos::TextAscending)};
  EXPECT_EQ(readTub(QStringLiteral("fileName='%1/s1.tub'").arg(dir)).sorts, sorted);
  // What counts is the number of files found, not whether the name is a pattern.
  EXPECT_TRUE(readTub(QStringLiteral("fileName='%1/s1*.tub'").arg(dir)).sorts == sorted) << "a pattern of one file";
  // Two sorted files read one after the other need not be sorted as a whole, so the information
  // has to go.
  EXPECT_TRUE(readTub(QStringLiteral("fileName='%1/s*.tub'").arg(dir)).sorts.isEmpty());
  const std::string one = (dir + QStringLiteral("/s1.tub")).toStdString();
  const ReadRun pin = readTub(QStringLiteral("fileNameFromPin='1'"), {one.c_str()}, true);
  EXPECT_EQ(pin.rows.size(), 1u);
  // A name from the pin loses the sort information even when it is the only one.
  EXPECT_TRUE(pin.sorts.isEmpty());
}

TEST(ReadTubSeriesFiles, NamesFromThePinAllAtOnceOrOneByOne) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubpin"));
  makeTub(dir + QStringLiteral("/p1.tub"), {"a"}, {{Value::t("x")}});
  makeTub(dir + QStringLiteral("/p2.tub"), {"a"}, {{Value::t("y")}, {Value::t("z")}});
  const std::string p1 = (dir + QStringLiteral("/p1.tub")).toStdString();
  const std::string p2 = (dir + QStringLiteral("/p2.tub")).toStdString();
  for (const char* accurate : {"1", "0"}) {
    // The names arrive as p2 and then p1, and the rows must follow that order and not the
    // alphabet. Both settings of the progress bar have to give the same rows.
    const ReadRun r = readTub(QStringLiteral("fileNameFromPin='1' accurateProgressBar='%1'").arg(QString::fromUtf8(accurate)),
                              {p2.c_str(), p1.c_str()}, true);
    EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
    EXPECT_EQ(r.rows, (std::vector<std::string>{"y", "z", "x"})) << accurate;
  }
}

// ---------------------------------------------------------------------------------------------
// readTub: missing and damaged files

TEST(ReadTubMissing, APinWithoutRows) {
  struct Case {
    const char* abort;
    const char* message;
    bool error;
  };
  for (const Case c : {Case{"1", "ERROR: Cannot read the name of the Tarvelin Tub file on input pin??", true},
                       Case{"0", "Warning: Cannot read the name of the Tarvelin Tub file on input pin??", false}}) {
    // The pin is linked but its table is empty, so the very first request for a name finds
    // nothing.
    const ReadRun r = readTub(QStringLiteral("fileNameFromPin='1' abortIfMissing='%1'").arg(QString::fromUtf8(c.abort)), {}, true);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.errorFlag, c.error);
    // Exactly one of the two flags is set: abortIfMissing decides between an error and a warning.
    EXPECT_EQ(r.warningFlag, !c.error);
    EXPECT_TRUE(r.log.contains(QString::fromUtf8(c.message))) << r.log.toStdString();
  }
}

TEST(ReadTubMissing, AMissingFileIsTriedTimeOutMoreTimes) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubmiss"));
  const QString missing = dir + QStringLiteral("/none.tub");
  const ReadRun r = readTub(QStringLiteral("fileName='%1' timeOut='2'").arg(missing));
  EXPECT_TRUE(r.errorFlag);
  // With timeOut 2 the note about another attempt comes twice, so the file is tried three times
  // before the error.
  EXPECT_EQ(countOf(r.log, QStringLiteral("Warning: cannot read file '%1': Attempting again...").arg(missing)), 2);
  EXPECT_TRUE(r.log.contains(QStringLiteral("Error: The HD cache file '%1' does not exists").arg(missing)));
}

TEST(ReadTubMissing, WithoutAbortIfMissingTheNextFileIsRead) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubmiss2"));
  makeTub(dir + QStringLiteral("/b.tub"), {"a"}, {{Value::t("x")}});
  // This file is never made; its name comes first, so that reading has to get past it to reach the
  // good one.
  const std::string a = (dir + QStringLiteral("/a.tub")).toStdString();
  const std::string b = (dir + QStringLiteral("/b.tub")).toStdString();
  const ReadRun r = readTub(QStringLiteral("fileNameFromPin='1' abortIfMissing='0'"), {a.c_str(), b.c_str()}, true);
  EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_TRUE(r.warningFlag);
  EXPECT_TRUE(r.log.contains(QStringLiteral("Warning: The HD cache file '%1' does not exists").arg(QString::fromStdString(a))));
  EXPECT_EQ(r.rows, (std::vector<std::string>{"x"}));
}

struct DamageCase {
  const char* name;
  bool flip;  // else the tail is cut
  const char* attributes;
  bool error;
};

class ReadTubDamaged : public testing::TestWithParam<DamageCase> {};

TEST_P(ReadTubDamaged, StopsTheRunOrWarns) {
  const DamageCase& c = GetParam();
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubdmg"));
  const QString file = dir + QStringLiteral("/d.tub");
  Table rows;
  std::vector<std::string> texts;
  // Several blocks of 1 MiB, so that the damage falls inside the file and not in its first block.
  for (int i = 0; i < 40000; ++i) texts.push_back("row" + std::to_string(i * 7919 % 100003) + std::string(100, char('a' + i % 26)));
  // The pointers are taken after texts is complete; adding more strings later could move them.
  for (const std::string& t : texts) rows.push_back({Value::t(t.c_str())});
  {
    GlobalParameters gp;
    gp.runningState = GlobalParameters::Running;
    // Has to be set before the writer exists; the default parameters of the writeTub helper offer
    // no way to do it, so the chain is built by hand.
    gp.minBufferSizeHDCache = 1;
    TableSource source(&gp, {"v"}, rows);
    ActionWriteTub writer(parseElement(QStringLiteral("<writeTub file='%1'/>").arg(file)), &gp);
    fakes::FakeSink sink(parseElement(QStringLiteral("<FakeSink/>")), &gp);
    fakes::chain({&source, &writer, &sink});
    ASSERT_FALSE(writer.init());
    while (sink.getNextRowFromInPin(0) != nullptr) {
    }
    ASSERT_FALSE(writer.errorFlag);
  }
  // The block above has ended the writer, so the file is complete and has its final name.
  QByteArray bytes = testsupport::readFile(file);
  // Guards the arithmetic below: half and two thirds of the size must lie well inside the data.
  ASSERT_GT(bytes.size(), 1000);
  if (c.flip)
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5A);
  else
    bytes.truncate(bytes.size() * 2 / 3);
  {
    QFile f(file);
    // Truncate matters for the cut case, where the new content is shorter than the old file.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  const ReadRun r = readTub(QStringLiteral("fileName='%1' ").arg(file) + QString::fromUtf8(c.attributes));
  EXPECT_EQ(r.errorFlag, c.error) << c.name << r.log.toStdString();
  EXPECT_EQ(r.state == GlobalParameters::Error, c.error) << c.name;
  // Damage that is tolerated must still be told: no error, but a warning.
  if (!c.error) EXPECT_TRUE(r.warningFlag) << c.name;
  // Holds for every case, since a damaged block or a missing tail always costs rows.
  EXPECT_LT(r.rows.size(), texts.size()) << c.name;
  // After a cut the rows read are the beginning of the table, so they match by index. After a
  // flipped byte with skipping, rows are missing in the middle and the index no longer fits.
  for (size_t i = 0; i < r.rows.size() && c.flip == false; ++i) ASSERT_EQ(r.rows[i], texts[i]) << c.name << i;
}

// Each kind of damage has its own option to go on: skipCorruptedBlocks for a flipped byte,
// readIncompleteFile for a missing tail. Reading ahead with nBlockForward must not change the
// outcome of either.
INSTANTIATE_TEST_SUITE_P(Cases, ReadTubDamaged,
                         testing::Values(DamageCase{"flipped", true, "", true},
                                         DamageCase{"flipped_read_ahead", true, "nBlockForward='4'", true},
                                         DamageCase{"flipped_skipped", true, "skipCorruptedBlocks='1'", false},
                                         DamageCase{"cut", false, "", true},
                                         DamageCase{"cut_read_ahead", false, "nBlockForward='4'", true},
                                         DamageCase{"cut_read", false, "readIncompleteFile='1'", false}),
                         [](const testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// readTub: copies, completion, saving

TEST(ReadTubCopies, EachCopyReadsEveryRow) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("rtubclone"));
  const QString file = dir + QStringLiteral("/t.tub");
  makeTub(file, {"k"}, keys({1, 2, 3}));
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  ActionReadTub reader(parseElement(QStringLiteral("<readTub idx='3' fileName='%1'/>").arg(file)), &gp);
  // Cloned before anything is prepared, linked or initialised, so the copy gets its own pins and
  // its own sink below.
  std::unique_ptr<ActionItem> copy(reader.clone(&gp));
  ASSERT_NE(copy, nullptr);
  fakes::FakeSink sinkA(parseElement(QStringLiteral("<FakeSink/>")), &gp);
  fakes::FakeSink sinkB(parseElement(QStringLiteral("<FakeSink/>")), &gp);
  for (ActionItem* a : std::vector<ActionItem*>{&reader, copy.get(), &sinkA, &sinkB}) fakes::prepare(a);
  fakes::link(&reader, 0, &sinkA, 0);
  fakes::link(copy.get(), 0, &sinkB, 0);
  const ReadRun a = readRows(&reader, &gp, &sinkA);
  // Runs after the first reader has reached its end, so a reading position shared between the two
  // would give no rows here.
  const ReadRun b = readRows(static_cast<ActionReadTub*>(copy.get()), &gp, &sinkB);
  EXPECT_EQ(a.rows, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(b.rows, a.rows);
  // Nothing read yet counts as 0 done, and not as an unknown completion.
  EXPECT_EQ(a.completionBeforeFirstStep, 0.0f);
}

TEST(ReadTubSave, WritesOnlyWhatDiffersAndStampsTheVersion) {
  struct Case {
    const char* attributes;
    const char* expected;
  };
  // The version depends on what is used: idpin gives 4.2, nRows gives 2.46, and the other
  // attributes give none. The order of saving is fixed, so fileName comes last although the input
  // names it first.
  for (const Case c : {Case{"fileName='t.tub'", "<readTub idx='4' fileName='t.tub'/>\n"},
                       Case{"fileName='t.tub' idpin='0'", "<readTub idx='4' v='4.2' idpin='0' fileName='t.tub'/>\n"},
                       Case{"fileName='t.tub' nRows='10'", "<readTub idx='4' v='2.46' nRows='10' fileName='t.tub'/>\n"},
                       Case{"fileName='t.tub' fileNameFromPin='1' accurateProgressBar='0' abortIfMissing='0' timeOut='3'",
                            "<readTub idx='4' fileNameFromPin='1' accurateProgressBar='0' abortIfMissing='0' timeOut='3' "
                            "fileName='t.tub'/>\n"}}) {
    // The idx is given, so the whole saved text can be compared, and null parameters are enough to
    // load and save.
    ActionReadTub a(parseElement(QStringLiteral("<readTub idx='4' ") + QString::fromUtf8(c.attributes) + QStringLiteral("/>")),
                    nullptr);
    QString out;
    a.save(out, QString());
    EXPECT_EQ(out.toStdString(), c.expected);
  }
}

}  // namespace
