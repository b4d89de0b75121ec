// Requests signed by S3Signer, sent with the loaded libcurl to the test server, whose own
// Signature V4 check accepts or refuses them.

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <ctime>

#include "fileaccess/CurlFunctions.h"
#include "fileaccess/S3DriveConfig.h"
#include "fileaccess/S3Signer.h"
#include "tests/common/S3TestServer.h"

namespace {

using testsupport::S3ServerTest;

struct Reply {
  CURLcode code = CURLE_OK;
  int status = 0;
  QByteArray headers;
  QByteArray body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<QByteArray*>(out)->append(data, int(size * n));
  return size * n;
}

// One HTTP exchange on a fresh session with the system's options.
Reply perform(const QByteArray& method, const QByteArray& url, const QList<QByteArray>& lines,
              const QByteArray& body = QByteArray()) {
  Reply r;
  const CurlFunctions& f = curlFunctions();
  CURL* s = f.easyInit();
  if (!s || setCurlSessionOptions(f, s)) {
    r.code = CURLE_FAILED_INIT;
    return r;
  }
  curl_slist* list = nullptr;
  for (const QByteArray& l : lines) list = f.slistAppend(list, l.constData());
  list = f.slistAppend(list, "Expect:");
  f.easySetopt(s, CURLOPT_URL, url.constData());
  f.easySetopt(s, CURLOPT_CUSTOMREQUEST, method.constData());
  f.easySetopt(s, CURLOPT_HTTPHEADER, list);
  if (method == "HEAD") f.easySetopt(s, CURLOPT_NOBODY, 1L);
  if (!body.isNull()) {
    f.easySetopt(s, CURLOPT_POSTFIELDS, body.constData());
    f.easySetopt(s, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  }
  f.easySetopt(s, CURLOPT_HEADERFUNCTION, &collect);
  f.easySetopt(s, CURLOPT_HEADERDATA, &r.headers);
  f.easySetopt(s, CURLOPT_WRITEFUNCTION, &collect);
  f.easySetopt(s, CURLOPT_WRITEDATA, &r.body);
  r.code = f.easyPerform(s);
  f.easyCleanup(s);
  f.slistFreeAll(list);
  if (r.headers.startsWith("HTTP/1.1 ")) r.status = r.headers.mid(9, 3).toInt();
  return r;
}

class S3SignatureCheck : public S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    ASSERT_FALSE(loadCurl(curlFunctions()));
    drive.setUrl(server().bucketUrl(bucket()));
    drive.region = testsupport::S3TestServer::region().toUtf8();
    drive.login = testsupport::S3TestServer::accessKey().toUtf8();
    drive.password = testsupport::S3TestServer::secretKey().toUtf8();
    signer.setConfig(&drive);
  }
  // The start of the canonical request for key (already encoded) and query.
  QByteArray canonical(const QByteArray& method, const QByteArray& key, const QByteArray& query = QByteArray(),
                       const QByteArray& linesBeforeHost = QByteArray()) const {
    return method + "\n/" + drive.prefix + key + '\n' + query + '\n' + linesBeforeHost + "host:" + drive.host;
  }
  QByteArray url(const QByteArray& key, const QByteArray& query = QByteArray()) const {
    return drive.baseUrl() + key + (query.isEmpty() ? QByteArray() : '?' + query);
  }
  Reply put(const QByteArray& key, const QByteArray& data) {
    return perform("PUT", url(key), signer.authorizeWithPayload(canonical("PUT", key), S3Signer::sha256Hex(data)),
                   data);
  }

  S3DriveConfig drive;
  S3Signer signer;
};

