// Delete, move and copy with YrimFileInfo: local temporary trees, the S3 test server, and
// recorded replies for the part copy that the server lacks.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/GlobalParameters.h"
#include "fileaccess/YrimFileInfo.h"
#include "tests/common/TestSupport.h"
#include "tests/fileaccess/CannedHttpServer.h"
#include "tests/fileaccess/S3DriveTest.h"

namespace {

using testsupport::CannedHttpServer;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::S3DriveTest;
using testsupport::writeFile;

// Decodes UTF-8, so escapes such as \xc3\xa9 in the literals become one character.
QString q(const char* s) { return QString::fromUtf8(s); }

// QFileInfo::exists follows links and is false for a dangling one; the second test still sees the
// link itself.
bool exists(const QString& p) { return QFileInfo::exists(p) || QFileInfo(p).isSymLink(); }

// A failed ASSERT leaves only this helper, not the test that called it.
void makeReadOnly(const QString& p) { ASSERT_EQ(chmod(QFile::encodeName(p).constData(), 0444), 0); }

// Names in a folder, hidden ones included: a copy must leave no temporary file behind.
QStringList namesIn(const QString& dir) {
  QStringList n = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  // Sorted by character code, so names that start with a dot come first, as the expected lists
  // assume.
  n.sort();
  return n;
}

// ---- Local delete ----

TEST(LocalDelete, FoldersFilesAndWildcards) {
  const QString d = testsupport::makeTempDir(q("del"));
  ASSERT_TRUE(QDir().mkpath(d + q("/empty")));
  ASSERT_TRUE(writeFile(d + q("/full/a/b.txt"), "x"));
  ASSERT_TRUE(writeFile(d + q("/ro.txt"), "x"));
  // POSIX lets a read-only file be unlinked when its folder is writable, so the refusal expected
  // below has to come from deleteFiles itself.
  makeReadOnly(d + q("/ro.txt"));
  ASSERT_TRUE(writeFile(d + q("/w/1.csv"), "1"));
  ASSERT_TRUE(writeFile(d + q("/w/2.csv"), "2"));
  ASSERT_TRUE(writeFile(d + q("/w/.3.csv"), "3"));
  ASSERT_TRUE(writeFile(d + q("/w/keep.txt"), "k"));
  ASSERT_TRUE(QDir().mkpath(d + q("/w/dir.csv")));
  YrimFileInfo f(nullptr, d);

  // The rows run in order on one tree: /full and /ro.txt must survive their first row to be
  // deleted with force in a later one. A path that is already missing counts as success.
  const struct {
    const char* path;
    bool force;
    char result;
    // Whether the path is absent after the call, whatever removed it.
    bool gone;
  } cases[] = {
      {"/empty", false, 0, true},     {"/full", false, 1, false}, {"/full", true, 0, true},
      {"/missing.txt", false, 0, true}, {"/nomatch/*.csv", false, 0, true}, {"/w/*.none", false, 0, true},
      {"/ro.txt", false, 1, false},   {"/ro.txt", true, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.deleteFiles({d + q(c.path)}, c.force), c.result) << c.path << " force " << c.force;
    // A pattern is no real path, so there is nothing to look for after a wildcard row.
    if (!QString(q(c.path)).contains(QLatin1Char('*'))) EXPECT_EQ(!exists(d + q(c.path)), c.gone) << c.path;
  }
  EXPECT_EQ(f.deleteFiles({d + q("/w/*.csv")}, false), 0);
  EXPECT_EQ(namesIn(d + q("/w")), (QStringList{q(".3.csv"), q("dir.csv"), q("keep.txt")}))
      << "only plain, visible files match";
}

// The list is worked through in order and nothing is rolled back: a is already gone when ro fails,
// and c is never reached.
TEST(LocalDelete, StopsAtTheFirstFailureAndRemoveUsesThePath) {
  const QString d = testsupport::makeTempDir(q("stop"));
  ASSERT_TRUE(writeFile(d + q("/a"), "a"));
  ASSERT_TRUE(writeFile(d + q("/ro"), "b"));
  ASSERT_TRUE(writeFile(d + q("/c"), "c"));
  makeReadOnly(d + q("/ro"));
  YrimFileInfo f(nullptr, d);
  EXPECT_EQ(f.deleteFiles({d + q("/a"), d + q("/ro"), d + q("/c")}, false), 1);
  EXPECT_FALSE(exists(d + q("/a")));
  EXPECT_TRUE(exists(d + q("/ro")));
  EXPECT_TRUE(exists(d + q("/c"))) << "nothing after the failure is touched";
  // remove() takes no path; it acts on the one given to the constructor.
  YrimFileInfo c(nullptr, d + q("/c"));
  EXPECT_EQ(c.remove(false), 0);
  EXPECT_FALSE(exists(d + q("/c")));
}

// Links appear as a listed path, as a dangling path and inside a deleted folder. Following either
// link to /target would destroy precious.txt.
TEST(LocalDelete, LinksAreRemovedAsLinks) {
  const QString d = testsupport::makeTempDir(q("links"));
  ASSERT_TRUE(writeFile(d + q("/target/precious.txt"), "keep"));
  ASSERT_TRUE(QFile::link(d + q("/target"), d + q("/dirlink")));
  // /gone is never created, so this link points nowhere from the start.
  ASSERT_TRUE(QFile::link(d + q("/gone"), d + q("/dangling")));
  ASSERT_TRUE(writeFile(d + q("/tree/x.txt"), "x"));
  ASSERT_TRUE(QFile::link(d + q("/target"), d + q("/tree/inner")));
  YrimFileInfo f(nullptr, d);
  EXPECT_EQ(f.deleteFiles({d + q("/dirlink"), d + q("/dangling"), d + q("/tree")}, true), 0);
  EXPECT_FALSE(exists(d + q("/dirlink")));
  EXPECT_FALSE(exists(d + q("/dangling")));
  EXPECT_FALSE(exists(d + q("/tree")));
  EXPECT_EQ(readFile(d + q("/target/precious.txt")), "keep");
}

// ---- Local move ----

TEST(LocalMove, WildcardsSingleFilesAndFolders) {
  const QString d = testsupport::makeTempDir(q("move"));
  YrimFileInfo f(nullptr, d);
  // The target is the first argument and the source the second. This must run before the next
  // line, where writeFile creates /src.
  EXPECT_EQ(f.moveFiles(d + q("/out"), d + q("/src/*.csv"), false), 1) << "missing folder";
  ASSERT_TRUE(writeFile(d + q("/src/a.csv"), "a"));
  ASSERT_TRUE(writeFile(d + q("/src/b.csv"), "b"));
  ASSERT_TRUE(writeFile(d + q("/src/c.txt"), "c"));
  // Unlike deleteFiles, which gives 0 for a pattern without matches, a move with nothing to move
  // is a failure.
  EXPECT_EQ(f.moveFiles(d + q("/out"), d + q("/src/*.none"), false), 1) << "no match";

  // One target already there: without force it stays, with its source; the other moves.
  ASSERT_TRUE(writeFile(d + q("/out/b.csv"), "old"));
  // Has to exist before the call whose messages it is to catch.
  LogCapture log;
  // A skipped file does not change the result: b.csv stays behind and the call still gives 0, so
  // the log line is the only sign of it.
  EXPECT_EQ(f.moveFiles(d + q("/out"), d + q("/src/*.csv"), false), 0);
  EXPECT_EQ(readFile(d + q("/out/a.csv")), "a");
  EXPECT_FALSE(exists(d + q("/src/a.csv")));
  EXPECT_EQ(readFile(d + q("/out/b.csv")), "old");
  EXPECT_EQ(readFile(d + q("/src/b.csv")), "b");
  EXPECT_TRUE(log.contains(q("Cannot move ") + d + q("/src/b.csv"))) << log.all().toStdString();
  // a.csv has already left /src, so b.csv is the one match remaining.
  EXPECT_EQ(f.moveFiles(d + q("/out"), d + q("/src/*.csv"), true), 0);
  EXPECT_EQ(readFile(d + q("/out/b.csv")), "b");

  // A single file replaces an existing target even without force, and makes missing folders.
  EXPECT_EQ(f.moveFiles(d + q("/out/a.csv"), d + q("/src/c.txt"), false), 0);
  EXPECT_EQ(readFile(d + q("/out/a.csv")), "c");
  EXPECT_EQ(f.moveFiles(d + q("/new/deep/x.csv"), d + q("/out/a.csv"), false), 0);
  EXPECT_EQ(readFile(d + q("/new/deep/x.csv")), "c");
  // A missing single source fails too, just like a pattern that matches nothing.
  EXPECT_EQ(f.moveFiles(d + q("/out/z"), d + q("/src/missing.csv"), false), 1);

  // Into an existing folder under the source's name; a folder onto a folder only with force.
  EXPECT_EQ(f.moveFiles(d + q("/out"), d + q("/new/deep/x.csv"), false), 0);
  EXPECT_EQ(readFile(d + q("/out/x.csv")), "c");
  // Both folders named m1 hold a top.txt and a sub with different files. A merge would put one.txt
  // next to two.txt or change the old top.txt, and the checks below look for both.
  ASSERT_TRUE(writeFile(d + q("/m1/sub/one.txt"), "1"));
  ASSERT_TRUE(writeFile(d + q("/m1/top.txt"), "t"));
  ASSERT_TRUE(writeFile(d + q("/m2/m1/sub/two.txt"), "2"));
  ASSERT_TRUE(writeFile(d + q("/m2/m1/top.txt"), "old"));
  EXPECT_EQ(f.moveFiles(d + q("/m2"), d + q("/m1"), false), 1);
  EXPECT_TRUE(exists(d + q("/m1/top.txt")));
  // With force the folder goes inside the existing one, under its own name; nothing is merged.
  EXPECT_EQ(f.moveFiles(d + q("/m2"), d + q("/m1"), true), 0);
  EXPECT_FALSE(exists(d + q("/m1")));
  EXPECT_EQ(readFile(d + q("/m2/m1/m1/top.txt")), "t");
  EXPECT_EQ(readFile(d + q("/m2/m1/m1/sub/one.txt")), "1");
  EXPECT_EQ(readFile(d + q("/m2/m1/top.txt")), "old");
  EXPECT_EQ(readFile(d + q("/m2/m1/sub/two.txt")), "2");
  EXPECT_FALSE(exists(d + q("/m2/m1/sub/one.txt")));
  // That name taken inside as well: nothing moves.
  ASSERT_TRUE(writeFile(d + q("/m1/again.txt"), "a"));
  EXPECT_EQ(f.moveFiles(d + q("/m2"), d + q("/m1"), true), 1);
  EXPECT_EQ(readFile(d + q("/m1/again.txt")), "a");
  EXPECT_FALSE(exists(d + q("/m2/m1/m1/again.txt")));
  // /renamed does not exist yet, so this is a plain rename and needs no force.
  EXPECT_EQ(f.moveFiles(d + q("/renamed"), d + q("/m2"), false), 0);
  EXPECT_EQ(readFile(d + q("/renamed/m1/m1/top.txt")), "t");
  EXPECT_EQ(f.moveFiles(d + q("/renamed/m1/inside"), d + q("/renamed"), true), 1) << "not into itself";
}

// Covers the drive as target, as source and as target of a wildcard. Force is set each time, so
// the refusal cannot be due to a missing flag.
TEST(LocalMove, S3PathsAreNotMoved) {
  const QString d = testsupport::makeTempDir(q("moves3"));
  ASSERT_TRUE(writeFile(d + q("/a.csv"), "a"));
  YrimFileInfo f(nullptr, d);
  EXPECT_EQ(f.moveFiles(q("s3:/x/a.csv"), d + q("/a.csv"), true), 1);
  EXPECT_EQ(f.moveFiles(d + q("/b.csv"), q("s3:/x/a.csv"), true), 1);
  EXPECT_EQ(f.moveFiles(q("s3:/x"), d + q("/*.csv"), true), 1);
  EXPECT_TRUE(exists(d + q("/a.csv")));
  // A relative path: a drive name mistaken for a local one would have made this folder in the
  // working directory.
  EXPECT_FALSE(exists(q("s3:"))) << "no local folder named after the drive";
}

// ---- Local copy ----

TEST(LocalCopy, FilesFoldersAndWildcards) {
  const QString d = testsupport::makeTempDir(q("copy"));
  YrimFileInfo f(nullptr, d);
  ASSERT_TRUE(writeFile(d + q("/src/a.csv"), "aaa"));
  ASSERT_TRUE(writeFile(d + q("/src/b.csv"), "bbb"));
  ASSERT_TRUE(writeFile(d + q("/src/sub/c.csv"), "ccc"));
  ASSERT_TRUE(QDir().mkpath(d + q("/into")));

  // As with moves, the target comes first. /into exists as a folder, so the file lands inside it.
  EXPECT_EQ(f.copyFiles(d + q("/into"), d + q("/src/a.csv"), false), 0);
  EXPECT_EQ(readFile(d + q("/into/a.csv")), "aaa") << "into a folder under the source's name";
  ASSERT_TRUE(writeFile(d + q("/into/a.csv"), "old"));
  EXPECT_EQ(f.copyFiles(d + q("/into/a.csv"), d + q("/src/b.csv"), false), 0);
  EXPECT_EQ(readFile(d + q("/into/a.csv")), "bbb") << "a single copy overwrites";
  EXPECT_EQ(f.copyFiles(d + q("/made/deep/x.csv"), d + q("/src/a.csv"), false), 0);
  EXPECT_EQ(readFile(d + q("/made/deep/x.csv")), "aaa");
  // A failed copy must not leave an empty target behind, which the next check looks for.
  EXPECT_EQ(f.copyFiles(d + q("/into/z.csv"), d + q("/src/missing.csv"), false), 1);
  EXPECT_FALSE(exists(d + q("/into/z.csv")));

  // A missing source folder and a pattern without matches are both failures, the same as for
  // moves.
  EXPECT_EQ(f.copyFiles(d + q("/w"), d + q("/none/*.csv"), false), 1);
  EXPECT_EQ(f.copyFiles(d + q("/w"), d + q("/src/*.txt"), false), 1);
  ASSERT_TRUE(writeFile(d + q("/w/b.csv"), "kept"));
  LogCapture log;
  // As with a wildcard move, a target that is kept still gives 0 and is reported in the log only.
  EXPECT_EQ(f.copyFiles(d + q("/w"), d + q("/src/*.csv"), false), 0);
  EXPECT_EQ(readFile(d + q("/w/a.csv")), "aaa");
  EXPECT_EQ(readFile(d + q("/w/b.csv")), "kept");
  EXPECT_TRUE(log.contains(q("Cannot copy ") + d + q("/src/b.csv"))) << log.all().toStdString();
  EXPECT_EQ(f.copyFiles(d + q("/w"), d + q("/src/*.csv"), true), 0);
  EXPECT_EQ(readFile(d + q("/w/b.csv")), "bbb");
  // The wildcard works on /src alone and does not reach down into sub.
  EXPECT_FALSE(exists(d + q("/w/sub")));

  // Copying a folder needs two things: force, and a target folder that already exists. This call
  // lacks the first, the next one the second, and the third has both and creates /into/src.
  EXPECT_EQ(f.copyFiles(d + q("/into"), d + q("/src"), false), 1);
  EXPECT_EQ(f.copyFiles(d + q("/nofolder"), d + q("/src"), true), 1);
  EXPECT_EQ(f.copyFiles(d + q("/into"), d + q("/src"), true), 0);
  EXPECT_EQ(readFile(d + q("/into/src/sub/c.csv")), "ccc");
  EXPECT_EQ(readFile(d + q("/src/sub/c.csv")), "ccc");
  EXPECT_EQ(f.copyFiles(d + q("/src/sub"), d + q("/src"), true), 1) << "not into itself";
  // The complete listing also proves that the failed calls left nothing in /into, hidden names
  // included.
  EXPECT_EQ(namesIn(d + q("/into")), (QStringList{q("a.csv"), q("src")}));
}

TEST(LocalCopy, KeepsPermissionsAndTimeOfTheSource) {
  const QString d = testsupport::makeTempDir(q("attrs"));
  ASSERT_TRUE(writeFile(d + q("/s.sh"), "#!/bin/sh\n"));
  // The execute bits are not among those a newly created file normally gets, so equal permissions
  // show that they were carried over.
  ASSERT_EQ(chmod(QFile::encodeName(d + q("/s.sh")).constData(), 0750), 0);
  // Whole seconds, so a file system with coarse time stamps can still store the value exactly.
  const QDateTime when = QDateTime::fromSecsSinceEpoch(1709629623);
  {
    // The inner block closes the file before the copy reads it.
    QFile s(d + q("/s.sh"));
    ASSERT_TRUE(s.open(QIODevice::ReadWrite));
    ASSERT_TRUE(s.setFileTime(when, QFileDevice::FileModificationTime));
  }
  YrimFileInfo f(nullptr, d);
  EXPECT_EQ(f.copyFiles(d + q("/t.sh"), d + q("/s.sh"), false), 0);
  EXPECT_EQ(QFileInfo(d + q("/t.sh")).permissions(), QFileInfo(d + q("/s.sh")).permissions());
  EXPECT_EQ(QFileInfo(d + q("/t.sh")).lastModified(), when);
}

// ---- The S3 drive ----

class S3Copy : public S3DriveTest {
 protected:
  void TearDown() override {
    // The part size is static and outlasts a test, so it goes back to 1 GiB here. The cast comes
    // before the shift to do the arithmetic in 64 bits.
    YrimFileInfo::setPartCopySize(int64_t(1) << 30);
    S3DriveTest::TearDown();
  }
  // Writes straight into the server's store, so preparing a test neither uses the code under test
  // nor depends on it.
  void put(const QString& key, const QByteArray& data) { ASSERT_TRUE(server().putObject(bucket(), key, data)); }
  // Returns empty data for a missing object after recording the failure, so tests on empty objects
  // check objectExists as well.
  QByteArray get(const QString& key) {
    QByteArray data;
    EXPECT_TRUE(server().getObject(bucket(), key, &data)) << key.toStdString();
    return data;
  }
};

// Each key is hard on one of the encodings it passes through: blanks, accents, +, ? and # in a
// URL, & and angle brackets in XML, and blanks at the ends or alone where a text might be trimmed.
const char* const kOddKeys[] = {"dir/my file.csv", "caf\xc3\xa9/\xc3\xa9t\xc3\xa9.csv", "a&b.csv", "x<y>.csv", " lead",
                                "trail ", "a+b=c?d#e.csv", "   "};

// Every key goes up, from object to object and back down. The content is checked after each step,
// so a failure shows which direction lost the key or the data.
TEST_F(S3Copy, EveryDirectionWithOddKeys) {
  const QString d = testsupport::makeTempDir(q("s3copy"));
  YrimFileInfo f(&gp, q("s3:/"));
  QByteArray data;
  for (int i = 0; i < 70000; ++i) data += char('a' + i % 26);
  ASSERT_TRUE(writeFile(d + q("/in.bin"), data));
  for (const char* k : kOddKeys) {
    const QString key = q(k);
    EXPECT_EQ(f.copyFiles(q("s3:/up/") + key, d + q("/in.bin"), false), 0) << k;
    EXPECT_EQ(get(q("up/") + key), data) << k;
    EXPECT_EQ(f.copyFiles(q("s3:/copied/") + key, q("s3:/up/") + key, false), 0) << k;
    EXPECT_EQ(get(q("copied/") + key), data) << k;
    // The keys contain slashes and blanks, so the local name is made from a hash; it only has to
    // differ from key to key.
    const QString local = d + q("/back-") + QString::number(qHash(key));
    EXPECT_EQ(f.copyFiles(local, q("s3:/copied/") + key, false), 0) << k;
    EXPECT_EQ(readFile(local), data) << k;
  }
  // Catches a request that the server turned down even if the copy still came out right.
  for (const auto& r : server().requests()) EXPECT_TRUE(r.refused.isEmpty()) << r.url.toStdString();
}

TEST_F(S3Copy, EmptyFilesMakeEmptyObjectsAndBack) {
  const QString d = testsupport::makeTempDir(q("empty"));
  ASSERT_TRUE(writeFile(d + q("/e.csv"), ""));
  YrimFileInfo f(&gp, q("s3:/"));
  EXPECT_EQ(f.copyFiles(q("s3:/e.csv"), d + q("/e.csv"), false), 0);
  // Existence is asserted separately because empty data alone would not prove that an object was
  // made.
  ASSERT_TRUE(server().objectExists(bucket(), q("e.csv")));
  EXPECT_EQ(get(q("e.csv")), QByteArray());
  EXPECT_EQ(f.copyFiles(q("s3:/e2.csv"), q("s3:/e.csv"), false), 0);
  EXPECT_TRUE(server().objectExists(bucket(), q("e2.csv")));
  // Starts with old content, so a copy that skips writing because there are no bytes would be
  // noticed.
  ASSERT_TRUE(writeFile(d + q("/back.csv"), "old"));
  EXPECT_EQ(f.copyFiles(d + q("/back.csv"), q("s3:/e2.csv"), false), 0);
  EXPECT_TRUE(exists(d + q("/back.csv")));
  EXPECT_EQ(readFile(d + q("/back.csv")), QByteArray());
}

// Force is set in all three directions, and still a source that cannot be read must neither
// replace, truncate nor create the target.
TEST_F(S3Copy, AMissingSourceLeavesTheDestinationAsItWas) {
  const QString d = testsupport::makeTempDir(q("missing"));
  ASSERT_TRUE(writeFile(d + q("/keep.csv"), "keep"));
  YrimFileInfo f(&gp, q("s3:/"));
  EXPECT_EQ(f.copyFiles(d + q("/keep.csv"), q("s3:/nothing.csv"), true), 1);
  EXPECT_EQ(readFile(d + q("/keep.csv")), "keep");
  // One name in the folder means that no temporary file remained either.
  EXPECT_EQ(namesIn(d), QStringList{q("keep.csv")});
  EXPECT_EQ(f.copyFiles(q("s3:/copy.csv"), q("s3:/nothing.csv"), true), 1);
  EXPECT_FALSE(server().objectExists(bucket(), q("copy.csv")));
  EXPECT_EQ(f.copyFiles(q("s3:/up.csv"), d + q("/nothing.csv"), true), 1);
  EXPECT_FALSE(server().objectExists(bucket(), q("up.csv")));
}

TEST_F(S3Copy, TheSizeOfTheFacadesOwnPathIsAskedOnceOrTakenFromTheCache) {
  put(q("src.csv"), "12345");
  YrimFileInfo f(&gp, q("s3:/src.csv"));
  EXPECT_EQ(f.copyFiles(q("s3:/c1.csv"), q("s3:/src.csv"), false), 0);
  // Copying between objects moves no data through the client: one request for the size, then a PUT
  // that names its source in a header.
  auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, q("HEAD")) << "a size never asked is asked first";
  EXPECT_EQ(reqs[1].method, q("PUT"));
  EXPECT_EQ(reqs[1].headers.value(q("x-amz-copy-source")), q("/") + bucket() + q("/src.csv"));
  server().clearRequests();
  // This call sends the one HEAD seen below. If the copy did not reuse the answer, there would be
  // three requests and not two.
  EXPECT_EQ(f.size(), 5);
  EXPECT_EQ(f.copyFiles(q("s3:/c2.csv"), q("s3:/src.csv"), false), 0);
  reqs = server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, q("HEAD"));
  EXPECT_EQ(reqs[1].method, q("PUT")) << "the size the facade knows serves the copy";
  EXPECT_EQ(get(q("c2.csv")), "12345");
}

