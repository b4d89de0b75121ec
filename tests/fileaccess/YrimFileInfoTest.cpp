// YrimFileInfo: the path rules, and the queries and changes over local paths and over the S3
// test server with its recorded requests.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "engine/core/GlobalParameters.h"
#include "fileaccess/YrimFileInfo.h"
#include "tests/common/TestSupport.h"
#include "tests/fileaccess/CannedHttpServer.h"
#include "tests/common/S3DriveTest.h"

namespace {

using testsupport::LogCapture;
using testsupport::S3DriveTest;

QString q(const char* s) { return QString::fromUtf8(s); }

struct PathCase {
  const char* given;
  const char* expected;
};

TEST(YrimFileInfoPaths, AbsolutePathsOfALocalGraph) {
  GlobalParameters gp;
  gp.graphFile = q("/proj/g.tarvelin");
  // Backslashes become slashes, and a relative path or one starting with ":" joins the graph's
  // folder, /proj. "/../" removes the folder before it and stops at the root, so /a/b/../../../x
  // gives /x. Double slashes shrink to one, except at the start of a network path. "/./" and a
  // ".." at the very end stay as they are, and an empty path stays empty.
  const PathCase cases[] = {
      {"data\\in.csv", "/proj/data/in.csv"},
      {"data/in.csv", "/proj/data/in.csv"},
      {"/tmp/x", "/tmp/x"},
      {":/in.csv", "/proj/in.csv"},
      {":\\sub\\in.csv", "/proj/sub/in.csv"},
      {"\\a\\..\\b", "/b"},
      {"/a/b/../../../x", "/x"},
      {"/a//b", "/a/b"},
      {"//srv/share/../x", "//srv/x"},
      {"/a/./b", "/a/./b"},
      {"s3:/a/../b", "s3:/b"},
      {"S3:/a/b/../../../c", "S3:/c"},
      {"s3://a", "s3:/a"},
      {"C:", "/proj/C:"},
      {"../up.csv", "/up.csv"},
      {"x/..", "/proj/x/.."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(YrimFileInfo::absoluteFilePath(&gp, q(c.given)), q(c.expected)) << c.given;
}

TEST(YrimFileInfoPaths, AbsolutePathsOfAGraphOnS3) {
  GlobalParameters gp;
  gp.graphFile = q("s3:/proj/g.tarvelin");
  // The graph's folder is s3:/proj, so ../x.csv becomes s3:/proj/../x.csv and then s3:/x.csv.
  const PathCase cases[] = {
      {"x.csv", "s3:/proj/x.csv"},
      {":/x.csv", "s3:/proj/x.csv"},
      {"../x.csv", "s3:/x.csv"},
      {"/x", "/x"},  // a local absolute path stays local
  };
  for (const auto& c : cases) EXPECT_EQ(YrimFileInfo::absoluteFilePath(&gp, q(c.given)), q(c.expected)) << c.given;
}

TEST(YrimFileInfoPaths, WithoutGraphFolderRelativePathsJoinTheCurrentDirectory) {
  // The current directory is reported with symbolic links resolved, so the expected folder must be
  // resolved too, or the texts could differ where the temporary folder lies behind a link.
  const QString dir = QDir(testsupport::makeTempDir(QStringLiteral("cwd"))).canonicalPath();
  const QString old = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir));
  GlobalParameters noGraph;
  EXPECT_EQ(YrimFileInfo::absoluteFilePath(nullptr, q("a/b.csv")), dir + q("/a/b.csv"));
  // Parameters without a graph file behave like no parameters at all, and ":" then stands for the
  // current directory.
  EXPECT_EQ(YrimFileInfo::absoluteFilePath(&noGraph, q(":/b.csv")), dir + q("/b.csv"));
  // The root already ends in a slash. Adding another before the name would give //x.csv, which the
  // path rules treat as a network path.
  ASSERT_TRUE(QDir::setCurrent(q("/")));
  EXPECT_EQ(YrimFileInfo::absoluteFilePath(nullptr, q("x.csv")), q("/x.csv")) << "not a network path";
  // The current directory belongs to the whole process, so it is put back for the tests that
  // follow.
  QDir::setCurrent(old);
}

TEST(YrimFileInfoPaths, ParentDirectories) {
  // A closing slash is dropped before the last part is cut off, so /a/ gives / and s3:/a/b/ gives
  // s3:/a. A root keeps its slash as a parent, but the S3 root itself has no parent, nor does a
  // name without a folder. The case of the S3 prefix is kept.
  const PathCase cases[] = {
      {"/a/b.txt", "/a"}, {"/a", "/"},          {"/a/", "/"},          {"s3:/x", "s3:/"},
      {"s3:/a/b", "s3:/a"}, {"S3:/x", "S3:/"}, {"s3:/a/b/", "s3:/a"}, {"s3:/", ""},
      {"ab", ""},         {"a", ""},           {"", ""},              {"rel/x.csv", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(YrimFileInfo(nullptr, q(c.given)).getParentDir(), q(c.expected)) << c.given;
}

TEST(YrimFileInfoPaths, KindsOfPath) {
  EXPECT_TRUE(YrimFileInfo::isNetDrive(q("S3:/x")));
  // The colon decides; no slash has to follow it.
  EXPECT_TRUE(YrimFileInfo::isNetDrive(q("s3:x")));
  EXPECT_FALSE(YrimFileInfo::isNetDrive(q("/s3:/x")));
  EXPECT_EQ(YrimFileInfo::canRename(q("/tmp/x")), 1);
  EXPECT_EQ(YrimFileInfo::canRename(q("s3:/x")), 0);
  // The prefix counts at the very start only. Here one more letter comes before it, so the path is
  // local and can be renamed.
  EXPECT_EQ(YrimFileInfo(nullptr, q("sS3:/x")).canRename(), 1);
}

TEST(YrimFileInfoLocal, Queries) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("q"));
  ASSERT_TRUE(testsupport::writeFile(dir + q("/f.csv"), "12345"));
  ASSERT_TRUE(testsupport::writeFile(dir + q("/empty"), ""));
  // exists tells a file (1) from a directory (2) and from nothing (0). Size is -1 for whatever is
  // not a file, so an empty file's 0 stays distinct. The empty path is odd: it does not exist, yet
  // it counts as a directory.
  const struct {
    QString path;
    char exists;
    bool isDir;
    int64_t size;
  } cases[] = {
      {dir + q("/f.csv"), 1, false, 5},
      {dir + q("/empty"), 1, false, 0},
      {dir, 2, true, -1},
      {dir + q("/missing"), 0, false, -1},
      {QString(), 0, true, -1},
  };
  for (const auto& c : cases) {
    YrimFileInfo f(nullptr, c.path);
    // Starts as false, so the check below proves that isDir sets it.
    bool ok = false;
    EXPECT_EQ(f.exists(), c.exists) << c.path.toStdString();
    EXPECT_EQ(f.isDir(&ok), c.isDir) << c.path.toStdString();
    EXPECT_TRUE(ok);
    EXPECT_EQ(f.size(), c.size) << c.path.toStdString();
  }
  EXPECT_EQ(YrimFileInfo(nullptr, QString()).permissions(), 0);
  ASSERT_EQ(chmod(QFile::encodeName(dir + q("/f.csv")).constData(), 0440), 0);
  const int p = YrimFileInfo(nullptr, dir + q("/f.csv")).permissions();
  // For a local path these are QFile's permission bits, not the small sums found in the entries of
  // a listing.
  EXPECT_TRUE(p & QFile::ReadOwner);
  EXPECT_FALSE(p & QFile::WriteOwner);
  // The size is read again at each call.
  YrimFileInfo f(nullptr, dir + q("/empty"));
  EXPECT_EQ(f.size(), 0);
  ASSERT_TRUE(testsupport::writeFile(dir + q("/empty"), "abc"));
  EXPECT_EQ(f.size(), 3);
}

TEST(YrimFileInfoLocal, MkdirMakesParentsAndRenameWorksInTheFolder) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("m"));
  YrimFileInfo f(nullptr, dir);
  // mkdir works on the path it is given and not on the one f holds. It returns 0 for success and 1
  // for failure.
  EXPECT_EQ(f.mkdir(dir + q("/a/b/c")), 0);
  EXPECT_TRUE(QFileInfo(dir + q("/a/b/c")).isDir());
  EXPECT_EQ(f.mkdir(dir + q("/a/b/c")), 0) << "already there";
  ASSERT_TRUE(testsupport::writeFile(dir + q("/file"), "x"));
  // A plain file stands where a parent folder would be needed, so the folder cannot be made.
  EXPECT_EQ(f.mkdir(dir + q("/file/sub")), 1);

  ASSERT_TRUE(testsupport::writeFile(dir + q("/old.csv"), "data"));
  // Starts after the failing mkdir, so that the counts of log lines below concern rename alone.
  LogCapture log;
  // Renaming to the same name returns 1 but logs nothing, as the empty log further down shows. A
  // missing source returns 1 as well and logs one error.
  EXPECT_EQ(f.rename(q("old.csv"), q("old.csv")), 1);
  EXPECT_EQ(f.rename(q("old.csv"), q("new.csv")), 0);
  // Both names are taken within the folder f holds, and f afterwards still points to that folder,
  // now with a closing slash.
  EXPECT_EQ(f.filePath(), dir + q("/"));
  EXPECT_FALSE(QFileInfo::exists(dir + q("/old.csv")));
  EXPECT_EQ(testsupport::readFile(dir + q("/new.csv")), "data");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(f.rename(q("missing.csv"), q("other.csv")), 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Error);
  EXPECT_EQ(log.lines()[0].text, q("Cannot rename"));
}

