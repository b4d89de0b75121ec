/*
 * Pins down what MainUI answers in a batch process: fixed texts and defaults, login data,
 * settings, log signals, the exit on a full disk and the number generators. Cases that depend on a
 * value cached for the whole process, or that end the process, run inside EXPECT_EXIT and report
 * through the exit code. Log tests listen to the signals of the shared Logging object, so their
 * connections must not outlive the variables they write to. The random state is shared as well, so
 * a draw is predictable only straight after the state was set.
 */
#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/Logging.h"
#include "foundation/MainUI.h"
#include "platform/Settings.h"
#include "tests/common/TestSupport.h"

namespace {

// A null value removes the key, which is how the tests reach the built-in default.
void storeSetting(const char* key, const char* value) {
  auto s = Settings::open();
  if (value)
    s->setValue(QString::fromLatin1(key), QString::fromLatin1(value));
  else
    s->remove(QString::fromLatin1(key));
  // Writes the change out at once, so that a settings object opened later sees it.
  s->sync();
}

TEST(MainUIText, VersionAndIdentification) {
  EXPECT_EQ(MainUI::versionNumber(), 4.2);
  EXPECT_EQ(MainUI::versionNumberString(), QStringLiteral("4.20"));
  EXPECT_EQ(MainUI::tarvelinID(), QStringLiteral("Tarvelin v4.20 - released 2026-5-13"));
  // Built once: the same shared text comes back.
  EXPECT_TRUE(MainUI::tarvelinID().isSharedWith(MainUI::tarvelinID()));
}

TEST(MainUIText, FixedBatchAnswers) {
  EXPECT_EQ(MainUI::get(), nullptr);
  EXPECT_TRUE(MainUI::isBatchExecution());
  EXPECT_EQ(MainUI::isWebOn(), 0);
  EXPECT_EQ(MainUI::getHWND(), nullptr);
  EXPECT_TRUE(MainUI::defaultDir().isNull());
  // A null text and an empty one are distinct in Qt: index 0 must give a non-null text, while for
  // index 3 either form of empty will do.
  EXPECT_FALSE(MainUI::pluginsPath(0).isNull());
  EXPECT_TRUE(MainUI::pluginsPath(3).isEmpty());
  EXPECT_EQ(MainUI::defaultTarvelinFileEncoding(), 1);
  EXPECT_EQ(MainUI::getJobHandle(), reinterpret_cast<void*>(~uintptr_t(0)));
  // Hooks that later layers register answer nothing until they do.
  EXPECT_EQ(MainUI::LoggingInsert(MainUI::Info, nullptr, QStringLiteral("x")), 0);
  EXPECT_TRUE(MainUI::getScriptCode("name", 0, nullptr).isEmpty());
}

TEST(MainUILogin, PasswordWithoutValue) {
  // Both start with values the call would not produce by itself: the flag must come back false,
  // while 77 must still be there because the second argument is left alone.
  bool expired = true;
  unsigned int other = 77;
  EXPECT_TRUE(MainUI::password(&expired, &other).isNull());
  EXPECT_FALSE(expired);
  EXPECT_EQ(other, 77u);
  MainUI::setLogin(QStringLiteral("ann"));
  MainUI::setPassword(QStringLiteral("pw"));
  EXPECT_EQ(MainUI::login(), QStringLiteral("ann"));
  EXPECT_EQ(MainUI::password(&expired, &other), QStringLiteral("pw"));
  // The password is process-wide, so it is reset for later tests.
  MainUI::setPassword(QString());
}

struct SettingCase {
  const char* stored;  // null: no stored value
  bool expected;
};

class BatchQuitOnError : public testing::TestWithParam<SettingCase> {};

// All cases may run in one process with different stored values, so an answer cached from an
// earlier case would fail here.
TEST_P(BatchQuitOnError, ReadsTheSettingEveryCall) {
  storeSetting("batchQuitOnError", GetParam().stored);
  EXPECT_EQ(MainUI::batchQuitOnError(), GetParam().expected);
}

// A missing value means false. Any of the numbers other than 0 counts as true, and a word such as
// "yes" does not.
INSTANTIATE_TEST_SUITE_P(Values, BatchQuitOnError,
                         testing::Values(SettingCase{nullptr, false}, SettingCase{"0", false},
                                         SettingCase{"2", true}, SettingCase{"1", true},
                                         SettingCase{"yes", false}));

class LogoDisplay : public testing::TestWithParam<SettingCase> {};

// The value is cached for the process, so each case reads it in a fresh process.
TEST_P(LogoDisplay, FirstReadOfTheSetting) {
  const SettingCase c = GetParam();
  // The child reads the value, stores the opposite and reads again. It exits with 11 if both reads
  // gave true, 10 if both gave false, and 0 if the second differed, so a lost cache fails whatever
  // the expected value is.
  EXPECT_EXIT(
      {
        storeSetting("logoDisplay", c.stored);
        const bool first = MainUI::needRLogoDisplay();
        storeSetting("logoDisplay", first ? "0" : "1");  // not read again
        _exit(first == MainUI::needRLogoDisplay() ? (first ? 11 : 10) : 0);
      },
      testing::ExitedWithCode(c.expected ? 11 : 10), "");
}

// Unlike batchQuitOnError, a missing value means true here, while text that is not a number still
// means false.
INSTANTIATE_TEST_SUITE_P(Values, LogoDisplay,
                         testing::Values(SettingCase{nullptr, true}, SettingCase{"0", false},
                                         SettingCase{"abc", false}, SettingCase{"1", true}));

TEST(LogoDisplaySet, SetterUpdatesCacheAndSetting) {
  // Exit code 7 needs three things at once: the setter's true outlives a contrary stored "0", the
  // second call turns the cached value off, and that call also writes "0" to the settings.
  EXPECT_EXIT(
      {
        storeSetting("logoDisplay", "0");
        MainUI::setRLogoDisplay(true);
        storeSetting("logoDisplay", "0");  // the cache answers, not the settings
        const bool on = MainUI::needRLogoDisplay();
        MainUI::setRLogoDisplay(false);
        const bool stored0 = Settings::value(QStringLiteral("logoDisplay")) == QStringLiteral("0");
        _exit(on && !MainUI::needRLogoDisplay() && stored0 ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

TEST(MainUILog, SignalCarriesLevelAndText) {
  std::vector<std::pair<int, QString>> got, got2;
  // A direct connection runs the lambda inside addLog, so the lists are filled as soon as the call
  // returns.
  auto c1 = QObject::connect(
      Logging::instance(), &Logging::newLogPosted, Logging::instance(),
      [&](MainUI::LogLevel l, const QString& s) { got.emplace_back(int(l), s); }, Qt::DirectConnection);
  auto c2 = QObject::connect(
      Logging::instance(), &Logging::newLogPosted2, Logging::instance(),
      [&](MainUI::LogLevel l, const QString& s) { got2.emplace_back(int(l), s); }, Qt::DirectConnection);
  MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: one"));
  MainUI::addLog2(MainUI::Message, QStringLiteral("child output  "));
  // The lambdas hold references to the local lists while the Logging object lives on, so the
  // connections must be cut before this test ends.
  QObject::disconnect(c1);
  QObject::disconnect(c2);
  MainUI::addLog(MainUI::Error, QStringLiteral("nobody listens"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 2);
  EXPECT_EQ(got[0].second, QStringLiteral("Warning: one"));
  // One entry in each list shows that addLog and addLog2 use separate signals; the trailing spaces
  // must arrive untrimmed.
  ASSERT_EQ(got2.size(), 1u);
  EXPECT_EQ(got2[0].first, 4);
  EXPECT_EQ(got2[0].second, QStringLiteral("child output  "));
  EXPECT_NE(QMetaType::type("MainUI::LogLevel"), 0);
}

TEST(MainUILog, QueuedConnectionCarriesTheLevelType) {
  // A queued connection needs the registered meta type to copy the level.
  QObject receiver;
  int level = -1;
  QObject::connect(Logging::instance(), &Logging::newLogPosted, &receiver,
                   [&](MainUI::LogLevel l, const QString&) { level = int(l); }, Qt::QueuedConnection);
  MainUI::addLog(MainUI::Info, QStringLiteral("queued"));
  // The queued call waits in this thread's event queue, so level stays -1 until the events are
  // processed.
  QCoreApplication::processEvents();
  EXPECT_EQ(level, 3);
}

TEST(MainUIExit, OutOfDiskSpaceLogsAndExits99) {
  // The child prints each log entry as level|text on standard error, where EXPECT_EXIT matches it.
  // The bar is escaped because the expected text is a regular expression.
  EXPECT_EXIT(
      {
        QObject::connect(
            Logging::instance(), &Logging::newLogPosted, Logging::instance(),
            [](MainUI::LogLevel l, const QString& s) {
              fprintf(stderr, "%d|%s", int(l), s.toUtf8().constData());
            },
            Qt::DirectConnection);
        MainUI::displayOutOfDiskSpace(QStringLiteral("/data/out.tub_tarvelin"), 65536, false);
      },
      testing::ExitedWithCode(99),
      "1\\|CRITICAL ERROR: Tarvelin write to disk: Cannot write 65536 bytes to disk inside file "
      "'/data/out.tub_tarvelin'\nPlease free up some disk space\n");
}

struct IdCase {
  unsigned long long seconds;
  unsigned int pid, ms;
  unsigned long long expected;
};

class NearUniqueId : public testing::TestWithParam<IdCase> {};

TEST_P(NearUniqueId, Composition) {
  const IdCase c = GetParam();
  // The result is seconds * 10^8 plus (pid * 1000 + ms) modulo 10^8. Pid 4242 with ms 17 adds
  // 4242017; pid 123456 with ms 999 gives 123456999, of which 23456999 is kept.
  EXPECT_EQ(MainUI::nearUniqueRandomID(c.seconds, c.pid, c.ms), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NearUniqueId,
    testing::Values(IdCase{1700000000ULL, 4242, 17, 1700000000ULL * 100000000ULL + 4242017ULL},
                    // pid * 1000 + ms reaches 10^8: only the remainder is added.
                    IdCase{1700000000ULL, 100000, 5, 1700000000ULL * 100000000ULL + 5ULL},
                    IdCase{1700000000ULL, 123456, 999, 1700000000ULL * 100000000ULL + 23456999ULL},
                    IdCase{0, 0, 0, 0}));

TEST(NearUniqueIdLive, UsesNowAndPidAndReseeds) {
  // The bracket reads the clock the identifier reads: time() runs on a coarser clock that
  // can still show the previous second when gettimeofday has passed it.
  const auto now = [] {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec;
  };
  const long long before = now();
  const unsigned long long id = MainUI::getNearUniqueRandomID();
  const long long after = now();
  // Undoes the composition: above the last eight digits stand the seconds, and below them five
  // digits of pid and three of milliseconds.
  const unsigned long long secs = id / 100000000ULL, low = id % 100000000ULL;
  EXPECT_GE((long long)secs, before);
  EXPECT_LE((long long)secs, after);
  // Only the last five digits of the pid survive, so 123456 shows up as 23456 and both sides are
  // reduced before comparing.
  EXPECT_EQ((low / 1000) % 100000, (unsigned long long)getpid() % 100000);
  // The state was reseeded with the milliseconds (low % 1000).
  const uint32_t ms = uint32_t(low % 1000);
  // This must be the first draw after the identifier, since each draw moves the state on. The
  // unsigned arithmetic wraps at 2^32 before the conversion to int.
  EXPECT_EQ(MainUI::getRandom(), int(ms * 1664525u + 1013904223u));
}

TEST(Random, SequenceFromState) {
  MainUI::setRandomState(0);
  EXPECT_EQ(MainUI::getRandom(), 1013904223);
  // The state after the first draw is the full 32-bit result, which is multiplied again; nothing
  // is cut off between draws.
  EXPECT_EQ(MainUI::getRandom(), int(1013904223u * 1664525u + 1013904223u));
}

}  // namespace