TEST_F(S3Copy, LargeFilesGoUpPartByPart) {
  const QString d = testsupport::makeTempDir(q("large"));
  // 52441145 bytes in all; the odd 12345 keep the size from being a round number that divides
  // evenly.
  QByteArray data(52428800 + 12345, '\0');
  // Stamps each block of 4096 bytes with the low byte of its number, so the data is not all zeros
  // and a shift of a few bytes shows.
  for (int i = 0; i < data.size(); i += 4096) data[i] = char(i / 4096);
  ASSERT_TRUE(writeFile(d + q("/big.bin"), data));
  YrimFileInfo f(&gp, q("s3:/"));
  EXPECT_EQ(f.copyFiles(q("s3:/big.bin"), d + q("/big.bin"), false), 0);
  int parts = 0;
  for (const auto& r : server().requests())
    if (r.method == q("PUT") && r.url.contains(q("partNumber="))) ++parts;
  EXPECT_EQ(parts, 10);
  // Compared inside EXPECT_TRUE so that a failure does not print 50 MB of data.
  EXPECT_TRUE(get(q("big.bin")) == data);
  // With the local file gone, the comparison at the end can only succeed on downloaded data.
  ASSERT_TRUE(QFile::remove(d + q("/big.bin")));
  EXPECT_EQ(f.copyFiles(d + q("/big.bin"), q("s3:/big.bin"), false), 0);
  EXPECT_TRUE(readFile(d + q("/big.bin")) == data);
}