class YrimFileInfoS3 : public S3DriveTest {
 protected:
  YrimFileInfo info(const char* path) { return YrimFileInfo(&gp, q(path)); }
};

TEST_F(YrimFileInfoS3, ExistsAndSizeAskOncePerPath) {
  ASSERT_TRUE(server().putObject(bucket(), q("dir/f.csv"), "12345"));
  YrimFileInfo f(&gp, q("s3:/dir/f.csv"));
  EXPECT_EQ(f.exists(), 1);
  EXPECT_EQ(f.size(), 5);
  // S3 has no such bits to ask for: the answer is a fixed 7 and costs no request, so the single
  // HEAD sent by exists serves the three calls.
  EXPECT_EQ(f.permissions(), 7);
  auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].url, target(q("dir/f.csv")));
  // A new path drops what was remembered. That the object is missing is remembered too, so exists
  // and size together cost one request here.
  f.setFile(q("S3:/dir/missing.csv"));
  LogCapture log;
  EXPECT_EQ(f.exists(), 0);
  EXPECT_EQ(f.size(), -1);
  EXPECT_TRUE(log.lines().empty()) << "a missing object is an answer, not a failure";
  f.setFile(q("s3:/dir"));
  EXPECT_EQ(f.exists(), 0) << "a prefix without an object of its own";
  // One request for each of the three paths: the file, the missing file and the bare prefix.
  EXPECT_EQ(server().requests().size(), 3u);
}

