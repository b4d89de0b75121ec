// The batch engine's log sinks: stderr in its two forms and the trace file.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QObject>
#include <QRegularExpression>
#include <QThread>

#include <memory>
#include <vector>

#include "batch/TarvelinBatchEngine.h"
#include "fileaccess/MyWriteFile.h"
#include "foundation/Logging.h"
#include "tests/common/TestSupport.h"
#include "tests/batch/BatchTestAccess.h"

namespace {

// The stderr prefix is shared by the whole process, so each test gives back the one it found.
class LogSinksTest : public testing::Test {
 protected:
  void SetUp() override { savedPrefix_ = MainUI::globalStringPrefixStdErr(); }
  void TearDown() override { MainUI::setGlobalStringPrefixStdErr(savedPrefix_); }

  // A trace file for the engine, as the console opens it.
  QString openTrace(TarvelinBatchEngine* e) {
    const QString path = testsupport::makeTempDir(QStringLiteral("trace")) + QStringLiteral("/run.trace");
    e->traceFile = MyWriteFile::newMyWriteFile(nullptr, path, false);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this helper
    // returns the path.
    EXPECT_NE(e->traceFile, nullptr);
    return path;
  }

  QString savedPrefix_;
};

struct StdErrCase {
  const char* name;
  const char* prefix;
  QString text;
  bool untouched;  // addToLogStdErr2
  QByteArray expected;
};

TEST_F(LogSinksTest, StdErrLinesCarryThePrefixAndEndAsThePartSays) {
  // The first form trims the text and ends it with a carriage return; the second adds only the
  // prefix, so "[x] " and "  done \n" join with three spaces and keep their newline. The last case
  // pins the bytes: stderr gets UTF-8, with the euro sign as e2 82 ac.
  const StdErrCase cases[] = {
      {"trimmed then carriage return", "[x] ", QStringLiteral("  done \n"), false, "[x] done\r"},
      {"no prefix", "", QStringLiteral("\tdone"), false, "done\r"},
      {"second form untouched", "[x] ", QStringLiteral("  done \n"), true, "[x]   done \n"},
      {"UTF-8 on stderr", ">", QStringLiteral(u"caf\u00e9 \u20ac"), false, QByteArray(">caf\xc3\xa9 \xe2\x82\xac\r")},
  };
  for (const StdErrCase& c : cases) {
    SCOPED_TRACE(c.name);
    MainUI::setGlobalStringPrefixStdErr(QString::fromUtf8(c.prefix));
    TarvelinBatchEngine e;
    // Captures descriptor 2 only from here on, so nothing written while the engine was built can
    // get into the compared bytes.
    batchtest::StreamCapture cap(2);
    if (c.untouched)
      BatchEngineTestAccess::stdErr2(&e, MainUI::Info, c.text);
    else
      BatchEngineTestAccess::stdErr(&e, MainUI::Error, c.text);
    EXPECT_EQ(cap.text(), c.expected);
  }
}

TEST_F(LogSinksTest, TraceLinePrefixPadsAsThePartSays) {
  EXPECT_EQ(TarvelinBatchEngine::traceLinePrefix(QDateTime(QDate(2025, 1, 31), QTime(9, 5, 7))),
            QStringLiteral("2025-01-31|09:05:07|"));
  // The year is padded to four places with a blank, month, day and time with zeros; 999 therefore
  // becomes " 999".
  EXPECT_EQ(TarvelinBatchEngine::traceLinePrefix(QDateTime(QDate(999, 12, 3), QTime(23, 59, 0))),
            QStringLiteral(" 999-12-03|23:59:00|"));
}

TEST_F(LogSinksTest, TraceFileGetsStampedTrimmedUtf8Lines) {
  TarvelinBatchEngine e;
  const QString path = openTrace(&e);
  BatchEngineTestAccess::file(&e, MainUI::Info, QStringLiteral("  done \n"));
  BatchEngineTestAccess::file(&e, MainUI::Warning, QStringLiteral(u"\u00e9t\u00e9"));
  // Read while the engine still holds the file open, so each line must have reached the file by
  // the time its call returned.
  const QString text = QString::fromUtf8(testsupport::readFile(path));
  // The stamp comes from the clock, so only its shape is checked; the group captures the text
  // after it.
  const QRegularExpression line(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d\\|\\d\\d:\\d\\d:\\d\\d\\|(.*)$"));
  const QStringList lines = text.split(QLatin1Char('\n'));
  // Two lines that each end in a newline split into three parts, the last one empty. A missing or
  // doubled newline would change the count.
  ASSERT_EQ(lines.size(), 3) << text.toStdString();
  EXPECT_TRUE(lines[2].isEmpty());
  const QRegularExpressionMatch m0 = line.match(lines[0]);
  const QRegularExpressionMatch m1 = line.match(lines[1]);
  ASSERT_TRUE(m0.hasMatch() && m1.hasMatch()) << text.toStdString();
  EXPECT_EQ(m0.captured(1), QStringLiteral("done"));
  EXPECT_EQ(m1.captured(1), QStringLiteral(u"\u00e9t\u00e9"));
}

TEST_F(LogSinksTest, LinesLoggedThroughTheLoggingSignalsReachTheTraceFile) {
  TarvelinBatchEngine e;
  const QString path = openTrace(&e);
  // Both signals lead to the same slot, so "second " is trimmed in the file although it was logged
  // through addLog2(). SIGNAL and SLOT texts are matched at run time: a changed signature still
  // compiles, but its lines no longer arrive.
  QObject::connect(Logging::instance(), SIGNAL(newLogPosted(MainUI::LogLevel,QString)), &e,
                   SLOT(addToLogFile(MainUI::LogLevel,QString)), Qt::DirectConnection);
  QObject::connect(Logging::instance(), SIGNAL(newLogPosted2(MainUI::LogLevel,QString)), &e,
                   SLOT(addToLogFile(MainUI::LogLevel,QString)), Qt::DirectConnection);
  MainUI::addLog(MainUI::Info, QStringLiteral("first"));
  MainUI::addLog2(MainUI::Info, QStringLiteral("second "));
  const QByteArray text = testsupport::readFile(path);
  EXPECT_TRUE(text.contains("|first\n")) << text.constData();
  EXPECT_TRUE(text.contains("|second\n")) << text.constData();
}

TEST_F(LogSinksTest, LinesFromManyThreadsStayWhole) {
  TarvelinBatchEngine e;
  const QString path = openTrace(&e);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::unique_ptr<QThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The engine is shared by reference, but t is copied, because the loop changes it while the
    // threads run.
    threads.emplace_back(QThread::create([&e, t] {
      // Each thread repeats a letter of its own, thread 3 for example 200 times 'd', so a piece of
      // another thread's line would be seen at once.
      const QString text = QStringLiteral("thread %1 ").arg(t) + QString(200, QLatin1Char('a' + t));
      for (int i = 0; i < kLines; ++i) BatchEngineTestAccess::file(&e, MainUI::Info, text);
    }));
    threads.back()->start();
  }
  // All writers must be done before the file is counted, and before the engine they use goes out
  // of scope.
  for (auto& th : threads) th->wait();
  const QList<QByteArray> lines = testsupport::readFile(path).split('\n');
  // 8 threads with 300 lines each give 2400 lines, plus the empty part after the last newline.
  ASSERT_EQ(lines.size(), kThreads * kLines + 1);
  const QRegularExpression whole(QStringLiteral("^[ \\d]{4}-\\d\\d-\\d\\d\\|\\d\\d:\\d\\d:\\d\\d\\|thread (\\d) ([a-h]{200})$"));
  for (int i = 0; i < kThreads * kLines; ++i) {
    const QRegularExpressionMatch m = whole.match(QString::fromLatin1(lines[i]));
    ASSERT_TRUE(m.hasMatch()) << lines[i].constData();
    // Ties the letter to the thread number in the same line, which the pattern alone would not do.
    EXPECT_EQ(m.captured(2), QString(200, QLatin1Char('a' + m.captured(1).toInt())));
  }
}

// A trace file that logs from inside its write, as an S3 object does when an upload fails.
class LoggingWriteFile : public MyWriteFile {
 public:
  bool isOpen() override { return true; }
  char seek(uint64_t) override { return 1; }
  uint64_t pos() override { return written.size(); }
  int write(const void* data, uint32_t length) override {
    // Logs before the bytes are stored, so the nested line arrives while the engine is still busy
    // writing the outer one.
    MainUI::addLog(MainUI::Error, QStringLiteral("upload failed"));
    written.append(static_cast<const char*>(data), int(length));
    return 0;
  }
  QByteArray written;
};

TEST_F(LogSinksTest, ATraceFileThatLogsWhileWritingNeitherDeadlocksNorRecurses) {
  MainUI::setGlobalStringPrefixStdErr(QString());
  TarvelinBatchEngine e;
  LoggingWriteFile* file = new LoggingWriteFile;
  e.traceFile = file;
  // Direct connections run in the order they were made: stderr gets "outer" first, then the file
  // slot starts the write that logs "upload failed".
  QObject::connect(Logging::instance(), SIGNAL(newLogPosted(MainUI::LogLevel,QString)), &e,
                   SLOT(addToLogStdErr(MainUI::LogLevel,QString)), Qt::DirectConnection);
  QObject::connect(Logging::instance(), SIGNAL(newLogPosted(MainUI::LogLevel,QString)), &e,
                   SLOT(addToLogFile(MainUI::LogLevel,QString)), Qt::DirectConnection);
  batchtest::StreamCapture cap(2);
  MainUI::addLog(MainUI::Info, QStringLiteral("outer"));
  EXPECT_EQ(cap.text(), QByteArray("outer\rupload failed\r"));
  EXPECT_TRUE(file->written.endsWith("|outer\n")) << file->written.constData();
  // The nested line reaches stderr but is left out of the file. Writing it there would call
  // write() again, which would log again without end, and waiting for a lock held by the outer
  // write would hang.
  EXPECT_FALSE(file->written.contains("upload failed"));
}

}  // namespace
