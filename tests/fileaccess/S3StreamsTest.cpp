// The S3 object reader and writer against the test server, whose signature check sees and
// records every request.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fileaccess/MyReadFile.h"
#include "fileaccess/MyReadFileS3.h"
#include "fileaccess/MyWriteFile.h"
#include "fileaccess/MyWriteFileS3.h"
#include "tests/common/TestSupport.h"
#include "tests/fileaccess/CannedHttpServer.h"
#include "tests/common/S3DriveTest.h"

namespace {

using testsupport::CannedHttpServer;
using testsupport::LogCapture;
using testsupport::S3DriveTest;
using testsupport::S3RecordedRequest;

// Bytes that differ at every offset of a part, so that a misplaced byte shows.
QByteArray pattern(int n) {
  QByteArray b(n, Qt::Uninitialized);
  uint32_t x = 2463534242u;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = char(x);
  }
  return b;
}

std::unique_ptr<MyWriteFile> writer(GlobalParameters* gp, const char* path) {
  return std::unique_ptr<MyWriteFile>(MyWriteFile::newMyWriteFile(gp, QString::fromUtf8(path), false));
}

std::unique_ptr<MyReadFile> reader(GlobalParameters* gp, const char* path) {
  return std::unique_ptr<MyReadFile>(MyReadFile::newMyReadFile(gp, QString::fromUtf8(path), false, false));
}

bool hasErrorLine(const LogCapture& log, const char* text) {
  for (const auto& l : log.lines()) {
    if (l.level == MainUI::Error && l.text.contains(QString::fromUtf8(text))) return true;
  }
  return false;
}

class S3Writer : public S3DriveTest {};

TEST_F(S3Writer, ASmallObjectIsOnePut) {
  const QByteArray data = pattern(100);
  auto w = writer(&gp, "s3:/dir/small.bin");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->canSeek);
  EXPECT_EQ(w->seek(0), 1);
  EXPECT_EQ(w->write(data.constData(), 60), 0);
  EXPECT_TRUE(server().requests().empty()) << "nothing is sent before the close";
  EXPECT_EQ(w->close(data.constData() + 60, 40), 0);
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].url, target("dir/small.bin"));
  EXPECT_EQ(reqs[0].body, data);
  EXPECT_EQ(reqs[0].status, 200);
  QByteArray stored;
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("dir/small.bin"), &stored));
  EXPECT_EQ(stored, data);
}

TEST_F(S3Writer, AWriterThatReceivedNothingMakesAnEmptyObject) {
  auto w = writer(&gp, "s3:/empty.csv");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->close(nullptr, 0), 0);
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_TRUE(reqs[0].body.isEmpty());
  QByteArray stored("x");
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("empty.csv"), &stored));
  EXPECT_TRUE(stored.isEmpty());
}

// The parts of the requests of a multipart upload, in order: their sizes, and whether it
// began with an initiation and ended with a completion.
struct UploadShape {
  bool initiated = false;
  std::vector<int> parts;
  bool completed = false;
};

UploadShape shapeOf(const std::vector<S3RecordedRequest>& reqs) {
  UploadShape s;
  for (const auto& r : reqs) {
    if (r.method == "POST" && r.url.endsWith(QLatin1String("?uploads="))) s.initiated = true;
    if (r.method == "PUT" && r.url.contains(QLatin1String("partNumber="))) {
      EXPECT_TRUE(r.url.contains(QStringLiteral("partNumber=%1&uploadId=").arg(s.parts.size() + 1))) << r.url.toStdString();
      EXPECT_EQ(r.headers.value(QStringLiteral("content-length")).toInt(), r.body.size());
      s.parts.push_back(r.body.size());
    }
    if (r.method == "POST" && r.url.contains(QLatin1String("?uploadId="))) s.completed = true;
    EXPECT_TRUE(r.refused.isEmpty()) << r.url.toStdString() << " " << r.refused.toStdString();
  }
  return s;
}