TEST_F(S3Copy, DeleteSendsOneRequestAfterTheLocalEntries) {
  const QString d = testsupport::makeTempDir(q("s3del"));
  ASSERT_TRUE(writeFile(d + q("/local.csv"), "l"));
  for (const char* k : kOddKeys) put(q(k), "x");
  // Stands for everything that was not listed and must outlive the call.
  put(q("other"), "x");
  QStringList paths{d + q("/local.csv")};
  for (const char* k : kOddKeys) paths << q("s3:/") + q(k);
  YrimFileInfo f(&gp, q("s3:/"));
  EXPECT_EQ(f.deleteFiles(paths, false), 0);
  EXPECT_FALSE(exists(d + q("/local.csv")));
  for (const char* k : kOddKeys) EXPECT_FALSE(server().objectExists(bucket(), q(k))) << k;
  EXPECT_TRUE(server().objectExists(bucket(), q("other")));
  const auto reqs = server().requests();
  // All eight keys travel in one request, and the local file causes none.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, q("POST"));
  EXPECT_EQ(reqs[0].url, q("/") + bucket() + q("?delete"));
  const QString body = QString::fromUtf8(reqs[0].body);
  EXPECT_TRUE(body.contains(q("<Key>dir/my file.csv</Key>"))) << body.toStdString();
  EXPECT_TRUE(body.contains(q("<Key>a&amp;b.csv</Key>")));
  EXPECT_TRUE(body.contains(q("<Key>x&lt;y&gt;.csv</Key>")));
  EXPECT_TRUE(body.contains(q("<Key>caf\xc3\xa9/\xc3\xa9t\xc3\xa9.csv</Key>")));
  // A leading blank is written as a character reference, since a parser that trims texts would
  // drop a plain one and another key would be deleted. Blanks inside a key stay as they are.
  EXPECT_TRUE(body.contains(q("<Key>&#32;lead</Key>")));

  // A local failure sends nothing.
  server().clearRequests();
  ASSERT_TRUE(writeFile(d + q("/ro.csv"), "r"));
  makeReadOnly(d + q("/ro.csv"));
  // Local paths are handled before the drive is contacted, so the failure on ro.csv keeps the
  // listed object alive.
  EXPECT_EQ(f.deleteFiles({d + q("/ro.csv"), q("s3:/other")}, false), 1);
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(server().objectExists(bucket(), q("other")));
}