TEST_F(S3SignatureCheck, SignedRequestsAreAcceptedAndAWrongSecretIsRefused) {
  const Reply stored = put("a%20b.csv", "x;y\n1;2\n");
  ASSERT_EQ(stored.code, CURLE_OK);
  EXPECT_EQ(stored.status, 200) << stored.body.constData();
  QByteArray data;
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("a b.csv"), &data));
  EXPECT_EQ(data, "x;y\n1;2\n");

  const Reply read = perform("GET", url("a%20b.csv"), signer.authorizeNoPayload(canonical("GET", "a%20b.csv")));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "x;y\n1;2\n");

  S3DriveConfig wrong = drive;
  wrong.password = "not-the-secret";
  S3Signer badSigner(&wrong);
  const Reply refused =
      perform("GET", url("a%20b.csv"), badSigner.authorizeNoPayload(canonical("GET", "a%20b.csv")));
  ASSERT_EQ(refused.code, CURLE_OK);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.contains("<Code>SignatureDoesNotMatch</Code>")) << refused.body.constData();
  EXPECT_FALSE(refused.body.contains("x;y"));

  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].url, "/" + bucket() + "/a%20b.csv");
  EXPECT_EQ(requests[0].body, "x;y\n1;2\n");
  EXPECT_TRUE(requests[0].refused.isEmpty());
  EXPECT_EQ(requests[2].refused, "SignatureDoesNotMatch");
  EXPECT_EQ(requests[2].status, 403);
}

TEST_F(S3SignatureCheck, ARefusedWriteStoresNothing) {
  S3DriveConfig wrong = drive;
  wrong.login = "SOMEONEELSE";
  S3Signer badSigner(&wrong);
  const QByteArray data = "payload";
  const Reply r = perform("PUT", url("k"), badSigner.authorizeWithPayload(canonical("PUT", "k"), S3Signer::sha256Hex(data)),
                          data);
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.body.contains("InvalidAccessKeyId"));
  EXPECT_FALSE(server().objectExists(bucket(), QStringLiteral("k")));
}

// A valid signature for one request does not carry over to another: the check recomputes it
// from what was really sent.
struct TamperCase {
  const char* name;
  const char* signedKey;
  const char* sentKey;
  const char* signedBody;
  const char* sentBody;
  int status;
  const char* code;
};

class S3SignatureTamper : public S3SignatureCheck, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(S3SignatureTamper, TheCheckRecomputesFromTheRequest) {
  const TamperCase& c = GetParam();
  const QList<QByteArray> lines =
      signer.authorizeWithPayload(canonical("PUT", c.signedKey), S3Signer::sha256Hex(QByteArray(c.signedBody)));
  const Reply r = perform("PUT", url(c.sentKey), lines, QByteArray(c.sentBody));
  EXPECT_EQ(r.status, c.status) << r.body.constData();
  EXPECT_TRUE(r.body.contains(QByteArray("<Code>") + c.code + "</Code>")) << r.body.constData();
  EXPECT_FALSE(server().objectExists(bucket(), QString::fromUtf8(c.sentKey)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, S3SignatureTamper,
    ::testing::Values(TamperCase{"OtherKey", "one", "two", "b", "b", 403, "SignatureDoesNotMatch"},
                      TamperCase{"OtherBody", "one", "one", "b", "c", 400, "XAmzContentSHA256Mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(S3SignatureCheck, RangedReadsAndHeadRequestsAreAccepted) {
  ASSERT_TRUE(server().putObject(bucket(), QStringLiteral("dir/r.bin"), "0123456789"));
  QList<QByteArray> lines = signer.authorizeRangedRead(canonical("GET", "dir/r.bin"), 2, 5);
  lines.prepend("Range:bytes=2-5");
  const Reply r = perform("GET", url("dir/r.bin"), lines);
  EXPECT_EQ(r.status, 206) << r.body.constData();
  EXPECT_EQ(r.body, "2345");
  const Reply h = perform("HEAD", url("dir/r.bin"), signer.authorizeNoPayload(canonical("HEAD", "dir/r.bin")));
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.headers.toLower().contains("content-length: 10"));
}

TEST_F(S3SignatureCheck, ContentMD5AndCopyRequestsAreAccepted) {
  const QByteArray data = "copied bytes";
  const QByteArray md5 = QCryptographicHash::hash(data, QCryptographicHash::Md5).toBase64();
  QList<QByteArray> lines = signer.authorizeWithPayloadAndMD5(
      canonical("PUT", "src.txt", QByteArray(), "content-md5:" + md5 + '\n'), S3Signer::sha256Hex(data));
  lines.prepend("Content-MD5:" + md5);
  const Reply stored = perform("PUT", url("src.txt"), lines, data);
  EXPECT_EQ(stored.status, 200) << stored.body.constData();

  const Reply copy = perform("PUT", url("dst.txt"), signer.authorizeCopy(canonical("PUT", "dst.txt"), "src.txt"));
  EXPECT_EQ(copy.status, 200) << copy.body.constData();
  QByteArray out;
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("dst.txt"), &out));
  EXPECT_EQ(out, data);
  EXPECT_EQ(server().requests().back().headers.value("x-amz-copy-source"), "/" + bucket() + "/src.txt");
}

TEST_F(S3SignatureCheck, ListingsCanBeCappedAfterTheCheck) {
  for (const char* k : {"p/1", "p/2", "p/3"}) ASSERT_TRUE(server().putObject(bucket(), QString::fromLatin1(k), "x"));
  ASSERT_TRUE(server().setListMaxKeys(2));
  // The listing goes to the bucket itself: the canonical path is "/" + bucket.
  const QByteArray query = "list-type=2&prefix=p%2F";
  const QByteArray c = "GET\n/" + drive.bucket + '\n' + query + "\nhost:" + drive.host;
  const Reply r = perform("GET", drive.scheme + drive.host + '/' + drive.bucket + '?' + query,
                          signer.authorizeNoPayload(c));
  EXPECT_EQ(r.status, 200) << r.body.constData();
  EXPECT_TRUE(r.body.contains("<MaxKeys>2</MaxKeys>"));
  EXPECT_TRUE(r.body.contains("<IsTruncated>true</IsTruncated>"));
  EXPECT_TRUE(r.body.contains("<NextContinuationToken>"));
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "/" + bucket() + "?list-type=2&prefix=p%2F");
  EXPECT_EQ(requests[0].forwardedUrl, "/" + bucket() + "?list-type=2&prefix=p%2F&max-keys=2");
}