TEST_F(S3Writer, ALargeObjectIsUploadedInPartsAndReadsBackByRange) {
  const QByteArray data = pattern(20971520);
  auto w = writer(&gp, "s3:/big/data.bin");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->close(data.constData(), uint32_t(data.size())), 0);
  const UploadShape s = shapeOf(server().requests());
  EXPECT_TRUE(s.initiated);
  EXPECT_EQ(s.parts, (std::vector<int>{5335040, 5335040, 5335040, 4966400}));
  EXPECT_TRUE(s.completed);
  QByteArray stored;
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("big/data.bin"), &stored));
  EXPECT_TRUE(stored == data);

  server().clearRequests();
  auto r = reader(&gp, "s3:/big/data.bin");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isOpen());
  EXPECT_EQ(r->size(), 20971520);
  EXPECT_EQ(r->seek(100), 0);
  char buf[10];
  EXPECT_EQ(r->read(buf, 10), 10u);
  EXPECT_EQ(QByteArray(buf, 10), data.mid(100, 10));
  EXPECT_EQ(r->pos(), 110u);
  EXPECT_EQ(r->size(), 20971520);  // asked once
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].url, target("big/data.bin"));
  EXPECT_EQ(reqs[1].headers.value(QStringLiteral("range")), "bytes=100-109");
  EXPECT_EQ(reqs[1].status, 206);
}

TEST_F(S3Writer, AFullPartGoesAtOnceAndTheCloseSendsNoEmptyPart) {
  const QByteArray data = pattern(5335040);
  auto w = writer(&gp, "s3:/part.bin");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->write(data.constData(), uint32_t(data.size())), 0);
  UploadShape s = shapeOf(server().requests());
  EXPECT_TRUE(s.initiated);
  EXPECT_EQ(s.parts, std::vector<int>{5335040});
  EXPECT_FALSE(s.completed);
  EXPECT_EQ(w->pos(), 5335040u);
  EXPECT_EQ(w->close(nullptr, 0), 0);
  s = shapeOf(server().requests());
  EXPECT_EQ(s.parts, std::vector<int>{5335040});
  EXPECT_TRUE(s.completed);
  QByteArray stored;
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("part.bin"), &stored));
  EXPECT_TRUE(stored == data);
}

TEST_F(S3Writer, SmallWritesAreGatheredIntoParts) {
  const QByteArray data = pattern(5335040 + 1000);
  auto w = writer(&gp, "s3:/gathered.bin");
  ASSERT_TRUE(w);
  for (int at = 0; at < data.size(); at += 65536) {
    const int n = std::min(65536, data.size() - at);
    ASSERT_EQ(w->write(data.constData() + at, uint32_t(n)), 0);
  }
  EXPECT_EQ(w->close(nullptr, 0), 0);
  const UploadShape s = shapeOf(server().requests());
  EXPECT_EQ(s.parts, (std::vector<int>{5335040, 1000}));
  QByteArray stored;
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("gathered.bin"), &stored));
  EXPECT_TRUE(stored == data);
}

TEST_F(S3Writer, AFailedPartAbandonsTheUploadAndCreatesNothing) {
  const QByteArray data = pattern(5335040);
  auto w = writer(&gp, "s3:/broken.bin");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->write(data.constData(), uint32_t(data.size())), 0);
  LogCapture log;
  const QByteArray login = drive.login;
  drive.login = "SOMEONEELSE";  // the next part is refused
  EXPECT_EQ(w->write(data.constData(), uint32_t(data.size())), 1);
  EXPECT_TRUE(hasErrorLine(log, "Error S3: ")) << log.all().toStdString();
  drive.login = login;
  EXPECT_EQ(w->write("x", 1), 1) << "a failed writer accepts nothing more";
  EXPECT_EQ(w->close("tail", 4), 1);
  const auto reqs = server().requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_TRUE(reqs.back().url.contains(QLatin1String("?uploadId="))) << reqs.back().url.toStdString();
  // s3rver has no abort (it answers 405); the canned tests below see a server that has one.
  EXPECT_FALSE(shapeOf({reqs.front()}).completed);
  for (const auto& r : reqs) EXPECT_FALSE(r.url.contains(QLatin1String("uploadId=")) && r.method == "POST");
  EXPECT_FALSE(server().objectExists(bucket(), QStringLiteral("broken.bin")));
}