// 2001 keys make batches of 1000, 1000 and 1. Only the first and the last key exist, which shows
// that the outer batches took effect and that deleting absent keys still counts as success.
TEST_F(S3Copy, DeletesAreSentInBatchesOfAThousandKeys) {
  QStringList paths;
  for (int i = 0; i < 2001; ++i) paths << QStringLiteral("s3:/k%1").arg(i);
  put(q("k0"), "x");
  put(q("k2000"), "x");
  YrimFileInfo f(&gp, q("s3:/"));
  EXPECT_EQ(f.deleteFiles(paths, false), 0);
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body.count("<Object>"), 1000);
  EXPECT_EQ(reqs[1].body.count("<Object>"), 1000);
  EXPECT_EQ(reqs[2].body.count("<Object>"), 1);
  EXPECT_FALSE(server().objectExists(bucket(), q("k0")));
  EXPECT_FALSE(server().objectExists(bucket(), q("k2000")));
}

// ---- Recorded replies ----

QByteArray reply(const char* status, const QByteArray& body, const QByteArray& headers = QByteArray()) {
  // The length is taken from the body, so callers cannot get it wrong. Text passed as headers must
  // end each line with CR LF, as Content-Length follows directly.
  return QByteArray("HTTP/1.1 ") + status + "\r\nConnection: close\r\n" + headers + "Content-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray headReply(int64_t size) {
  // Announces a size but carries no body, as replies to HEAD do. The cast is needed because
  // QByteArray::number has no overload for long, which int64_t may be.
  return QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ") + QByteArray::number(qlonglong(size)) +
         "\r\n\r\n";
}

