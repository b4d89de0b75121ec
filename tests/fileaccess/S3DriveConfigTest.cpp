/*
 * Checks how a drive URL is split into scheme, host, bucket and key prefix, and how these are
 * joined again by baseUrl(). A table of URLs runs through one parameterized test, each on a fresh
 * S3DriveConfig. Two further tests cover state that outlives a call: a second setUrl() must leave
 * nothing of the first, and copyFrom() and clear() must carry over and empty the request fields as
 * well as the entered texts.
 */
#include <gtest/gtest.h>

#include "fileaccess/S3DriveConfig.h"

namespace {

// One URL and the parts expected from it. The bucket has no trailing "/", while a non-empty prefix
// ends in one, so that a key can be appended directly.
struct UrlCase {
  const char* url;
  const char* scheme;
  const char* host;
  const char* bucket;
  const char* prefix;
  const char* baseUrl;
};

class SetUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SetUrl, SplitsSchemeHostAndBucket) {
  const UrlCase& c = GetParam();
  S3DriveConfig d;
  d.setUrl(QString::fromUtf8(c.url));
  EXPECT_EQ(d.scheme, QByteArray(c.scheme));
  EXPECT_EQ(d.host, QByteArray(c.host));
  EXPECT_EQ(d.bucket, QByteArray(c.bucket));
  EXPECT_EQ(d.prefix, QByteArray(c.prefix));
  EXPECT_EQ(d.baseUrl(), QByteArray(c.baseUrl));
}

// Without a path the bucket comes from the host's first label, which needs a dot: "a.b" gives "a",
// but "localhost:9000" gives no bucket. The prefix stays empty in both cases, because the path
// names nothing.
INSTANTIATE_TEST_SUITE_P(
    Urls, SetUrl,
    ::testing::Values(
        // Path style: the path is the bucket.
        UrlCase{"https://s3.example.com/data", "https://", "s3.example.com", "data", "data/",
                "https://s3.example.com/data/"},
        // The host names the bucket: its first label.
        UrlCase{"https://data.s3.example.com", "https://", "data.s3.example.com", "data", "",
                "https://data.s3.example.com/"},
        UrlCase{"https://localhost:9000", "https://", "localhost:9000", "", "", "https://localhost:9000/"},
        // A deeper path stays whole.
        UrlCase{"https://h.example/data/in/2024", "https://", "h.example", "data/in/2024", "data/in/2024/",
                "https://h.example/data/in/2024/"},
        UrlCase{"http://127.0.0.1:4568/bkt", "http://", "127.0.0.1:4568", "bkt", "bkt/",
                "http://127.0.0.1:4568/bkt/"},
        UrlCase{"HTTP://h/b", "http://", "h", "b", "b/", "http://h/b/"},
        // No scheme: https, and nothing of the text is skipped.
        UrlCase{"s3.example.com/data", "https://", "s3.example.com", "data", "data/",
                "https://s3.example.com/data/"},
        UrlCase{"a.b", "https://", "a.b", "a", "", "https://a.b/"},
        // Trailing separators do not double the "/" before every key.
        UrlCase{"https://h.example/data/", "https://", "h.example", "data", "data/",
                "https://h.example/data/"},
        UrlCase{"https://data.h.example/", "https://", "data.h.example", "data", "", "https://data.h.example/"},
        UrlCase{"", "https://", "", "", "", "https:///"}));

TEST(S3DriveConfig, SetUrlReplacesEveryUrlField) {
  S3DriveConfig d;
  d.setUrl(QStringLiteral("https://h/one/two"));
  // The first URL left the prefix "one/two/". This one has no path, so a prefix that was merely
  // not overwritten would still be there.
  d.setUrl(QStringLiteral("http://b.other"));
  EXPECT_EQ(d.scheme, "http://");
  EXPECT_EQ(d.host, "b.other");
  EXPECT_EQ(d.bucket, "b");
  EXPECT_TRUE(d.prefix.isEmpty());
}

TEST(S3DriveConfig, ClearAndCopyFromCoverEveryField) {
  S3DriveConfig d;
  d.local = true;
  d.setUrl(QStringLiteral("https://h/b"));
  d.region = "eu-west-1";
  d.login = "AK";
  d.password = "SK";
  d.enteredUrl = QStringLiteral("https://h/b");
  d.enteredRegion = QStringLiteral("eu-west-1");
  d.enteredLogin = QStringLiteral("AK");
  d.enteredPassword = QStringLiteral("SK");
  S3DriveConfig c;
  c.copyFrom(d);
  EXPECT_TRUE(c.local);
  // Comparing the joined URL covers scheme, host and prefix in one check.
  EXPECT_EQ(c.baseUrl(), d.baseUrl());
  EXPECT_EQ(c.bucket, "b");
  EXPECT_EQ(c.region, "eu-west-1");
  EXPECT_EQ(c.login, "AK");
  EXPECT_EQ(c.password, "SK");
  EXPECT_EQ(c.enteredPassword, QStringLiteral("SK"));
  c.clear();
  EXPECT_FALSE(c.local);
  EXPECT_TRUE(c.scheme.isEmpty() && c.host.isEmpty() && c.prefix.isEmpty() && c.region.isEmpty() &&
              c.login.isEmpty() && c.password.isEmpty() && c.bucket.isEmpty());
  EXPECT_TRUE(c.enteredUrl.isEmpty() && c.enteredRegion.isEmpty() && c.enteredLogin.isEmpty() &&
              c.enteredPassword.isEmpty());
}

}  // namespace
