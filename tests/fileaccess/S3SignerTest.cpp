#include <gtest/gtest.h>

#include "fileaccess/S3DriveConfig.h"
#include "fileaccess/S3Signer.h"

namespace {

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

// 2013-05-24 00:00:00 UTC.
constexpr int64_t kMay24 = 1369353600;

S3DriveConfig exampleDrive() {
  S3DriveConfig d;
  d.setUrl(QStringLiteral("https://examplebucket.s3.amazonaws.com"));
  d.region = "us-east-1";
  d.login = "AKIAIOSFODNN7EXAMPLE";
  d.password = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  d.bucket = "examplebucket";
  return d;
}

QByteArray signatureOf(const QList<QByteArray>& lines) {
  for (const QByteArray& l : lines) {
    const int at = l.indexOf("Signature=");
    if (l.startsWith("Authorization:") && at > 0) return l.mid(at + 10);
  }
  return QByteArray();
}

QByteArray signedHeadersOf(const QByteArray& authorization) {
  const int at = authorization.indexOf("SignedHeaders=");
  return authorization.mid(at + 14, authorization.indexOf(',', at) - at - 14);
}

class S3SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeNow = kMay24;
    drive = exampleDrive();
    signer.setConfig(&drive);
    signer.setClock(&fakeClock);
  }
  S3DriveConfig drive;
  S3Signer signer;
};

TEST_F(S3SignerTest, DerivesTheKeyAndDatesFromTheClock) {
  QByteArray d;
  signer.dateHeader(d);
  EXPECT_EQ(d, "x-amz-date:20130524T000000Z");
  EXPECT_STREQ(signer.date(), "20130524");
  EXPECT_EQ(signer.keyTime(), kMay24);
  // Computed with Python's hmac module.
  EXPECT_EQ(signer.signingKey().toHex(), "dbb893acc010964918f1fd433add87c70e8b0db6be30c1fbeafefa5ec6ba8378");
}

TEST_F(S3SignerTest, ReusesTheKeyForThreeHundredSeconds) {
  QByteArray first, second, third;
  signer.dateHeader(first);
  fakeNow = kMay24 + 299;
  signer.dateHeader(second);
  EXPECT_EQ(second, first);
  EXPECT_EQ(signer.keyTime(), kMay24);
  fakeNow = kMay24 + 301;
  signer.dateHeader(third);
  EXPECT_EQ(third, "x-amz-date:20130524T000501Z");
  EXPECT_EQ(signer.keyTime(), kMay24 + 301);
}

TEST_F(S3SignerTest, AClockSetBackMakesANewKeyAtOnce) {
  QByteArray first, second;
  fakeNow = kMay24 + 3600;
  signer.dateHeader(first);
  EXPECT_EQ(first, "x-amz-date:20130524T010000Z");
  fakeNow = kMay24 + 10;
  signer.dateHeader(second);
  EXPECT_EQ(second, "x-amz-date:20130524T000010Z");
  EXPECT_EQ(signer.keyTime(), kMay24 + 10);
}

TEST_F(S3SignerTest, SetConfigForcesANewKey) {
  QByteArray d;
  signer.dateHeader(d);
  S3DriveConfig other = exampleDrive();
  other.region = "eu-west-1";
  fakeNow = kMay24 + 10;
  signer.setConfig(&other);
  signer.dateHeader(d);
  EXPECT_EQ(d, "x-amz-date:20130524T000010Z");
  EXPECT_NE(signer.signingKey().toHex(), "dbb893acc010964918f1fd433add87c70e8b0db6be30c1fbeafefa5ec6ba8378");
}

// Expected signatures computed with Python's hashlib and hmac from the same canonical requests.
TEST_F(S3SignerTest, RangedReadMatchesAnIndependentSignature) {
  const QList<QByteArray> lines =
      signer.authorizeRangedRead("GET\n/examplebucket/test.txt\n\nhost:examplebucket.s3.amazonaws.com", 0, 9);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "x-amz-date:20130524T000000Z");
  EXPECT_EQ(lines[1],
            "Authorization:AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
            "aws4_request, SignedHeaders=host;range;x-amz-date, "
            "Signature=8d5bb79f339fe08c4e5c0f0496ae75bf9a9ddc8acfd2fd7cd939aac5a8de8938");
  EXPECT_EQ(lines[2], S3Signer::emptyPayloadHeader());
}