TEST_F(S3Writer, ARefusedPutFailsTheClose) {
  drive.password = "not-the-secret";
  auto w = writer(&gp, "s3:/refused.csv");
  ASSERT_TRUE(w);
  LogCapture log;
  EXPECT_EQ(w->close("a;b\n", 4), 1);
  EXPECT_TRUE(hasErrorLine(log, "SignatureDoesNotMatch")) << log.all().toStdString();
  EXPECT_FALSE(server().objectExists(bucket(), QStringLiteral("refused.csv")));
}

TEST(S3WriterParts, PartsGrowWithTheirNumber) {
  const struct {
    int part;
    uint32_t size;
  } cases[] = {{1, 5335040},   {24, 5335040},  {25, 10485760}, {49, 10485760},  {50, 26214400},
               {74, 26214400}, {75, 52428800}, {99, 52428800}, {100, 104857600}, {9999, 104857600}};
  for (const auto& c : cases) EXPECT_EQ(MyWriteFileS3::partSizeFor(c.part), c.size) << c.part;
}

class S3Reader : public S3DriveTest {};

TEST_F(S3Reader, ReadsAtTheEndOfTheObject) {
  const QByteArray data = pattern(30);
  ASSERT_TRUE(server().putObject(bucket(), QStringLiteral("k.bin"), data));
  auto r = reader(&gp, "s3:/k.bin");
  ASSERT_TRUE(r);
  LogCapture log;
  char buf[64];
  // Unknown size: a range past the end is the end of the data, not an error.
  EXPECT_EQ(r->seek(40), 0);
  EXPECT_EQ(r->read(buf, 10), 0u);
  EXPECT_EQ(r->seek(25), 0);
  EXPECT_EQ(r->read(buf, 10), 5u);
  EXPECT_EQ(QByteArray(buf, 5), data.mid(25));
  EXPECT_EQ(r->pos(), 35u);
  EXPECT_EQ(r->size(), 30);
  server().clearRequests();
  EXPECT_EQ(r->seek(30), 0);
  EXPECT_EQ(r->read(buf, 10), 0u);
  EXPECT_EQ(r->read(buf, 0), 0u);
  EXPECT_TRUE(server().requests().empty()) << "a read at the known end asks nothing";
  EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
  EXPECT_EQ(r->seek(0), 0);
  EXPECT_EQ(r->readAll(), data);
}

TEST_F(S3Reader, AMissingObjectHasNoSizeAndIsAskedAgain) {
  auto r = reader(&gp, "s3:/missing.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), -1);
  EXPECT_EQ(r->size(), -1);
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "HEAD");
  LogCapture log;
  char buf[8] = {};
  EXPECT_EQ(r->read(buf, 8), 0u);
  EXPECT_TRUE(hasErrorLine(log, "NoSuchKey")) << log.all().toStdString();
}

TEST_F(S3Reader, ARefusalIsNeverTakenForData) {
  ASSERT_TRUE(server().putObject(bucket(), QStringLiteral("secret.bin"), pattern(50)));
  drive.password = "not-the-secret";
  auto r = reader(&gp, "s3:/secret.bin");
  ASSERT_TRUE(r);
  LogCapture log;
  // The refusal's Content-Length is the length of its error document, not of the object.
  EXPECT_EQ(r->size(), -1);
  EXPECT_TRUE(hasErrorLine(log, "Error S3: ")) << log.all().toStdString();
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(r->read(buf, 16), 0u);
  EXPECT_EQ(QByteArray(buf, 16), QByteArray(16, '#'));
  EXPECT_TRUE(hasErrorLine(log, "SignatureDoesNotMatch")) << log.all().toStdString();
}

TEST_F(S3Reader, KeysAreEncodedOnTheWire) {
  const QString key = QString::fromUtf8("dir one/f\xc3\xbcr+&=.csv");
  ASSERT_TRUE(server().putObject(bucket(), key, "abc"));
  std::unique_ptr<MyReadFile> r(MyReadFile::newMyReadFile(&gp, QStringLiteral("S3:/") + key, true, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->readAll(), "abc");
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].url, target(QStringLiteral("dir%20one/f%C3%BCr%2B%26%3D.csv")));
  for (const auto& q : reqs) EXPECT_TRUE(q.refused.isEmpty()) << q.refused.toStdString();
}

