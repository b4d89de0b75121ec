// Zip archives and plain files on the S3 drive through ArchiveInputFile, against the test
// server.

#include <gtest/gtest.h>

#include <vector>

#include "fileaccess/ArchiveInputFile.h"
#include "tests/common/TestSupport.h"
#include "tests/common/S3DriveTest.h"

namespace {

using testsupport::S3DriveTest;

// 23 bytes, from lines of 8, 8 and 7. The plain-object test checks that number itself, so it has
// to change along with this text.
const QByteArray kInCsv("id;name\n1;alpha\n2;beta\n");

// Stops at the first read that returns less than chunk, so it relies on the reader filling each
// request except the last. 23 bytes in chunks of 7 come as 7, 7, 7 and 2; 300000 bytes in chunks
// of 10000 take thirty full reads and a last one of 0. A negative result fails the test and also
// ends the loop.
QByteArray readAllOf(ArchiveInputFile& in, int chunk) {
  QByteArray out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  for (;;) {
    const int r = in.read(buf.data(), chunk);
    EXPECT_GE(r, 0);
    if (r <= 0) break;
    out.append(buf.data(), r);
    if (r < chunk) break;
  }
  return out;
}

// Makes the archive for tests that run against the bucket supplied by the base fixture. The
// archive is built in a local folder and handed back as bytes, so a test can upload it and also
// keep a local copy.
class S3ArchiveInput : public S3DriveTest {
 protected:
  // A zip made by python's zipfile: the csv, a second entry, and an incompressible entry
  // large enough that the archive spans several read-ahead windows.
  QByteArray makeZip(QByteArray* big) {
    const QString dir = testsupport::makeTempDir(QStringLiteral("s3zip"));
    *big = QByteArray();
    // A fixed seed gives the same bytes in each run. Only the top byte of x is kept, because the
    // low bits of such a generator repeat after short periods and would compress. The unsigned
    // multiplication wraps by definition.
    uint32_t x = 99;
    for (int i = 0; i < 300000; ++i) {
      x = x * 1664525u + 1013904223u;
      big->append(char(x >> 24));
    }
    EXPECT_TRUE(testsupport::writeFile(dir + "/in.csv", kInCsv));
    EXPECT_TRUE(testsupport::writeFile(dir + "/big.bin", *big));
    const char* script =
        "import sys, zipfile\n"
        "d = sys.argv[1]\n"
        "with zipfile.ZipFile(d + '/data.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.write(d + '/in.csv', 'folder/part1.csv')\n"
        "    z.write(d + '/big.bin', 'big.bin')\n"
        "    z.writestr('folder/part2.csv', b'id;name\\n3;gamma\\n')\n";
    QByteArray err;
    // A failing script only records an error here and does not stop the helper, so the caller
    // tests the returned archive for being empty before it uploads it.
    EXPECT_EQ(testsupport::run({"python3", "-c", script, dir}, nullptr, &err), 0) << err.toStdString();
    return testsupport::readFile(dir + "/data.zip");
  }
};

TEST_F(S3ArchiveInput, ZipEntriesReadTheSameBytesAsLocally) {
  QByteArray big;
  const QByteArray zip = makeZip(&big);
  ASSERT_FALSE(zip.isEmpty());
  ASSERT_TRUE(server().putObject(bucket(), "in/data.zip", zip));
  const QString local = testsupport::makeTempDir(QStringLiteral("s3zipl")) + "/data.zip";
  ASSERT_TRUE(testsupport::writeFile(local, zip));

  struct Case {
    const char* entry;  // after "data.zip"
    const QByteArray* expected;
  };
  const QByteArray part2("id;name\n3;gamma\n");
  // The second case names no entry and expects the bytes of folder/part1.csv, the entry written
  // first.
  const Case cases[] = {{"@folder/part1.csv", &kInCsv}, {"", &kInCsv}, {"@big.bin", &big}, {"@folder/part2.csv", &part2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Forgets the upload and the requests of earlier cases, so that the limit below counts this
    // case alone.
    server().clearRequests();
    ArchiveInputFile remote(&gp, QStringLiteral("s3:/in/data.zip") + c.entry, false);
    ASSERT_TRUE(remote.isOpen());
    EXPECT_EQ(remote.kind(), ArchiveInputFile::ZipEntry);
    EXPECT_EQ(remote.size(), double(c.expected->size()));
    const QByteArray got = readAllOf(remote, 10000);
    EXPECT_TRUE(got == *c.expected);
    // The local twin opens with the same suffix and no parameters object, and must deliver what
    // the drive did.
    ArchiveInputFile here(nullptr, local + c.entry, false);
    EXPECT_TRUE(readAllOf(here, 10000) == got);
    // The directory is read through the window: each request a ranged GET (or the size).
    const auto requests = server().requests();
    // big.bin takes 31 calls of read() at 10000 bytes each, so one request per call would already
    // break this limit.
    EXPECT_LT(requests.size(), size_t(30));
    for (const auto& r : requests) {
      if (r.method == QLatin1String("GET")) EXPECT_TRUE(r.headers.contains(QStringLiteral("range"))) << r.url.toStdString();
    }
  }

  ArchiveInputFile in(&gp, QStringLiteral("s3:/in/data.zip@folder/part1.csv"), false);
  ASSERT_TRUE(in.isOpen());
  // Moves the open file to another entry of the same archive. Reading then starts at the beginning
  // of that entry: its 16 bytes arrive in one short read of the 100 asked for.
  EXPECT_TRUE(in.switchZipEntry(QStringLiteral("s3:/in/data.zip@folder/part2.csv")));
  EXPECT_EQ(readAllOf(in, 100), part2);
  EXPECT_FALSE(in.switchZipEntry(local + "@folder/part1.csv")) << "a local archive is another archive";
}

TEST_F(S3ArchiveInput, PlainObjectsAndMissingArchives) {
  ASSERT_TRUE(server().putObject(bucket(), "in.csv", kInCsv));
  ArchiveInputFile plain(&gp, QStringLiteral("s3:/in.csv"), false);
  ASSERT_TRUE(plain.isOpen());
  EXPECT_EQ(plain.kind(), ArchiveInputFile::Plain);
  EXPECT_EQ(plain.size(), 23.0);
  // A chunk of 7 does not divide 23, so the last read is a short one of 2 bytes.
  EXPECT_EQ(readAllOf(plain, 7), kInCsv);

  // Nothing was stored under this key. The constructor reports that through isOpen() alone.
  ArchiveInputFile missing(&gp, QStringLiteral("s3:/none.zip@folder/part1.csv"), false);
  EXPECT_FALSE(missing.isOpen());
}

}  // namespace
