/*
 * Checks how GlobalParameters shortens file paths against the folder of the graph and how it finds
 * the working, data, parameter and other directories. A leading ":" stands for the graph folder
 * and a leading ">" starts an expression. Setters store text in the setting fields, and the
 * getters turn that text into a usable directory, so stored and returned values can differ. The
 * directory tests share a fixture that builds a small folder tree on disk, because several rules
 * depend on whether a folder exists.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "engine/core/GlobalParameters.h"
#include "platform/Settings.h"
#include "tests/common/TestSupport.h"

namespace {

struct ContractCase {
  const char* graph;
  const char* path;
  bool relative;
  const char* expected;
};

class ContractFile : public testing::TestWithParam<ContractCase> {};

// Backslashes become slashes even when the path lies outside the graph folder. Text that already
// starts with ":" or ">" comes back untouched, and the graph folder itself becomes ":/".
TEST_P(ContractFile, ContractsOnlyInsideTheGraphFolder) {
  const ContractCase& c = GetParam();
  GlobalParameters gp;
  gp.graphFile = QString::fromUtf8(c.graph);
  gp.graphRelativePaths = c.relative;
  EXPECT_EQ(gp.contractFile(QString::fromUtf8(c.path)), QString::fromUtf8(c.expected)) << c.path;
}

// The last three cases put the graph in the root folder, whose path already ends in a slash.
// Adding another one before comparing prefixes would make "/a.csv" look as if it were outside.
INSTANTIATE_TEST_SUITE_P(
    Paths, ContractFile,
    testing::Values(ContractCase{"/data/g/x.tarvelin", "/data/g/in/a.csv", true, ":/in/a.csv"},
                    ContractCase{"/data/g/x.tarvelin", "\\data\\g\\in\\a.csv", true, ":/in/a.csv"},
                    ContractCase{"/data/g/x.tarvelin", "/data/g", true, ":/"},
                    // A sibling folder that merely shares the prefix is not inside.
                    ContractCase{"/data/g/x.tarvelin", "/data/gx/a.csv", true, "/data/gx/a.csv"},
                    ContractCase{"/data/g/x.tarvelin", "/other/a.csv", true, "/other/a.csv"},
                    ContractCase{"/data/g/x.tarvelin", "\\other\\a.csv", true, "/other/a.csv"},
                    ContractCase{"/data/g/x.tarvelin", ":/kept", true, ":/kept"},
                    ContractCase{"/data/g/x.tarvelin", ">'/data/g/'+x", true, ">'/data/g/'+x"},
                    ContractCase{"/data/g/x.tarvelin", "/data/g/in/a.csv", false, "/data/g/in/a.csv"},
                    ContractCase{"/x.tarvelin", "/a.csv", true, ":/a.csv"},
                    ContractCase{"/x.tarvelin", "/", true, ":/"},
                    ContractCase{"/x.tarvelin", "/d/e.csv", true, ":/d/e.csv"}));

class Directories : public testing::Test {
 protected:
  // The names "missing", "gone" and "nothing" are used by the tests as folders that do not exist,
  // so they must not be created here.
  void SetUp() override {
    base_ = testsupport::makeTempDir(QStringLiteral("dirs"));
    ASSERT_TRUE(QDir().mkpath(base_ + "/g/tmp"));
    ASSERT_TRUE(testsupport::writeFile(base_ + "/g/x.tarvelin", "<TARVELIN/>"));
    ASSERT_TRUE(testsupport::writeFile(base_ + "/g/data/in.csv", "a\n"));
    gp_.graphFile = base_ + "/g/x.tarvelin";
  }
  QString base_;
  GlobalParameters gp_;
};

TEST_F(Directories, WorkingDirByLocation) {
  gp_.wDirLoc = 0;
  EXPECT_EQ(gp_.workingDir(), QDir::temp().absolutePath());

  gp_.wDirLoc = 1;
  // The stored value is one flag character followed by the path. With the flag alone no path is
  // left, and the system's temporary folder is used, as the last check of this group shows.
  ASSERT_TRUE(Settings::setValue(QStringLiteral("TempDir"), QStringLiteral("1") + base_));
  EXPECT_EQ(gp_.workingDir(), base_);
  // The flag character is dropped whatever it is.
  ASSERT_TRUE(Settings::setValue(QStringLiteral("TempDir"), QStringLiteral("0") + base_));
  EXPECT_EQ(gp_.workingDir(), base_);
  ASSERT_TRUE(Settings::setValue(QStringLiteral("TempDir"), QStringLiteral("1")));
  EXPECT_EQ(gp_.workingDir(), QDir::temp().absolutePath());

  gp_.wDirLoc = 2;
  gp_.workingDirSetting = QStringLiteral(":/tmp");
  // While relative paths are off, ":/tmp" is returned as written. Once they are on, it is resolved
  // against the folder of the graph, with either kind of slash.
  EXPECT_EQ(gp_.workingDir(), QStringLiteral(":/tmp"));
  gp_.graphRelativePaths = true;
  EXPECT_EQ(gp_.workingDir(), base_ + "/g/tmp");
  gp_.workingDirSetting = QStringLiteral(":\\tmp");
  EXPECT_EQ(gp_.workingDir(), base_ + "/g/tmp");
  gp_.workingDirSetting = QStringLiteral(">'/a/'+'b'");
  EXPECT_EQ(gp_.workingDir(), QStringLiteral("/a/b"));

  // A location without a rule gives a null string rather than some default folder.
  gp_.wDirLoc = 7;
  EXPECT_TRUE(gp_.workingDir().isNull());
}

TEST_F(Directories, SetWorkindDirKeepsTheTextAsGiven) {
  gp_.graphRelativePaths = true;
  // A folder that does not exist is refused, and the earlier setting, here null, stays.
  EXPECT_FALSE(gp_.setWorkindDir(base_ + "/missing"));
  EXPECT_TRUE(gp_.workingDirSetting.isNull());
  // The folder is looked up in its resolved form, but the text is stored as given, so the setting
  // still follows the graph when it is moved.
  EXPECT_TRUE(gp_.setWorkindDir(QStringLiteral(":/tmp")));
  EXPECT_EQ(gp_._w_(), QStringLiteral(":/tmp"));
  EXPECT_TRUE(gp_.setWorkindDir(QStringLiteral(">'") + base_ + "'"));
  EXPECT_EQ(gp_._w_(), QStringLiteral(">'") + base_ + "'");
  EXPECT_EQ(gp_.wDirLoc, 1);  // the caller sets 2
}

TEST_F(Directories, WorkingDirFromTheCommandLine) {
  // An option that names a missing folder is skipped without changing the location.
  gp_.updateWDFromCommandLine(QStringList{QStringLiteral("-w") + base_ + "/missing", QStringLiteral("-x")});
  EXPECT_EQ(gp_.wDirLoc, 1);
  // The option letter may be upper or lower case. "-Dw=1" also contains a w but is not taken for a
  // working directory.
  gp_.updateWDFromCommandLine(QStringList{QStringLiteral("-W") + base_ + "/g", QStringLiteral("-Dw=1")});
  EXPECT_EQ(gp_.wDirLoc, 2);
  EXPECT_EQ(gp_.workingDir(), base_ + "/g");
}

TEST_F(Directories, DataDirectorySetters) {
  // The read setter ignores text starting with ":" or ">", so the setting is still null after both
  // calls.
  gp_.setDataDirRead(QStringLiteral(":/in"));
  gp_.setDataDirRead(QStringLiteral(">'x'"));
  EXPECT_TRUE(gp_.dataDirReadSetting.isNull());
  // The path of a file is reduced to its folder, while an S3 location below is kept whole.
  gp_.setDataDirRead(base_ + "/g/data/in.csv");
  EXPECT_EQ(gp_.dataDirReadSetting, base_ + "/g/data");
  gp_.setDataDirRead(QStringLiteral("S3:bucket/folder"));
  EXPECT_EQ(gp_.dataDirReadSetting, QStringLiteral("S3:bucket/folder"));

  // Only ">" makes the other setters ignore a value; ":" is an ordinary path for them.
  gp_.setDataDirWrite(QStringLiteral(">'x'"));
  EXPECT_TRUE(gp_.dataDirWriteSetting.isNull());
  gp_.setDataDirWrite(base_ + "/g/tmp");
  EXPECT_EQ(gp_.dataDirWriteSetting, base_ + "/g/tmp");
  gp_.setOtherDir(QStringLiteral(":/x/y"));
  EXPECT_FALSE(gp_.otherDirSetting.isEmpty());
  // Neither the file nor its folder exists, yet the last part is still cut off: the setter accepts
  // folders that are not on disk.
  gp_.setFileParameterDir(base_ + "/g/nothing/here.txt");
  EXPECT_EQ(gp_.fileParameterDirSetting, base_ + "/g/nothing");
}

TEST_F(Directories, EffectiveDirectoriesFallBackToTheGraphFolder) {
  EXPECT_EQ(gp_.dataDirRead(), base_ + "/g");
  gp_.dataDirWriteSetting = base_ + "/g/tmp";
  EXPECT_EQ(gp_.dataDirWrite(), base_ + "/g/tmp");
  // An S3 location has no local folder to look for, so it is returned as stored, whereas the
  // missing local folder below falls back to that of the graph.
  gp_.fileParameterDirSetting = QStringLiteral("s3:params");
  EXPECT_EQ(gp_.fileParameterDir(), QStringLiteral("s3:params"));
  gp_.otherDirSetting = base_ + "/g/gone";
  EXPECT_EQ(gp_.otherDir(), base_ + "/g");
}

}  // namespace