TEST_F(S3SignerTest, ContentMD5BuilderSignsAndNamesItsHeaders) {
  const QByteArray hash = S3Signer::sha256Hex(QByteArray("hello"));
  const QList<QByteArray> lines = signer.authorizeWithPayloadAndMD5(
      "PUT\n/examplebucket/a%20b.txt\n\ncontent-md5:XUFAKrxLKna5cZ2REBfFkg==\nhost:h", hash);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(signedHeadersOf(lines[1]), "content-md5;host;x-amz-date");
  EXPECT_EQ(signatureOf(lines), "3ac30a4f1be3c2549650c4e4082eca7d2a6594efb836a4685b364f6ab329cc33");
  EXPECT_EQ(lines[2], "x-amz-content-sha256:" + hash);
}

TEST_F(S3SignerTest, PartCopyBuilderReturnsItsSourceLinesFirst) {
  const QList<QByteArray> lines =
      signer.authorizePartCopy("PUT\n/examplebucket/dst\npartNumber=1&uploadId=U\nhost:h", "src", "0-99");
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[0], "x-amz-copy-source:/examplebucket/src");
  EXPECT_EQ(lines[1], "x-amz-copy-source-range:bytes=0-99");
  EXPECT_EQ(lines[2], "x-amz-date:20130524T000000Z");
  EXPECT_EQ(signedHeadersOf(lines[3]), "host;x-amz-copy-source;x-amz-copy-source-range;x-amz-date");
  EXPECT_EQ(signatureOf(lines), "1dba55450da47f07783e2bcffdeb37869ec6aec4f27145a2c17d561e5e970634");
  EXPECT_EQ(lines[4], S3Signer::emptyPayloadHeader());
}

struct BuilderCase {
  const char* name;
  const char* signedHeaders;
  int lines;
};

class S3SignerBuilders : public S3SignerTest, public ::testing::WithParamInterface<BuilderCase> {
 protected:
  QList<QByteArray> build(const char* name) {
    const QByteArray c = "GET\n/b/k\n\nhost:h";
    const QByteArray hash = S3Signer::sha256Hex(QByteArray("body"));
    const QByteArray n(name);
    if (n == "ranged") return signer.authorizeRangedRead(c, 5, 10);
    if (n == "none") return signer.authorizeNoPayload(c);
    if (n == "payload") return signer.authorizeWithPayload(c, hash);
    if (n == "md5") return signer.authorizeWithPayloadAndMD5(c, hash);
    if (n == "copy") return signer.authorizeCopy(c, "src/k");
    return signer.authorizePartCopy(c, "src/k", "0-1");
  }
};

TEST_P(S3SignerBuilders, AuthorizationNamesTheSignedHeaderList) {
  const QList<QByteArray> lines = build(GetParam().name);
  ASSERT_EQ(lines.size(), GetParam().lines);
  const QByteArray& auth = lines[lines.size() - 2];
  ASSERT_TRUE(auth.startsWith("Authorization:AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
                              "us-east-1/s3/aws4_request, SignedHeaders="));
  EXPECT_EQ(signedHeadersOf(auth), GetParam().signedHeaders);
  EXPECT_EQ(signatureOf(lines).size(), 64);
  EXPECT_TRUE(lines.last().startsWith("x-amz-content-sha256:"));
}

INSTANTIATE_TEST_SUITE_P(All, S3SignerBuilders,
                         ::testing::Values(BuilderCase{"ranged", "host;range;x-amz-date", 3},
                                           BuilderCase{"none", "host;x-amz-date", 3},
                                           BuilderCase{"payload", "host;x-amz-date", 3},
                                           BuilderCase{"md5", "content-md5;host;x-amz-date", 3},
                                           BuilderCase{"copy", "host;x-amz-copy-source;x-amz-date", 4},
                                           BuilderCase{"partcopy",
                                                       "host;x-amz-copy-source;x-amz-copy-source-range;x-amz-date",
                                                       5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(S3SignerDigests, HexDigestsOfRangesAndTheEmptyPayload) {
  EXPECT_EQ(S3Signer::emptyPayloadHeader(),
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two ranges hash as their concatenation.
  EXPECT_EQ(S3Signer::sha256Hex("ab", 2, "c", 1), S3Signer::sha256Hex(QByteArray("abc")));
  EXPECT_EQ(S3Signer::sha256Hex(QByteArray("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(S3Signer::hmacSha256("what do ya want for nothing?", "Jefe").toHex(),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(S3SignerEmpty, SignsWithoutSettingsWithoutFailing) {
  S3Signer s;
  const QList<QByteArray> lines = s.authorizeNoPayload("GET\n/k\n\nhost:h");
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[1].startsWith("Authorization:AWS4-HMAC-SHA256 Credential=/"));
}

}  // namespace
