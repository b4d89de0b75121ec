// Graph saves to the S3 drive: the object appears only once its upload completes, and a
// refused upload is reported by the trailer.
#include <gtest/gtest.h>

#include <memory>

#include "engine/core/GraphFile.h"
#include "fileaccess/MyReadFile.h"
#include "fileaccess/MyWriteFile.h"
#include "tests/common/TestSupport.h"
#include "tests/common/S3DriveTest.h"

namespace {

using testsupport::LogCapture;
using testsupport::S3DriveTest;

class GraphFileS3 : public S3DriveTest {
 protected:
  // Builds the text that goes to the trailer after the header: the saved parameters, one action
  // and an empty connector list. The single action is what the read-back counts as one child of
  // ACTIONS.
  QString body() {
    QString b;
    gp.save(b, true);
    return b + QStringLiteral("<ACTIONS>\n<RunToFinishLine idx='1'/>\n</ACTIONS>\n<CONNECTORS>\n</CONNECTORS>\n");
  }
};

TEST_F(GraphFileS3, ObjectAppearsWhenTheSaveCompletes) {
  for (bool crypted : {false, true}) {
    SCOPED_TRACE(crypted ? "encrypted" : "plain");
    gp.crypted = crypted;
    const QString key = crypted ? QStringLiteral("graphs/e.tarvelin") : QStringLiteral("graphs/p.tarvelin");
    MyWriteFile* f = writeGraphFileHeader(QStringLiteral("s3:/") + key, &gp);
    ASSERT_NE(f, nullptr);
    QString b = body();
    // The encrypted variant carries its own opening <A> line in the body; the plain one is passed
    // on without it.
    if (crypted) b.prepend(QStringLiteral("<A>\n"));
    // The header has already returned an open file here, yet the key must stay absent until the
    // trailer has finished the upload.
    EXPECT_FALSE(server().objectExists(bucket(), key));
    ASSERT_EQ(writeGraphFileTrailer(b, f, &gp), 0);
    ASSERT_TRUE(server().objectExists(bucket(), key));

    std::unique_ptr<MyReadFile> r(MyReadFile::newMyReadFile(&gp, QStringLiteral("s3:/") + key, true, false));
    ASSERT_TRUE(r);
    // Starts as the opposite of the expected value, so the check below passes only if the parser
    // really sets it.
    bool isCrypted = !crypted;
    XMLNode root = parseGraphFileContent(r->readAll(), key, nullptr, &isCrypted, nullptr, nullptr);
    EXPECT_EQ(isCrypted, crypted);
    ASSERT_FALSE(root.isEmpty());
    EXPECT_EQ(root.getChildNode(u"ACTIONS").nChildNode(), 1);
  }
}

TEST_F(GraphFileS3, RefusedUploadIsReportedAndCreatesNothing) {
  // Set before the header is written. The header still succeeds, and the refusal shows up as the
  // trailer's non-zero result.
  drive.password = "not-the-secret";
  MyWriteFile* f = writeGraphFileHeader(QStringLiteral("s3:/refused.tarvelin"), &gp);
  ASSERT_NE(f, nullptr);
  QString b = body();
  LogCapture log;
  EXPECT_NE(writeGraphFileTrailer(b, f, &gp), 0);
  EXPECT_FALSE(server().objectExists(bucket(), QStringLiteral("refused.tarvelin")));
}

}  // namespace