TEST_F(S3Reader, TheDrivesRootIsNoObject) {
  for (const char* path : {"s3:/", "S3:"}) {
    LogCapture log;
    EXPECT_FALSE(reader(&gp, path)) << path;
    EXPECT_FALSE(writer(&gp, path)) << path;
    EXPECT_EQ(log.lines().size(), 2u) << log.all().toStdString();
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(S3Reader, WithoutGraphTheDriveComesFromTheEnvironment) {
  const QByteArray env = (server().bucketUrl(bucket()) + QLatin1Char(';') + testsupport::S3TestServer::region() +
                          QLatin1Char(';') + testsupport::S3TestServer::accessKey() + QStringLiteral(";0") +
                          testsupport::S3TestServer::secretKey())
                             .toUtf8();
  setenv("YrimS3FS", env.constData(), 1);
  auto w = writer(nullptr, "s3:data.csv");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->close("1;2\n", 4), 0);
  auto r = reader(nullptr, "s3:data.csv");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->readAll(), "1;2\n");
  unsetenv("YrimS3FS");
  QByteArray stored;
  EXPECT_TRUE(server().getObject(bucket(), QStringLiteral("data.csv"), &stored));
  EXPECT_EQ(stored, "1;2\n");
}

// Replies a real server gives only when something is wrong with it.
QByteArray canned(const char* status, const QByteArray& extraHeaders, const QByteArray& body) {
  return QByteArray("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

class CannedDrive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(loadCurl(curlFunctions())); }
  void useServer(const CannedHttpServer& s) {
    testsupport::useCannedDrive(drive, s);
  }
  S3DriveConfig drive;
};

TEST_F(CannedDrive, ARangedReadNeedsTheBytesItAskedFor) {
  const QByteArray object = "0123456789abcdefghij";
  const struct {
    const char* name;
    uint64_t at;
    QByteArray reply;
    uint64_t expected;  // bytes delivered; 0 with an error line
  } cases[] = {
      {"whole object ignoring the range", 5, canned("200 OK", "", object), 0},
      {"range from elsewhere", 5, canned("206 Partial Content", "Content-Range: bytes 0-4/20\r\n", "01234"), 0},
      {"no content range", 5, canned("206 Partial Content", "", "56789"), 0},
      {"the range asked for", 5, canned("206 Partial Content", "Content-Range: bytes 5-9/20\r\n", "56789"), 5},
      {"whole object from 0, cut at the buffer", 0, canned("200 OK", "", object), 5},
      {"error document with 200", 5, canned("500 Internal Server Error", "", "<Error><Code>X</Code></Error>"), 0},
  };
  for (const auto& c : cases) {
    CannedHttpServer s({c.reply});
    useServer(s);
    MyReadFileS3 r(&drive, nullptr, QStringLiteral("k"));
    LogCapture log;
    char buf[5];
    std::memset(buf, '#', sizeof buf);
    r.seek(c.at);
    EXPECT_EQ(r.read(buf, 5), c.expected) << c.name;
    if (c.expected) {
      EXPECT_EQ(QByteArray(buf, 5), object.mid(int(c.at), 5)) << c.name;
      EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.all().toStdString();
    } else {
      EXPECT_EQ(QByteArray(buf, 5), QByteArray(5, '#')) << c.name;
      EXPECT_TRUE(hasErrorLine(log, "Error S3: ")) << c.name;
    }
    ASSERT_EQ(s.requests().size(), 1u) << c.name;
    EXPECT_TRUE(s.requests()[0].contains("\r\nRange:bytes=" + QByteArray::number(qulonglong(c.at)) + '-' +
                                         QByteArray::number(qulonglong(c.at + 4)) + "\r\n"))
        << s.requests()[0].constData();
  }
}

TEST_F(CannedDrive, AWriteSucceedsOnlyWithACleanOk) {
  const struct {
    const char* name;
    QByteArray reply;
    char expected;
  } cases[] = {
      {"200", canned("200 OK", "ETag: \"abc\"\r\n", ""), 0},
      {"200 with an error document", canned("200 OK", "", "<?xml version=\"1.0\"?><Error><Code>InternalError</Code></Error>"), 1},
      {"500", canned("500 Internal Server Error", "", ""), 1},
      {"redirect", canned("307 Temporary Redirect", "Location: http://127.0.0.1:1/b/k\r\n", ""), 1},
  };
  for (const auto& c : cases) {
    CannedHttpServer s({c.reply});
    useServer(s);
    MyWriteFileS3 w(&drive, nullptr, QStringLiteral("k"));
    LogCapture log;
    EXPECT_EQ(w.close("data", 4), c.expected) << c.name;
    EXPECT_EQ(c.expected != 0, hasErrorLine(log, "Error S3: ")) << c.name << ": " << log.all().toStdString();
    ASSERT_EQ(s.requests().size(), 1u) << c.name;
    EXPECT_TRUE(s.requests()[0].startsWith("PUT /b/k HTTP/1.1\r\n")) << s.requests()[0].constData();
    EXPECT_TRUE(s.requests()[0].endsWith("\r\n\r\ndata"));
  }
}

