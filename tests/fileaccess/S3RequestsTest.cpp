// The facade's S3 requests (listing pages, multi-object delete, object copy and part copy) on
// the test server, and on canned replies where s3rver lacks the request.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "fileaccess/S3Requests.h"
#include "fileaccess/S3Session.h"
#include "fileaccess/S3Signer.h"
#include "foundation/TextNumbers.h"
#include "tests/common/TestSupport.h"
#include "tests/fileaccess/CannedHttpServer.h"
#include "tests/common/S3DriveTest.h"

namespace {

using testsupport::CannedHttpServer;
using testsupport::LogCapture;
using testsupport::S3DriveTest;

QString q(const char* s) { return QString::fromUtf8(s); }

// Connects a signer to the test drive and gives each test its own session. The request functions
// under test return false on success and true on failure, hence the ASSERT_FALSE around calls that
// should work.
class S3FacadeRequests : public S3DriveTest {
 protected:
  void SetUp() override {
    S3DriveTest::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so it has to be checked
    // here before the drive is used.
    if (HasFatalFailure()) return;
    signer.setConfig(&drive);
    ASSERT_TRUE(session.ready());
  }
  // Places an object directly through the test server. These calls do not appear in requests(),
  // which lets the tests count just what the functions under test send.
  void put(const char* key, const QByteArray& data = "x") { ASSERT_TRUE(server().putObject(bucket(), q(key), data)); }

  S3Signer signer;
  S3Session session;
};

// Collects the keys in reply order and leaves XML entities as they are.
QStringList keysOf(const QByteArray& xml) {
  QStringList out;
  QRegularExpression re(QStringLiteral("<Key>([^<]*)</Key>"));
  for (auto it = re.globalMatch(QString::fromUtf8(xml)); it.hasNext();) out << it.next().captured(1);
  return out;
}

// Matches a Prefix only inside CommonPrefixes, because a listing reply also repeats the requested
// prefix in an element of the same name.
QStringList prefixesOf(const QByteArray& xml) {
  QStringList out;
  QRegularExpression re(QStringLiteral("<CommonPrefixes><Prefix>([^<]*)</Prefix>"));
  for (auto it = re.globalMatch(QString::fromUtf8(xml)); it.hasNext();) out << it.next().captured(1);
  return out;
}

TEST_F(S3FacadeRequests, AListingPageHoldsTheObjectsAndSubPrefixesOfOneLevel) {
  put("a/x.csv");
  put("a/y.csv");
  put("a/sub/z.csv");
  put("b.csv");
  QByteArray reply;
  // "a" is given without a slash and sent as prefix "a/", so "a/sub/z.csv" is folded into the
  // sub-prefix "a/sub/" by the delimiter.
  ASSERT_FALSE(listObjectsPage(session, signer, q("a"), QByteArray(), &reply));
  EXPECT_EQ(keysOf(reply), (QStringList{q("a/x.csv"), q("a/y.csv")}));
  EXPECT_EQ(prefixesOf(reply), QStringList{q("a/sub/")});
  ASSERT_FALSE(listObjectsPage(session, signer, QString(), QByteArray(), &reply));
  EXPECT_EQ(keysOf(reply), QStringList{q("b.csv")});
  EXPECT_EQ(prefixesOf(reply), QStringList{q("a/")});
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, q("/") + bucket() + q("?delimiter=%2F&list-type=2&prefix=a%2F"));
  // For the top level the prefix parameter is left out and not sent empty.
  EXPECT_EQ(reqs[1].url, q("/") + bucket() + q("?delimiter=%2F&list-type=2"));
}

TEST_F(S3FacadeRequests, FollowingPagesSendTheTokenEncoded) {
  put("p/1.csv");
  put("p/2.csv");
  put("p/3.csv");
  // One key per page forces the three objects onto separate pages.
  ASSERT_TRUE(server().setListMaxKeys(1));
  QStringList all;
  QByteArray token;
  int pages = 0;
  do {
    QByteArray reply;
    ASSERT_FALSE(listObjectsPage(session, signer, q("p"), token, &reply));
    all << keysOf(reply);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("<NextContinuationToken>([^<]*)<")).match(QString::fromUtf8(reply));
    // An absent token marks the last page and ends the loop; the limit of 10 pages ends it even if
    // the server keeps sending tokens.
    token = m.hasMatch() ? m.captured(1).toUtf8() : QByteArray();
    if (!token.isEmpty()) {
      // The counter is raised after this check: on the first page it is 0 and one request must
      // have been sent, so each page costs exactly one.
      ASSERT_EQ(server().requests().size(), size_t(pages + 1));
    }
    ++pages;
  } while (!token.isEmpty() && pages < 10);
  EXPECT_EQ(all, (QStringList{q("p/1.csv"), q("p/2.csv"), q("p/3.csv")}));
  const auto reqs = server().requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_TRUE(reqs[1].url.contains(q("?continuation-token="))) << reqs[1].url.toStdString();
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.refused.isEmpty()) << r.url.toStdString();
    // Base64 tokens carry "+", "/" and "=", which must reach the server encoded.
    const QString query = r.url.mid(r.url.indexOf(QLatin1Char('?')) + 1);
    EXPECT_FALSE(query.contains(QLatin1Char('+')) || query.contains(QLatin1Char('/'))) << query.toStdString();
  }
}

