// A graph that is not well-formed XML: the console logs "ERROR: Cannot read file '...'" and,
// for a plain graph, the parser's reason with its line and column; the deciphered text of an
// encrypted graph gets the first line only, so that the log says nothing of its layout. Exit 2
// either way.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "engine/core/GlobalParameters.h"
#include "engine/core/GraphFile.h"
#include "fileaccess/MyWriteFile.h"
#include "tests/common/TestSupport.h"

namespace {

const QString kBinDir = QStringLiteral(TARVELIN_BIN_DIR);

// The actions of the graph: its closing tag is misspelt on line 4 of the body.
const char kBody[] =
    "<GlobalParameters/>\n"
    "<ACTIONS>\n"
    "<RunToFinishLine idx='1'/>\n"
    "</ACTION>\n"
    "<CONNECTORS/>\n";

struct BrokenGraph {
  const char* label;
  bool encrypted;
  QStringList lines;  // stderr after the version line, exactly
};

class GraphParseError : public testing::TestWithParam<BrokenGraph> {};

TEST_P(GraphParseError, SaysWhereOnlyForAPlainGraph) {
  const BrokenGraph& c = GetParam();
  const QString work = testsupport::makeTempDir(QStringLiteral("parse"));
  const QString path = work + QStringLiteral("/g.tarvelin");
  GlobalParameters gp;
  gp.crypted = c.encrypted;
  MyWriteFile* file = writeGraphFileHeader(path, &gp);
  ASSERT_NE(file, nullptr);
  QString body = (c.encrypted ? QStringLiteral("<A>\n") : QString()) + QString::fromLatin1(kBody);
  ASSERT_EQ(writeGraphFileTrailer(body, file, &gp), 0);

  QByteArray out, err;
  const int code =
      testsupport::run({kBinDir + QStringLiteral("/TarvelinConsole"), QStringLiteral("g.tarvelin")}, &out, &err, work);
  EXPECT_EQ(code, 2);
  QStringList lines = QString::fromUtf8(err).split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.takeFirst().startsWith(QLatin1String("TarvelinConsole 64bit - v"))) << err.toStdString();
  EXPECT_EQ(lines, c.lines) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, GraphParseError,
    testing::Values(
        // The header's declaration and root take lines 1 and 2; the body starts on line 3.
        BrokenGraph{"plain", false,
                    {QStringLiteral("ERROR: Cannot read file 'g.tarvelin'"),
                     QStringLiteral("Error: Unmatched end tag at line 6, column 10.")}},
        BrokenGraph{"encrypted", true, {QStringLiteral("ERROR: Cannot read file 'g.tarvelin'")}}),
    [](const testing::TestParamInfo<BrokenGraph>& info) { return std::string(info.param.label); });

}  // namespace
