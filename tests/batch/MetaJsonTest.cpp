// The metadata line of a "-M" request and the warning and error list lines.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "batch/TarvelinBatchEngine.h"
#include "tests/common/TestSupport.h"
#include "tests/batch/BatchTestAccess.h"

namespace {

// Names and types are separate lists so that a case can give fewer types than names. The expected
// text includes the closing line feed, except where no line is due at all.
struct MetaCase {
  const char* name;
  QVector<QString> names;
  QVector<MetaInfo> metas;
  QByteArray expected;
};

TEST(MetaJsonTest, LineHoldsEscapedNamesAndTypeLetters) {
  const MetaInfo k(MetaInfo::Key, -1), u(MetaInfo::Unknown, -1), f(MetaInfo::Float, -1);
  const MetaCase cases[] = {
      {"three columns", {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount")}, {k, u, f},
       "{\"TarvelinMeta\":[[\"id\",\"K\"],[\"name\",\"U\"],[\"amount\",\"F\"]]}\n"},
      {"quote and backslash", {QStringLiteral("a\"b\\c")}, {u}, "{\"TarvelinMeta\":[[\"a\\\"b\\\\c\",\"U\"]]}\n"},
      // Escaped, unlike a raw line feed that would split the line and break the JSON.
      {"line feed and control", {QStringLiteral("x\ny\x01")}, {f}, "{\"TarvelinMeta\":[[\"x\\ny\\u0001\",\"F\"]]}\n"},
      {"UTF-8", {QStringLiteral(u"\u00e9")}, {k}, QByteArray("{\"TarvelinMeta\":[[\"\xc3\xa9\",\"K\"]]}\n")},
      {"fewer types than names", {QStringLiteral("a"), QStringLiteral("b")}, {k},
       "{\"TarvelinMeta\":[[\"a\",\"K\"],[\"b\",\"U\"]]}\n"},
      {"no columns", {}, {}, ""},
  };
  // The exact bytes are compared first. The parse then guards against an expected text that is
  // itself wrong, since a badly escaped literal could match equally bad output.
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray line = TarvelinBatchEngine::metaJsonLine(c.names, c.metas);
    EXPECT_EQ(line, c.expected);
    // With no columns the result is empty, and empty input is a parse error in Qt, so only real
    // lines are parsed.
    if (!line.isEmpty()) {
      QJsonParseError err;
      QJsonDocument::fromJson(line, &err);
      EXPECT_EQ(err.error, QJsonParseError::NoError);
    }
  }
}

TEST(MetaJsonTest, PrintMetaJsonWritesOneLineOnStdout) {
  batchtest::StreamCapture cap(1);
  TarvelinBatchEngine::printMetaJson({QStringLiteral("id")}, {MetaInfo(MetaInfo::Key, -1)});
  // A call without columns must add nothing, not even a bare line feed; the comparison below
  // covers the output of both calls.
  TarvelinBatchEngine::printMetaJson({}, {});
  EXPECT_EQ(cap.text(), QByteArray("{\"TarvelinMeta\":[[\"id\",\"K\"]]}\n"));
}

TEST(BlockListTest, ListsReadAsThePartSays) {
  testsupport::LogCapture log;
  TarvelinBatchEngine::logBlockList({3, 12}, false);
  TarvelinBatchEngine::logBlockList({4, 9}, true);
  // The flag selects both level and wording, but an empty list logs nothing, so three calls leave
  // two lines. The size is asserted first because the indexing below needs both entries.
  TarvelinBatchEngine::logBlockList({}, true);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, MainUI::Warning);
  EXPECT_EQ(lines[0].text, QStringLiteral("Warning inside blocks [3,12]"));
  EXPECT_EQ(lines[1].level, MainUI::Error);
  EXPECT_EQ(lines[1].text, QStringLiteral("Errors inside blocks [4,9]"));
}

}  // namespace