TEST_F(S3SignatureCheck, AHostThatNamesTheBucketIsSignedWithoutThePrefix) {
  drive.setUrl(server().virtualHostUrl(bucket()));
  signer.setConfig(&drive);
  ASSERT_EQ(drive.bucket, bucket().toUtf8());
  ASSERT_TRUE(drive.prefix.isEmpty());
  const Reply stored = put("v/k.txt", "virtual");
  EXPECT_EQ(stored.status, 200) << stored.body.constData();
  QByteArray data;
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("v/k.txt"), &data));
  EXPECT_EQ(data, "virtual");
  EXPECT_EQ(server().requests().back().url, "/v/k.txt");
}

int64_t anHourAgo() { return int64_t(time(nullptr)) - 3600; }

TEST_F(S3SignatureCheck, UnsignedAndStaleRequestsAreRefused) {
  QByteArray body;
  EXPECT_EQ(server().rawRequest("GET", "/" + bucket().toUtf8() + "?list-type=2", QByteArray(), &body), 403);
  EXPECT_TRUE(body.contains("<Code>AccessDenied</Code>"));
  signer.setClock(&anHourAgo);
  const Reply r = perform("GET", url("k"), signer.authorizeNoPayload(canonical("GET", "k")));
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.body.contains("<Code>RequestTimeTooSkewed</Code>"));
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].refused, "AccessDenied");
  EXPECT_EQ(requests[1].refused, "RequestTimeTooSkewed");
}

TEST_F(S3SignatureCheck, OneKeyServesEveryRequestOfItsWindow) {
  ASSERT_EQ(put("one", "1").status, 200);
  ASSERT_EQ(put("two", "2").status, 200);
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.value("x-amz-date"), requests[1].headers.value("x-amz-date"));
  EXPECT_EQ(requests[0].headers.value("x-amz-content-sha256"), S3Signer::sha256Hex(QByteArray("1")));
}

}  // namespace