TEST_F(YrimFileInfoS3, IsDirLooksBelowThePrefix) {
  ASSERT_TRUE(server().putObject(bucket(), q("marked/"), ""));
  ASSERT_TRUE(server().putObject(bucket(), q("objects/a.csv"), "a"));
  ASSERT_TRUE(server().putObject(bucket(), q("deep/sub/a.csv"), "a"));
  ASSERT_TRUE(server().putObject(bucket(), q("file.csv"), "a"));
  // The probe lists keys below the path plus a slash. marked/ is found through its own marker and
  // deep through a key two levels down, while file.csv is no directory because nothing starts with
  // file.csv/.
  const struct {
    const char* path;
    bool dir;
  } cases[] = {
      {"s3:/marked", true}, {"s3:/objects", true}, {"s3:/objects/", true}, {"s3:/deep", true},
      {"s3:/file.csv", false}, {"s3:/nothing", false}, {"s3:/deep/sub/a.csv", false},
  };
  for (const auto& c : cases) {
    server().clearRequests();
    YrimFileInfo f = info(c.path);
    bool ok = false;
    EXPECT_EQ(f.isDir(&ok), c.dir) << c.path;
    EXPECT_TRUE(ok) << c.path;
    const auto reqs = server().requests();
    ASSERT_EQ(reqs.size(), 1u) << c.path;
    EXPECT_EQ(reqs[0].method, "GET");
    // max-keys=1 suffices, since a single key below the prefix already settles the answer.
    EXPECT_TRUE(reqs[0].url.startsWith(q("/") + bucket() + q("?delimiter=%2F&list-type=2&max-keys=1&prefix=")))
        << reqs[0].url.toStdString();
    EXPECT_TRUE(reqs[0].refused.isEmpty()) << reqs[0].refused.toStdString();
  }
  server().clearRequests();
  // The bucket's root is taken as a directory without asking, and it is no object, so these calls
  // send nothing.
  for (const char* root : {"s3:/", "S3:/", "s3:"}) {
    bool ok = false;
    YrimFileInfo f = info(root);
    EXPECT_TRUE(f.isDir(&ok)) << root;
    EXPECT_TRUE(ok);
    EXPECT_EQ(f.exists(), 0) << root;
    EXPECT_EQ(f.size(), -1) << root;
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(YrimFileInfoS3, TheProbeEncodesTheKey) {
  ASSERT_TRUE(server().putObject(bucket(), q("a b/c+d/x.csv"), "a"));
  bool ok = false;
  EXPECT_TRUE(info("s3:/a b/c+d").isDir(&ok));
  EXPECT_TRUE(ok);
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The key a b/c+d gets its closing slash first and is encoded afterwards: blank to %20, slash to
  // %2F and plus to %2B.
  EXPECT_TRUE(reqs[0].url.endsWith(q("prefix=a%20b%2Fc%2Bd%2F"))) << reqs[0].url.toStdString();
}

TEST_F(YrimFileInfoS3, MkdirPutsAMarkerObject) {
  YrimFileInfo f = info("s3:/");
  EXPECT_EQ(f.mkdir(q("s3:/new/dir")), 0);
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The closing slash makes the object a folder marker; without it the key would be an ordinary
  // empty file named dir.
  EXPECT_EQ(reqs[0].url, target(q("new/dir/")));
  EXPECT_TRUE(reqs[0].body.isEmpty());
  EXPECT_TRUE(server().objectExists(bucket(), q("new/dir/")));
  EXPECT_FALSE(server().objectExists(bucket(), q("new/"))) << "no parent markers";
  EXPECT_TRUE(info("s3:/new/dir").isDir());
  // No marker exists for new/, but the key new/dir/ lies below it, and that is enough for the
  // probe.
  EXPECT_TRUE(info("s3:/new").isDir());
}

TEST_F(YrimFileInfoS3, RenameIsNotDoneOnS3) {
  ASSERT_TRUE(server().putObject(bucket(), q("d/a.csv"), "a"));
  YrimFileInfo f = info("s3:/d");
  LogCapture log;
  EXPECT_EQ(f.canRename(), 0);
  // It returns 1 before anything is sent or logged, so callers should ask canRename first if they
  // want to tell this from a failed rename.
  EXPECT_EQ(f.rename(q("a.csv"), q("b.csv")), 1);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(server().objectExists(bucket(), q("d/a.csv")));
}

TEST_F(YrimFileInfoS3, ACopyAsksOnItsOwnSession) {
  ASSERT_TRUE(server().putObject(bucket(), q("c.csv"), "abc"));
  YrimFileInfo a = info("s3:/c.csv");
  EXPECT_EQ(a.size(), 3);
  YrimFileInfo b(a);
  EXPECT_EQ(b.size(), 3) << "the cached size travels with the copy";
  EXPECT_EQ(server().requests().size(), 1u);
  // Setting a path forgets the cached size even when the path is the same, so the copy now has to
  // ask for itself, which makes the second request.
  b.setFile(q("s3:/c.csv"));
  EXPECT_EQ(b.size(), 3);
  EXPECT_EQ(server().requests().size(), 2u);
  EXPECT_TRUE(server().requests().back().refused.isEmpty());
}

TEST_F(YrimFileInfoS3, ARefusedRequestIsAFailureNotAnAnswer) {
  ASSERT_TRUE(server().putObject(bucket(), q("d/x.csv"), "abc"));
  // Must follow putObject, so that the object is really there and a wrong "missing" cannot pass
  // for the right answer.
  drive.password = "not-the-secret";
  LogCapture log;
  YrimFileInfo f = info("s3:/d/x.csv");
  EXPECT_EQ(f.size(), -1);
  // The values are those of a missing object. The difference is that a failure is not remembered,
  // so exists sends a second request.
  EXPECT_EQ(f.exists(), 0);
  EXPECT_EQ(server().requests().size(), 2u) << "a failed size is asked again";
  // Starts as true, so isDir has to clear it. Without this flag a refused probe would look like
  // "not a directory".
  bool ok = true;
  EXPECT_FALSE(info("s3:/d").isDir(&ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(f.mkdir(q("s3:/m")), 1);
  EXPECT_FALSE(server().objectExists(bucket(), q("m/")));
  bool sawProbeError = false;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.level, MainUI::Error);
    // One matching line is enough: a reply to HEAD has no body, so the error code from S3 cannot
    // appear in the lines logged for size and exists.
    if (l.text.startsWith(q("ERROR S3:")) && l.text.contains(q("SignatureDoesNotMatch"))) sawProbeError = true;
  }
  EXPECT_TRUE(sawProbeError) << log.all().toStdString();
}

TEST(YrimFileInfoNoServer, EveryS3OperationFails) {
  // This test has no fixture, so it has to load curl itself before the first request.
  ASSERT_FALSE(loadCurl(curlFunctions()));
  GlobalParameters gp;
  testsupport::useCannedDrive(gp.s3Drive,
                              QStringLiteral("http://127.0.0.1:%1/b").arg(testsupport::CannedHttpServer::closedPort()));
  LogCapture log;
  YrimFileInfo f(&gp, q("s3:/d/x.csv"));
  EXPECT_EQ(f.exists(), 0);
  EXPECT_EQ(f.size(), -1);
  bool ok = true;
  EXPECT_FALSE(YrimFileInfo(&gp, q("s3:/d")).isDir(&ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(f.mkdir(q("s3:/d/m")), 1);
  const auto lines = log.lines();
  // One line each for exists, size, isDir and mkdir. That size logs again shows that the failure
  // of exists was not cached.
  EXPECT_EQ(lines.size(), 4u) << log.all().toStdString();
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, MainUI::Error);
    EXPECT_TRUE(l.text.contains(q("CURL error code 7"))) << l.text.toStdString();
  }
}

}  // namespace