TEST_F(CannedDrive, ACompletionAnsweredWithAnErrorDocumentFails) {
  const QByteArray data = pattern(5335040);
  CannedHttpServer s({canned("200 OK", "", "<InitiateMultipartUploadResult><UploadId>u-1</UploadId></InitiateMultipartUploadResult>"),
                      canned("200 OK", "ETag: \"e1\"\r\n", ""),
                      canned("200 OK", "", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code></Error>"),
                      canned("204 No Content", "", "")});
  useServer(s);
  MyWriteFileS3 w(&drive, nullptr, QStringLiteral("k"));
  LogCapture log;
  EXPECT_EQ(w.close(data.constData(), uint32_t(data.size())), 1);
  EXPECT_TRUE(hasErrorLine(log, "InternalError")) << log.all().toStdString();
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[1].startsWith("PUT /b/k?partNumber=1&uploadId=u-1 ")) << reqs[1].left(80).constData();
  EXPECT_TRUE(reqs[2].startsWith("POST /b/k?uploadId=u-1 "));
  EXPECT_TRUE(reqs[2].contains("<Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part></CompleteMultipartUpload>"));
  EXPECT_TRUE(reqs[3].startsWith("DELETE /b/k?uploadId=u-1 ")) << "the failed upload is abandoned";
}

TEST_F(CannedDrive, APartWithoutETagFailsTheWrite) {
  const QByteArray data = pattern(5335040);
  CannedHttpServer s({canned("200 OK", "", "<InitiateMultipartUploadResult><UploadId>u-2</UploadId></InitiateMultipartUploadResult>"),
                      canned("200 OK", "", "no etag here"), canned("204 No Content", "", "")});
  useServer(s);
  MyWriteFileS3 w(&drive, nullptr, QStringLiteral("k"));
  LogCapture log;
  EXPECT_EQ(w.write(data.constData(), uint32_t(data.size())), 1);
  EXPECT_TRUE(hasErrorLine(log, "Error S3: no etag here")) << log.all().toStdString();
  EXPECT_EQ(w.close(nullptr, 0), 1);
  ASSERT_EQ(s.requests().size(), 3u);
  EXPECT_TRUE(s.requests()[2].startsWith("DELETE /b/k?uploadId=u-2 "));
}

TEST(S3NoServer, EveryStreamOperationFails) {
  ASSERT_FALSE(loadCurl(curlFunctions()));
  S3DriveConfig drive;
  testsupport::useCannedDrive(drive, QStringLiteral("http://127.0.0.1:%1/b").arg(CannedHttpServer::closedPort()));
  LogCapture log;
  MyReadFileS3 r(&drive, nullptr, QStringLiteral("k"));
  EXPECT_EQ(r.size(), -1);
  char buf[4];
  EXPECT_EQ(r.read(buf, 4), 0u);
  MyWriteFileS3 small(&drive, nullptr, QStringLiteral("k"));
  EXPECT_EQ(small.close("abc", 3), 1);
  MyWriteFileS3 empty(&drive, nullptr, QStringLiteral("k"));
  EXPECT_EQ(empty.close(nullptr, 0), 1);
  const QByteArray part = pattern(5335040);
  MyWriteFileS3 large(&drive, nullptr, QStringLiteral("k"));
  EXPECT_EQ(large.write(part.constData(), uint32_t(part.size())), 1);
  EXPECT_EQ(large.close(nullptr, 0), 1);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 5u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, MainUI::Error);
    EXPECT_TRUE(l.text.startsWith(QLatin1String("Error S3: CURL error code 7"))) << l.text.toStdString();
  }
}

}  // namespace