// The later part, complete and abandon requests must all carry the upload id given here.
const QByteArray kInitiated =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>copy.bin</Key>"
    "<UploadId>up-1</UploadId></InitiateMultipartUploadResult>";

// Each part gets its own tag, so the final request can be checked for pairing every part number
// with the right one.
QByteArray copied(int n) {
  return "<CopyPartResult><LastModified>2024-03-05T09:07:03.000Z</LastModified><ETag>&quot;etag-" +
         QByteArray::number(n) + "&quot;</ETag></CopyPartResult>";
}

class RecordedPartCopy : public ::testing::Test {
 protected:
  // Stops the test here if the library cannot be loaded, before any request is tried.
  void SetUp() override { ASSERT_FALSE(loadCurl(curlFunctions())); }
  void TearDown() override { YrimFileInfo::setPartCopySize(int64_t(1) << 30); }
  // Points the drive at the canned server. The tests call it before they create the facade that
  // sends requests.
  void useServer(const CannedHttpServer& s) {
    testsupport::useCannedDrive(gp.s3Drive, s);
  }
  GlobalParameters gp;
};

// An object size with the byte ranges it should be split into, both ends inclusive. An empty list
// stands for one plain copy request.
struct PartCase {
  int64_t size;
  std::vector<const char*> ranges;
};

