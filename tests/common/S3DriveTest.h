#pragma once
// Fixture of the S3 stream and facade tests: the suite's test server, a drive record on the
// test's bucket with the accepted key pair, and a GlobalParameters whose drive it is.

#include "engine/core/GlobalParameters.h"
#include "fileaccess/CurlFunctions.h"
#include "fileaccess/S3DriveConfig.h"
#include "tests/common/S3TestServer.h"

namespace testsupport {

class S3DriveTest : public S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(loadCurl(curlFunctions()));
    drive.setUrl(server().bucketUrl(bucket()));
    drive.region = S3TestServer::region().toUtf8();
    drive.login = S3TestServer::accessKey().toUtf8();
    drive.password = S3TestServer::secretKey().toUtf8();
  }

  // "/<bucket>/" + rest: the request target of an object or query of the test's bucket.
  QString target(const QString& rest) const { return QLatin1Char('/') + bucket() + QLatin1Char('/') + rest; }

  GlobalParameters gp;
  S3DriveConfig& drive = gp.s3Drive;
};

}  // namespace testsupport