TEST_F(S3FacadeRequests, ManyObjectsGoInOneDelete) {
  put("d/a&b.csv");
  put("d/c <d>.csv");
  put("d/keep.csv");
  // The last key does not exist. Deleting it is no error, so the whole call still succeeds.
  ASSERT_FALSE(deleteObjects(session, signer, {q("d/a&b.csv"), q("d/c <d>.csv"), q("d/never-there.csv")}));
  EXPECT_FALSE(server().objectExists(bucket(), q("d/a&b.csv")));
  EXPECT_FALSE(server().objectExists(bucket(), q("d/c <d>.csv")));
  EXPECT_TRUE(server().objectExists(bucket(), q("d/keep.csv")));
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, q("/") + bucket() + q("?delete"));
  // An MD5 digest has 16 bytes, which Base64 turns into 24 characters including the padding.
  EXPECT_EQ(reqs[0].headers.value(q("content-md5")).size(), 24);
  // The "&" of the key must be escaped in the XML body, or the server would not read the key that
  // was meant.
  EXPECT_TRUE(reqs[0].body.contains("<Object><Key>d/a&amp;b.csv</Key></Object>")) << reqs[0].body.constData();
  EXPECT_TRUE(reqs[0].body.endsWith("<Quiet>true</Quiet></Delete>"));
}

TEST_F(S3FacadeRequests, CopyMakesASecondObject) {
  put("src/a b.csv", "content");
  // Both keys are passed already encoded; the copy source header below carries the same "%20",
  // with the bucket put in front.
  ASSERT_FALSE(copyObject(session, signer, uriEncodePath("src/a b.csv"), uriEncodePath("dst/a b.csv")));
  QByteArray copied;
  ASSERT_TRUE(server().getObject(bucket(), q("dst/a b.csv"), &copied));
  EXPECT_EQ(copied, "content");
  LogCapture log;
  // A missing source must be reported to the caller and in the log, and must not leave an empty
  // target behind.
  EXPECT_TRUE(copyObject(session, signer, "src/missing.csv", "dst/missing.csv"));
  EXPECT_TRUE(log.contains(q("ERROR S3:"))) << log.all().toStdString();
  EXPECT_FALSE(server().objectExists(bucket(), q("dst/missing.csv")));
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.value(q("x-amz-copy-source")), q("/") + bucket() + q("/src/a%20b.csv"));
}

// Builds a whole HTTP reply. Content-Length is taken from the body, and the connection is closed
// after each reply.
QByteArray canned(const char* status, const QByteArray& body) {
  return QByteArray("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

TEST(S3PartCopy, TheETagOfTheReplyGoesIntoTheCompletion) {
  // There is no S3DriveTest fixture here, so the curl functions are loaded before the session is
  // made.
  ASSERT_FALSE(loadCurl(curlFunctions()));
  CannedHttpServer s({canned("200 OK", "<CopyPartResult><ETag>&quot;e-7&quot;</ETag></CopyPartResult>"),
                      canned("200 OK", "<CopyPartResult></CopyPartResult>")});
  S3DriveConfig drive;
  testsupport::useCannedDrive(drive, s);
  S3Signer signer(&drive);
  S3Session session;
  ASSERT_TRUE(session.ready());
  S3UploadState state;
  // Puts the state where a started multipart upload would be: an upload id and a completion body
  // that is open for its parts.
  state.uploadId = "u-1";
  state.completeBody = "<CompleteMultipartUpload>";
  // The last two arguments are the first and last byte, both included: 0 to 1073741823 is
  // 1073741824 bytes, so the next part starts at 1073741824.
  ASSERT_FALSE(uploadPartCopy(state, session, signer, "big.bin", "copy.bin", 1, 0, 1073741823));
  // The ETag is copied with its &quot; entities untouched, since it goes from one XML text into
  // another.
  EXPECT_EQ(state.completeBody,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;e-7&quot;</ETag></Part>");
  LogCapture log;
  // This reply has status 200 but no ETag. It counts as a failure, because the completion could
  // not name the part.
  EXPECT_TRUE(uploadPartCopy(state, session, signer, "big.bin", "copy.bin", 2, 1073741824, 1073741833));
  EXPECT_TRUE(log.contains(q("Error S3: <CopyPartResult>"))) << log.all().toStdString();
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].startsWith("PUT /b/copy.bin?partNumber=1&uploadId=u-1 HTTP/1.1\r\n")) << reqs[0].constData();
  EXPECT_TRUE(reqs[0].contains("\r\nx-amz-copy-source:/b/big.bin\r\n"));
  EXPECT_TRUE(reqs[0].contains("\r\nx-amz-copy-source-range:bytes=0-1073741823\r\n"));
  // Both copy headers must be signed, and the list names the headers in alphabetical order.
  EXPECT_TRUE(reqs[0].contains("SignedHeaders=host;x-amz-copy-source;x-amz-copy-source-range;x-amz-date"));
  EXPECT_TRUE(reqs[1].contains("\r\nx-amz-copy-source-range:bytes=1073741824-1073741833\r\n"));
}

TEST(S3ListRequest, AMissingDriveIsNamed) {
  ASSERT_FALSE(loadCurl(curlFunctions()));
  S3DriveConfig drive;
  S3Signer signer(&drive);
  S3Session session;
  ASSERT_TRUE(session.ready());
  LogCapture log;
  // Starts with old text to show that the reply is emptied even when no request can be made.
  QByteArray reply("old");
  EXPECT_TRUE(listObjectsPage(session, signer, q("a"), QByteArray(), &reply));
  EXPECT_TRUE(reply.isEmpty());
  EXPECT_TRUE(log.contains(q("ERROR S3: empty S3 URL?")));
}

}  // namespace