// Covers both sides of the limit: 999 bytes go in one plain copy, while 1000, exactly the part
// size, already use the part upload with a single part. For 2500 the last range is the short one,
// 2000-2499. The three cases take 2, 4 and 6 requests.
TEST_F(RecordedPartCopy, PartsOfThePartSizeCoverTheObject) {
  const int64_t part = 1000;
  const PartCase cases[] = {{999, {}}, {1000, {"0-999"}}, {2500, {"0-999", "1000-1999", "2000-2499"}}};
  for (const PartCase& c : cases) {
    YrimFileInfo::setPartCopySize(part);
    // The replies are laid out in the order in which the requests have to come: size, start, one
    // per part, completion.
    std::vector<QByteArray> replies{headReply(c.size)};
    if (c.ranges.empty()) {
      replies.push_back(reply("200 OK", "<CopyObjectResult><ETag>&quot;x&quot;</ETag></CopyObjectResult>"));
    } else {
      replies.push_back(reply("200 OK", kInitiated));
      for (size_t i = 0; i < c.ranges.size(); ++i) replies.push_back(reply("200 OK", copied(int(i) + 1)));
      replies.push_back(reply("200 OK", "<CompleteMultipartUploadResult><Key>copy.bin</Key></CompleteMultipartUploadResult>"));
    }
    CannedHttpServer s(replies);
    useServer(s);
    YrimFileInfo f(&gp, q("s3:/"));
    EXPECT_EQ(f.copyFiles(q("s3:/copy.bin"), q("s3:/big file.bin"), false), 0) << c.size;
    const auto reqs = s.requests();
    // Must stop the test on a mismatch, as the checks below index into the list.
    ASSERT_EQ(reqs.size(), replies.size()) << c.size;
    // The blank in the key is sent as %20, both in this path and in the copy source header.
    EXPECT_TRUE(reqs[0].startsWith("HEAD /b/big%20file.bin HTTP/1.1")) << reqs[0].constData();
    if (c.ranges.empty()) {
      EXPECT_TRUE(reqs[1].startsWith("PUT /b/copy.bin HTTP/1.1"));
      EXPECT_TRUE(reqs[1].contains("\r\nx-amz-copy-source:/b/big%20file.bin\r\n"));
      EXPECT_FALSE(reqs[1].contains("x-amz-copy-source-range"));
      continue;
    }
    EXPECT_TRUE(reqs[1].startsWith("POST /b/copy.bin?uploads= HTTP/1.1"));
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      // Skips the size request and the start request; part numbers count from 1.
      const QByteArray& r = reqs[2 + i];
      EXPECT_TRUE(r.startsWith("PUT /b/copy.bin?partNumber=" + QByteArray::number(int(i) + 1) + "&uploadId=up-1 HTTP/1.1"))
          << r.constData();
      EXPECT_TRUE(r.contains(QByteArray("\r\nx-amz-copy-source-range:bytes=") + c.ranges[i] + "\r\n")) << r.constData();
      EXPECT_TRUE(r.contains("\r\nx-amz-copy-source:/b/big%20file.bin\r\n"));
    }
    const QByteArray& complete = reqs.back();
    EXPECT_TRUE(complete.startsWith("POST /b/copy.bin?uploadId=up-1 HTTP/1.1")) << complete.constData();
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      // Number and tag must match part by part, with the quotes of the tag escaped again for XML.
      EXPECT_TRUE(complete.contains("<Part><PartNumber>" + QByteArray::number(int(i) + 1) + "</PartNumber><ETag>&quot;etag-" +
                                    QByteArray::number(int(i) + 1) + "&quot;</ETag></Part>"))
          << complete.constData();
    }
  }
}

