/*
 * Runs the ListFiles2 action on a temporary folder tree and on an S3 test server, and compares the
 * rows it emits with fixed lists or with an order read from the file system at run time. Tree
 * builds the folder, xmlFor writes the action's XML element, and listWith links the action to a
 * fake sink, pulls the rows out and copies them into a Result. names then shortens the rows to
 * strings that are easy to compare. The GlobalParameters object carries the run state, so a test
 * that needs its own settings there passes it to listWith, while listLocal makes a fresh one.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "actions/io/ActionListFiles2.h"
#include "engine/model/OneRow.h"
#include "fileaccess/YrimFileInfo.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"
#include "tests/common/S3DriveTest.h"

using fakes::parseElement;

namespace {

// Sets the access and modification times of path (seconds since 1970).
void setTimes(const QString& path, long long seconds) {
  // utimensat takes the access time first and the modification time second.
  struct timespec t[2];
  t[0].tv_sec = seconds;
  t[0].tv_nsec = 0;
  t[1] = t[0];
  // A failed ASSERT returns from this helper alone; the calling test goes on. AT_SYMLINK_NOFOLLOW
  // would set the times of a link itself and not those of its target.
  ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, AT_SYMLINK_NOFOLLOW), 0) << path.toStdString();
}

// The temporary tree:
//   a.txt (3 bytes, 2021), B.txt (10 bytes, 2022), c.csv (7 bytes, 2020), ro.txt (1 byte, 2019,
//   no write bit), .hid (2 bytes, 2018), sub/ (s1.txt, deeper/ (d.txt)), loop -> the top folder.
struct Tree {
  // Initialised before the constructor body runs, so file() can already use it there.
  QString dir = testsupport::makeTempDir(QStringLiteral("tree"));

  Tree() {
    // Sizes and times differ among the five top-level files, so each sort has one right answer: 1,
    // 2, 3, 7, 10 bytes for ro.txt, .hid, a.txt, c.csv, B.txt, and 2018 to 2022 for .hid, ro.txt,
    // c.csv, a.txt, B.txt. Changing one value changes the expected lists below.
    file("a.txt", "abc", 1609459200);
    file("B.txt", "0123456789", 1640995200);
    file("c.csv", "1234567", 1577836800);
    file("ro.txt", "x", 1546300800);
    file(".hid", "hh", 1514764800);
    file("sub/s1.txt", "s", 1514764800);
    file("sub/deeper/d.txt", "d", 1514764800);
    // Comes after the file is written, since an ordinary user could not open it for writing with
    // mode 0444.
    EXPECT_EQ(::chmod(QFile::encodeName(dir + QStringLiteral("/ro.txt")).constData(), 0444), 0);
    // The link makes the folder contain itself, so a recursion that followed links would go on
    // through loop/loop/ and so on.
    EXPECT_EQ(::symlink(QFile::encodeName(dir).constData(), QFile::encodeName(dir + QStringLiteral("/loop")).constData()), 0);
  }
  // Relies on writeFile to make missing parent folders, as nothing here creates sub or sub/deeper.
  void file(const char* name, const QByteArray& bytes, long long time) {
    const QString p = dir + QLatin1Char('/') + QLatin1String(name);
    ASSERT_TRUE(testsupport::writeFile(p, bytes));
    // Must follow the write, which would otherwise set the modification time to now.
    setTimes(p, time);
  }
  // The names of a folder in the order of its listing.
  QStringList listingOrder(const QString& folder) {
    // The order of entries in a folder depends on the file system, so expectations that need it
    // are taken from here and not written down as constants.
    YrimFileInfo info(nullptr, folder);
    ArrayFileInfo a = info.sortedDirectory(false);
    QStringList names;
    for (int i = 0; i < a.count; ++i) names << a.items[i]->name.toString();
    a.clear();
    return names;
  }
};

// Holds copies, not pointers into rows, so it stays valid after the action, the sink and the
// GlobalParameters are gone. columns has "name:type" entries taken from the first row and stays
// empty when no row arrives.
struct Result {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  bool warning = false;
  bool error = false;
  GlobalParameters::RunningState state = GlobalParameters::Running;
};

Result listWith(const QString& xml, GlobalParameters* gp) {
  // Reset on each call, so that a state left by an earlier run with the same gp does not carry
  // over.
  gp->runningState = GlobalParameters::Running;
  ActionListFiles2 a(parseElement(xml), gp);
  fakes::FakeSink sink(parseElement(QStringLiteral("<FakeSink/>")), gp);
  fakes::prepare(&a);
  fakes::prepare(&sink);
  fakes::link(&a, 0, &sink, 0);
  // init() answers true on failure. It is expected to succeed even for a directory that is empty
  // or not a directory; those reactions are checked after the rows have been pulled.
  EXPECT_FALSE(a.init());
  Result r;
  // Scratch space shared by all columns, hence each cell is turned into a std::string before the
  // next call to col().
  unsigned short buf[32];
  while (const OneRow* row = sink.getNextRowFromInPin(0)) {
    if (r.columns.empty())
      for (int i = 0; i < row->sz(); ++i) r.columns.push_back(row->colName(i).toStdString() + ':' + char(row->getMetaType(i).type));
    std::vector<std::string> cells;
    for (int i = 0; i < row->sz(); ++i) cells.push_back(row->col(i, buf).toStdString());
    r.rows.push_back(cells);
    // Ends a listing that never stops, at its 101st row, so that the test fails instead of
    // hanging.
    if (r.rows.size() > 100) break;
  }
  // Read before close(), so they show what the run itself left behind.
  r.warning = a.warningFlag;
  r.error = a.errorFlag;
  r.state = gp->runningState.load();
  EXPECT_FALSE(a.close());
  return r;
}

Result listLocal(const QString& xml) {
  GlobalParameters gp;
  return listWith(xml, &gp);
}

QString xmlFor(const QString& dir, const char* attributes) {
  // The attributes are inserted as they are: they need a leading space and their own XML escapes.
  // The two-argument arg() replaces both places in one pass, so a "%2" inside the directory stays
  // untouched.
  return QStringLiteral("<ListFiles2 directory='%1'%2/>").arg(dir.toHtmlEscaped(), QString::fromUtf8(attributes));
}

// Column 1 (the name) of each row, or "name|isDir|isHidden|isWritable[|size]" with detail.
std::vector<std::string> names(const Result& r, bool detail = false) {
  std::vector<std::string> v;
  for (const auto& row : r.rows) {
    std::string s = row[1];
    // Columns 0 to 5 hold paths and times; the flags begin at 6 and the size, if asked for, is
    // column 9. With getSize, a.txt becomes "a.txt|0|0|1|3".
    if (detail)
      for (size_t i = 6; i < row.size(); ++i) s += '|' + row[i];
    v.push_back(s);
  }
  return v;
}

// The order matters as well as the names, because the tests read cells by position: 1 is the name,
// 2 the folder, 4 the modification time.
const std::vector<std::string> kNineColumns = {"filePath:U", "fileName:U", "fileDir:U", "created:U", "modified:U",
                                               "lastAccessed:U", "isDir:K", "isHidden:K", "isWritable:K"};

TEST(ListFiles2, DefaultsListPlainFilesByNameWithoutCase) {
  Tree t;
  const Result r = listLocal(xmlFor(t.dir, ""));
  EXPECT_EQ(r.columns, kNineColumns);
  // B.txt stands between a.txt and c.csv, where a case-sensitive order would put it before a.txt.
  // The hidden file is listed; sub and loop are not, being folders.
  EXPECT_EQ(names(r, true), (std::vector<std::string>{".hid|0|1|1", "a.txt|0|0|1", "B.txt|0|0|1", "c.csv|0|0|1", "ro.txt|0|0|0"}));
  ASSERT_FALSE(r.rows.empty());
  const std::string dir = (t.dir + QLatin1Char('/')).toStdString();
  EXPECT_EQ(r.rows[1][0], dir + "a.txt");
  EXPECT_EQ(r.rows[1][2], dir);
  // The listing's local times, "YYYYMMDD hh:mm:ss".
  EXPECT_EQ(r.rows[1][4].size(), 17u);
  EXPECT_EQ(r.rows[1][4].substr(0, 4), "2021");
  EXPECT_FALSE(r.warning);
}

TEST(ListFiles2, FiltersSortsAndKinds) {
  Tree t;
  // Sorts 1 to 6 keep every row: 2 and 3 go up by time and size, 4, 5 and 6 go down by name, time
  // and size. Sorts 7 to 12 reduce the rows to one: first name, oldest, smallest, last name,
  // newest, largest. With 7 and the filter [ab]*, the filter ignores case and lets both a.txt and
  // B.txt through, but the name comparison respects it, so B.txt wins.
  struct Case {
    const char* attributes;
    std::vector<std::string> expected;
  } cases[] = {
      {" filter='*.TXT'", {"a.txt", "B.txt", "ro.txt"}},
      {" filter='**.txt'", {"a.txt", "B.txt", "ro.txt"}},
      {" filter='?.txt'", {"a.txt", "B.txt"}},
      // The whole name must match.
      {" filter='a'", {}},
      {" filter=\"&gt;'*.'+'csv'\"", {"c.csv"}},
      {" type='2' getSize='1'", {".hid|0|1|1|2", "a.txt|0|0|1|3", "B.txt|0|0|1|10", "c.csv|0|0|1|7", "loop|1|0|1|0", "ro.txt|0|0|0|1", "sub|1|0|1|0"}},
      {" type='1'", {"loop|1|0|1", "sub|1|0|1"}},
      {" sort='2'", {".hid", "ro.txt", "c.csv", "a.txt", "B.txt"}},
      {" sort='3'", {"ro.txt", ".hid", "a.txt", "c.csv", "B.txt"}},
      {" sort='4'", {"ro.txt", "c.csv", "B.txt", "a.txt", ".hid"}},
      {" sort='5'", {"B.txt", "a.txt", "c.csv", "ro.txt", ".hid"}},
      {" sort='6'", {"B.txt", "c.csv", "a.txt", ".hid", "ro.txt"}},
      {" sort='7'", {".hid"}},
      {" sort='8'", {".hid"}},
      {" sort='9'", {"ro.txt"}},
      // Case-sensitive: "ro.txt" after "a.txt" after "B.txt".
      {" sort='10'", {"ro.txt"}},
      {" sort='10' filter='*.TXT'", {"ro.txt"}},
      {" sort='7' filter='[ab]*'", {"B.txt"}},
      {" sort='11'", {"B.txt"}},
      {" sort='12'", {"B.txt"}},
  };
  for (const Case& c : cases) {
    // A case whose attributes contain "type" must list its expected rows with the flag columns.
    const bool detail = QString::fromUtf8(c.attributes).contains(QLatin1String("type"));
    const Result r = listLocal(xmlFor(t.dir, c.attributes));
    EXPECT_EQ(names(r, detail), c.expected) << c.attributes;
  }
  // Without a sort the rows follow the listing.
  QStringList files;
  // The default type leaves out folders, so the two at the top level are dropped from the
  // expectation too.
  for (const QString& n : t.listingOrder(t.dir))
    if (n != QLatin1String("sub") && n != QLatin1String("loop")) files << n;
  std::vector<std::string> expected;
  for (const QString& n : files) expected.push_back(n.toStdString());
  EXPECT_EQ(names(listLocal(xmlFor(t.dir, " sort='0'"))), expected);
}

TEST(ListFiles2, ReductionTiesKeepTheFirstInListingOrder) {
  Tree t;
  // Two files share the newest time and the largest size.
  t.file("tie1.dat", "0123456789", 1640995200);
  t.file("tie2.dat", "0123456789", 1640995200);
  // Older and smaller than both ties, so the reduction has a row to reject. The *.dat filter keeps
  // out B.txt, which has the same time and size as the ties.
  t.file("old.dat", "0", 1000);
  QString first;
  for (const QString& n : t.listingOrder(t.dir))
    if (n.startsWith(QLatin1String("tie"))) {
      first = n;
      break;
    }
  for (const char* sort : {" sort='11' filter='*.dat'", " sort='12' filter='*.dat'"})
    EXPECT_EQ(names(listLocal(xmlFor(t.dir, sort))), (std::vector<std::string>{first.toStdString()})) << sort;
}

TEST(ListFiles2, RecurseIsBreadthFirstInListingOrderAndEndsDespiteTheLink) {
  Tree t;
  t.file("sub/deeper/more/m.txt", "m", 1000);
  t.file("sub2/t.txt", "t", 1000);
  // sort='4' is given on purpose: with recurse the rows are still expected in listing order.
  const Result r = listLocal(xmlFor(t.dir, " recurse='1' sort='4' type='2'"));
  // Expected: each folder in listing order; folders queued in listing order, links not queued.
  std::vector<std::string> expected;
  QStringList queue{t.dir + QLatin1Char('/')};
  while (!queue.isEmpty()) {
    const QString folder = queue.takeFirst();
    for (const QString& n : t.listingOrder(folder)) {
      expected.push_back((folder + n).toStdString());
      const QFileInfo fi(folder + n);
      // isDir() follows links and is true for loop, so the isSymLink() test is what keeps it out
      // of the queue.
      if (fi.isDir() && !fi.isSymLink()) queue << folder + n + QLatin1Char('/');
    }
  }
  std::vector<std::string> paths;
  for (const auto& row : r.rows) paths.push_back(row[0]);
  EXPECT_EQ(paths, expected);
  // 8 entries at the top, 2 in sub, 2 in sub/deeper, 1 in sub/deeper/more and 1 in sub2. The fixed
  // count catches a walk that goes wrong in the same way on both sides.
  EXPECT_EQ(paths.size(), 14u);
}

TEST(ListFiles2, BackslashesAndNoFinalSeparator) {
  Tree t;
  QString dir = t.dir;
  dir.replace(QLatin1Char('/'), QLatin1Char('\\'));
  const Result r = listLocal(xmlFor(dir, " filter='a.txt'"));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][2], (t.dir + QLatin1Char('/')).toStdString());
  EXPECT_EQ(r.rows[0][0], (t.dir + QStringLiteral("/a.txt")).toStdString());
}

TEST(ListFiles2, GraphFolderByDefault) {
  Tree t;
  GlobalParameters gp;
  // With no directory attribute the folder of this path is listed. The file itself is not created
  // here.
  gp.graphFile = t.dir + QStringLiteral("/g.tarvelin");
  gp.graphRelativePaths = true;
  const Result r = listWith(QStringLiteral("<ListFiles2 filter='c.*'/>"), &gp);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], (t.dir + QStringLiteral("/c.csv")).toStdString());
}

TEST(ListFiles2, NothingReactions) {
  Tree t;
  const QString empty = testsupport::makeTempDir(QStringLiteral("empty"));
  const QString file = t.dir + QStringLiteral("/a.txt");
  // Without the nothing attribute the action warns; '0' keeps silent and '2' turns the same
  // message into an error that also ends the run state in Error.
  struct Case {
    QString dir;
    const char* attributes;
    const char* message;  // %1: the directory with its final "/"
    bool warning;
    bool error;
  } cases[] = {
      {empty, " nothing='0'", nullptr, false, false},
      {empty, "", "Empty directory '%1'", true, false},
      {empty, " nothing='2'", "Error: Empty directory '%1'", false, true},
      // Entries, but none selected.
      {t.dir, " filter='*.none'", "Empty directory '%1'", true, false},
      {file, " nothing='0'", nullptr, false, false},
      {file, "", "Not a directory '%1'", true, false},
      {file, " nothing='2'", "Error: Not a directory '%1'", false, true},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the line count covers that one run.
    testsupport::LogCapture log;
    const Result r = listLocal(xmlFor(c.dir, c.attributes));
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.warning, c.warning) << c.attributes;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.state == GlobalParameters::Error, c.error);
    if (c.message == nullptr) {
      EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << log.all().toStdString();
      EXPECT_EQ(log.lines()[0].text, QString::fromUtf8(c.message).arg(c.dir + QLatin1Char('/')));
      EXPECT_EQ(log.lines()[0].level, c.error ? MainUI::Error : MainUI::Warning);
    }
  }
}

// Attributes at their defaults are left out, whereas v is written even when the input lacks it.
// FILTER is read regardless of case and saved in lower case. Loading the saved text and saving it
// again must give the same text.
TEST(ListFiles2, SaveWritesOnlyWhatDiffers) {
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<ListFiles2 idx='5'/>", "<ListFiles2 idx='5' v='3.49'/>\n"},
      {"<ListFiles2 idx='5' FILTER=\"*'.csv\" directory='c:\\d' sort='11' type='2' nothing='0' getSize='1' recurse='1'/>",
       "<ListFiles2 idx='5' v='3.49' filter='*&apos;.csv' directory='c:\\d' sort='11' type='2' nothing='0' getSize='1' recurse='1'/>\n"},
  };
  for (const Case& c : cases) {
    ActionListFiles2 a(parseElement(QString::fromUtf8(c.xml)), nullptr);
    EXPECT_EQ(a.nPinIn, 0);
    EXPECT_EQ(a.nPinOut, 1);
    QString out;
    a.save(out, QString());
    EXPECT_EQ(out.toStdString(), c.saved);
    ActionListFiles2 b(parseElement(out), nullptr);
    QString again;
    b.save(again, QString());
    EXPECT_EQ(again, out);
  }
}

// ---- The S3 drive ----

class ListFiles2S3 : public testsupport::S3DriveTest {};

// No object named lst/sub exists; the folder row comes from the key lst/sub/c.txt and has size 0.
// other.txt lies outside the prefix and must not appear.
TEST_F(ListFiles2S3, ListsTheObjectsOfAPrefix) {
  ASSERT_TRUE(server().putObject(bucket(), QStringLiteral("lst/b.csv"), "12345"));
  ASSERT_TRUE(server().putObject(bucket(), QStringLiteral("lst/A.txt"), "1"));
  ASSERT_TRUE(server().putObject(bucket(), QStringLiteral("lst/sub/c.txt"), "12"));
  ASSERT_TRUE(server().putObject(bucket(), QStringLiteral("other.txt"), "1"));
  const Result r = listWith(QStringLiteral("<ListFiles2 directory='s3:/lst' type='2' getSize='1'/>"), &gp);
  EXPECT_EQ(names(r, true), (std::vector<std::string>{"A.txt|0|0|1|1", "b.csv|0|0|1|5", "sub|1|0|1|0"}));
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[1][0], "s3:/lst/b.csv");
  EXPECT_EQ(r.rows[1][2], "s3:/lst/");
  EXPECT_EQ(r.rows[1][4].size(), 17u);
  // The filter *.txt does not match sub, yet its contents are listed: the filter chooses rows, not
  // the folders to enter.
  const Result deep = listWith(QStringLiteral("<ListFiles2 directory='s3:/lst/' recurse='1' filter='*.txt'/>"), &gp);
  std::vector<std::string> paths;
  for (const auto& row : deep.rows) paths.push_back(row[0]);
  EXPECT_EQ(paths, (std::vector<std::string>{"s3:/lst/A.txt", "s3:/lst/sub/c.txt"}));
}

}  // namespace
