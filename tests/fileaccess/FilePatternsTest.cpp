/*
 * Checks how a path with wildcards becomes a list of file names, and how a finished "_TMP" file is
 * moved to its final name. listFiles returns names relative to a folder and hands that folder back
 * separately, so the tests build small trees and compare both. The rename tests capture the log,
 * because the warnings in it are the visible trace of failed attempts. The current folder and the
 * running probe belong to the whole process and are put back right after the call that needs them.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "fileaccess/FilePatterns.h"
#include "fileaccess/RunStateProbe.h"
#include "tests/common/TestSupport.h"

namespace {

using testsupport::writeFile;

// Each file holds its own relative path as content. Names such as in/a/c/w.csv rely on writeFile
// creating the folders in between.
QString makeTree(const QStringList& files) {
  const QString root = testsupport::makeTempDir(QStringLiteral("tree"));
  for (const QString& f : files) EXPECT_TRUE(writeFile(root + QLatin1Char('/') + f, f.toUtf8()));
  return root;
}

// Without a wildcard the text comes back untouched: outer blanks stay, a folder is not listed, and
// nothing needs to exist. The "unset" start value proves that the folder is actively emptied.
TEST(ListFiles, PatternWithoutWildcardIsGivenBack) {
  for (const char* p : {"/in/data.csv", "data.csv", " spaced.csv ", "/in/"}) {
    QString dir = QStringLiteral("unset");
    EXPECT_EQ(listFiles(QString::fromLatin1(p), &dir), QStringList(QString::fromLatin1(p)));
    EXPECT_EQ(dir, QString());
  }
}

TEST(ListFiles, OneFolderMatchesIgnoringCaseAndListsHiddenFiles) {
  // folder.csv is a folder whose name fits the patterns; neither it nor the file inside may be
  // listed.
  const QString root = makeTree({QStringLiteral("in/a.csv"), QStringLiteral("in/B.csv"), QStringLiteral("in/.h.csv"),
                                 QStringLiteral("in/c.CSV"), QStringLiteral("in/ab.csv"), QStringLiteral("in/x.txt"),
                                 QStringLiteral("in/folder.csv/inner.csv")});
  // The order ignores case, so B.csv comes between ab.csv and c.CSV. Blanks around a pattern with
  // wildcards are dropped. '?' stands for exactly one character, which leaves out ab.csv and
  // .h.csv.
  struct Case {
    QString pattern;
    QStringList expected;
  } cases[] = {
      {QStringLiteral("  %1/in/*.CSV \t").arg(root),
       {QStringLiteral(".h.csv"), QStringLiteral("a.csv"), QStringLiteral("ab.csv"), QStringLiteral("B.csv"),
        QStringLiteral("c.CSV")}},
      {root + QStringLiteral("/in/?.csv"), {QStringLiteral("a.csv"), QStringLiteral("B.csv"), QStringLiteral("c.CSV")}},
      {root + QStringLiteral("/in/*"),
       {QStringLiteral(".h.csv"), QStringLiteral("a.csv"), QStringLiteral("ab.csv"), QStringLiteral("B.csv"),
        QStringLiteral("c.CSV"), QStringLiteral("x.txt")}},
      {root + QStringLiteral("/in/*.txt"), {QStringLiteral("x.txt")}},
  };
  for (const Case& c : cases) {
    QString dir;
    EXPECT_EQ(listFiles(c.pattern, &dir), c.expected) << c.pattern.toStdString();
    // The folder ends in a slash, so folder and name can simply be joined.
    EXPECT_EQ(dir, root + QStringLiteral("/in/"));
  }
}

TEST(ListFiles, DoubleStarWalksSubfoldersDepthFirst) {
  const QString root = makeTree({QStringLiteral("in/z.csv"), QStringLiteral("in/b/x.csv"), QStringLiteral("in/a/y.csv"),
                                 QStringLiteral("in/a/c/w.csv"), QStringLiteral("in/a/c/skip.txt"),
                                 QStringLiteral("in/.hidden/q.csv")});
  // A link back to an ancestor must not make the walk endless.
  ASSERT_TRUE(QFile::link(root + QStringLiteral("/in"), root + QStringLiteral("/in/a/loop")));
  QString dir;
  // The files of a folder come before its subfolders, and these follow in name order, each walked
  // to its end: z.csv, then a with a/c, then b. The filter applies at each level, which drops
  // skip.txt. The folder .hidden is not entered, although hidden files are listed in the test
  // above.
  EXPECT_EQ(listFiles(root + QStringLiteral("/in/**.csv"), &dir),
            QStringList({QStringLiteral("z.csv"), QStringLiteral("a/y.csv"), QStringLiteral("a/c/w.csv"),
                         QStringLiteral("b/x.csv")}));
  EXPECT_EQ(dir, root + QStringLiteral("/in/"));
}

// When nothing fits, the result is the filter without its folder, with "**" shortened to "*", and
// the folder comes back empty. A missing folder is treated the same way. Callers therefore get one
// entry that is no file name.
TEST(ListFiles, NoMatchGivesTheFilterAlone) {
  const QString root = makeTree({QStringLiteral("in/a.csv")});
  struct Case {
    QString pattern;
    QString expected;
  } cases[] = {
      {root + QStringLiteral("/in/*.xyz"), QStringLiteral("*.xyz")},
      {root + QStringLiteral("/in/**.xyz"), QStringLiteral("*.xyz")},
      {root + QStringLiteral("/missing/*.csv"), QStringLiteral("*.csv")},
  };
  for (const Case& c : cases) {
    QString dir = QStringLiteral("unset");
    EXPECT_EQ(listFiles(c.pattern, &dir), QStringList(c.expected)) << c.pattern.toStdString();
    EXPECT_EQ(dir, QString());
  }
}

TEST(ListFiles, RelativePatternIsTakenAgainstTheCurrentFolder) {
  const QString root = makeTree({QStringLiteral("in/a.csv")});
  const QString old = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(root));
  QString dir;
  const QStringList got = listFiles(QStringLiteral("in/*.csv"), &dir);
  // Restored before the checks, so a failing one cannot leave later tests in this folder.
  QDir::setCurrent(old);
  EXPECT_EQ(got, QStringList(QStringLiteral("a.csv")));
  // The folder is absolute although the pattern was relative, so the result stays usable after the
  // current folder changes.
  EXPECT_EQ(dir, QDir(root).absolutePath() + QStringLiteral("/in/"));
}

// ---- renameTMPFile ---------------------------------------------------------------------------

int warnings(const testsupport::LogCapture& log, const QString& name) {
  int n = 0;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.level, MainUI::Warning);
    EXPECT_EQ(l.text, QStringLiteral("\nWARNING failed attempt to rename file '%1_TMP' to '%1'").arg(name));
    ++n;
  }
  return n;
}

TEST(RenameTMPFile, PutsTheFileInPlaceSilently) {
  // An old file under the final name must be replaced just as quietly as when there is none. Three
  // retries are allowed, and the absence of warnings shows that none was needed.
  for (bool oldFileExists : {false, true}) {
    const QString name = testsupport::makeTempDir(QStringLiteral("rn")) + QStringLiteral("/out.tub");
    if (oldFileExists) ASSERT_TRUE(writeFile(name, "old"));
    ASSERT_TRUE(writeFile(name + QStringLiteral("_TMP"), "new"));
    testsupport::LogCapture log;
    EXPECT_TRUE(renameTMPFile(name, nullptr, 3));
    EXPECT_EQ(testsupport::readFile(name), QByteArray("new"));
    EXPECT_FALSE(QFile::exists(name + QStringLiteral("_TMP")));
    EXPECT_EQ(warnings(log, name), 0);
  }
}

TEST(RenameTMPFile, RetriesAndWarnsWhenTheTargetCannotBeReplaced) {
  struct Case {
    // Each retry brings one warning. With 0 retries the failure shows in the return value alone.
    int retries, warnings;
  } cases[] = {{0, 0}, {2, 2}};
  for (const Case& c : cases) {
    // A folder that is not empty can be neither removed as a file nor replaced.
    const QString name = testsupport::makeTempDir(QStringLiteral("rb")) + QStringLiteral("/out.tub");
    ASSERT_TRUE(writeFile(name + QStringLiteral("/inside"), "x"));
    ASSERT_TRUE(writeFile(name + QStringLiteral("_TMP"), "new"));
    testsupport::LogCapture log;
    EXPECT_FALSE(renameTMPFile(name, nullptr, c.retries));
    EXPECT_EQ(warnings(log, name), c.warnings) << c.retries;
    // The new content must survive a failed rename, since it is the only copy.
    EXPECT_EQ(testsupport::readFile(name + QStringLiteral("_TMP")), QByteArray("new"));
  }
}

bool notRunning(GlobalParameters*) { return false; }

// Five retries are allowed and the target cannot be replaced, yet no warning appears: once the
// probe says the run has stopped, the rename gives up instead of retrying.
TEST(RenameTMPFile, ARunThatStoppedDoesNotWait) {
  const QString name = testsupport::makeTempDir(QStringLiteral("rs")) + QStringLiteral("/out.tub");
  ASSERT_TRUE(writeFile(name + QStringLiteral("/inside"), "x"));
  ASSERT_TRUE(writeFile(name + QStringLiteral("_TMP"), "new"));
  RunStateProbe::setRunningProbe(notRunning);
  // The probe only sees the pointer.
  static char stand_in;
  GlobalParameters* gp = reinterpret_cast<GlobalParameters*>(&stand_in);
  testsupport::LogCapture log;
  EXPECT_FALSE(renameTMPFile(name, gp, 5));
  RunStateProbe::setRunningProbe(nullptr);
  EXPECT_EQ(warnings(log, name), 0);
}

}  // namespace