// The second part is answered with status 200 but without an ETag, so only the body reveals the
// failure. The third part is then never requested: the fifth and last request is the DELETE that
// drops the upload.
TEST_F(RecordedPartCopy, AFailedPartAbandonsTheUpload) {
  YrimFileInfo::setPartCopySize(1000);
  CannedHttpServer s({headReply(2500), reply("200 OK", kInitiated), reply("200 OK", copied(1)),
                      reply("200 OK", "<CopyPartResult></CopyPartResult>"), reply("204 No Content", "")});
  useServer(s);
  LogCapture log;
  YrimFileInfo f(&gp, q("s3:/"));
  EXPECT_EQ(f.copyFiles(q("s3:/copy.bin"), q("s3:/big.bin"), false), 1);
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_TRUE(reqs[4].startsWith("DELETE /b/copy.bin?uploadId=up-1 HTTP/1.1")) << reqs[4].constData();
  // The unusable reply itself is expected in the log, beginning with its root element.
  EXPECT_TRUE(log.contains(q("Error S3: <CopyPartResult>"))) << log.all().toStdString();
}

TEST_F(RecordedPartCopy, AShortReadFailsTheCopyAndLeavesTheTarget) {
  const QString d = testsupport::makeTempDir(q("short"));
  ASSERT_TRUE(writeFile(d + q("/t.csv"), "previous"));
  // The size says 100 bytes; the object's reply brings only 40.
  CannedHttpServer s({headReply(100), reply("200 OK", QByteArray(40, 'z'))});
  useServer(s);
  YrimFileInfo f(&gp, q("s3:/"));
  EXPECT_EQ(f.copyFiles(d + q("/t.csv"), q("s3:/obj.csv"), false), 1);
  // The old content survives because the target may be replaced only after all bytes have arrived.
  EXPECT_EQ(readFile(d + q("/t.csv")), "previous");
  EXPECT_EQ(namesIn(d), QStringList{q("t.csv")}) << "no temporary file left behind";
}

}  // namespace
