/*
 * Checks that the general words, script words and bcrypt salt come from the environment when set
 * there, and otherwise are generated once and kept in a settings file. The second path needs a
 * fresh process, so the tests restart their own executable with a filter for one disabled test.
 * That child clears the variables, reads the keys and prints a KEYS line, which the parent parses.
 * Children given the same folder compete to create the file and must end up with the same values.
 */
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/KeyMaterial.h"
#include "tests/common/TestSupport.h"

namespace {

// These two variables carry the parent's instructions to the child.
const char kChildConfig[] = "TARVELIN_KEYTEST_CONFIG";
const char kChildBadEnv[] = "TARVELIN_KEYTEST_BAD_ENV";

QString saltHex() {
  const unsigned char* s = KeyMaterial::bcryptSalt();
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(s), 16).toHex().toUpper());
}

// Sets nothing itself: the test program must be started with these values already in its
// environment.
TEST(KeyMaterial, TakenFromTheEnvironment) {
  const KeyMaterial::KeyWords g = KeyMaterial::generalKeyWords();
  EXPECT_EQ(g.first, 0x1A2B3C4Du);
  EXPECT_EQ(g.second, 0x5E6F7081u);
  const KeyMaterial::KeyWords s = KeyMaterial::scriptKeyWords();
  EXPECT_EQ(s.first, 0x0F1E2D3Cu);
  EXPECT_EQ(s.second, 0x4B5A6978u);
  EXPECT_EQ(saltHex(), QStringLiteral("00112233445566778899AABBCCDDEEFF"));
}

// Run as a child process by the tests below: reads every key with no key in the environment
// and a settings folder of its own, and prints what it got.
TEST(KeyMaterialChild, DISABLED_PrintKeys) {
  const char* config = getenv(kChildConfig);
  // Without a folder from the parent the test would run against the user's own settings, so it
  // steps aside.
  if (!config) GTEST_SKIP();
  setenv("XDG_CONFIG_HOME", config, 1);
  unsetenv("TARVELIN_GENERAL_KEY_WORDS");
  unsetenv("TARVELIN_SCRIPT_KEY_WORDS");
  unsetenv("TARVELIN_BCRYPT_SALT");
  // The text is 16 characters long, just as two words in hex are, so only its characters make it
  // malformed.
  if (getenv(kChildBadEnv)) setenv("TARVELIN_GENERAL_KEY_WORDS", "not hex at all!!", 1);
  // Capture must start before the first key is read, because generating a key or rejecting a
  // variable logs at that moment.
  testsupport::LogCapture log;
  const KeyMaterial::KeyWords g = KeyMaterial::generalKeyWords();
  const KeyMaterial::KeyWords s = KeyMaterial::scriptKeyWords();
  const QString salt = saltHex();
  int generated = 0, errors = 0;
  for (const auto& l : log.lines()) {
    if (l.level == MainUI::Info && l.text.startsWith(QStringLiteral("Generated a new"))) ++generated;
    if (l.level == MainUI::Error) ++errors;
  }
  printf("KEYS %08X%08X %08X%08X %s %d %d\n", g.first, g.second, s.first, s.second, qPrintable(salt),
         generated, errors);
  fflush(stdout);
}

std::unique_ptr<QProcess> startChild(const QString& config, bool badEnv) {
  auto p = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kChildConfig), config);
  if (badEnv) env.insert(QString::fromLatin1(kChildBadEnv), QStringLiteral("1"));
  p->setProcessEnvironment(env);
  p->setProgram(QCoreApplication::applicationFilePath());
  // The filter picks the one child test, and the second flag is needed because its DISABLED_
  // prefix would otherwise keep it from running.
  p->setArguments({QStringLiteral("--gtest_filter=KeyMaterialChild.DISABLED_PrintKeys"),
                   QStringLiteral("--gtest_also_run_disabled_tests")});
  p->start();
  return p;
}

// The KEYS line of a finished child: general, script, salt, generated count, error count.
QStringList childResult(QProcess* p) {
  EXPECT_TRUE(p->waitForFinished(60000));
  EXPECT_EQ(p->exitCode(), 0);
  // The test framework writes to the same standard output, so the result line is found by its
  // prefix; mid(5) then drops "KEYS ".
  for (const QByteArray& line : p->readAllStandardOutput().split('\n'))
    if (line.startsWith("KEYS ")) return QString::fromLatin1(line.mid(5)).split(QLatin1Char(' '));
  ADD_FAILURE() << "no KEYS line";
  return QStringList();
}

TEST(KeyMaterial, GeneratedOnceAndSharedByProcessesStartingTogether) {
  const QString config = testsupport::makeTempDir(QStringLiteral("keys"));
  std::vector<std::unique_ptr<QProcess>> children;
  // All four are started before any is waited for, so their first reads of the empty folder can
  // overlap.
  for (int i = 0; i < 4; ++i) children.push_back(startChild(config, false));
  std::vector<QStringList> results;
  for (auto& c : children) results.push_back(childResult(c.get()));
  ASSERT_EQ(results[0].size(), 5);

  int generated = 0;
  for (const QStringList& r : results) {
    ASSERT_EQ(r.size(), 5);
    EXPECT_EQ(r.mid(0, 3), results[0].mid(0, 3));
    generated += r[3].toInt();
    EXPECT_EQ(r[4], QStringLiteral("0"));
  }
  // One Info line for each of the three values, by whichever process came first.
  EXPECT_EQ(generated, 3);
  // Two 32-bit words print as 16 hex digits and the 16-byte salt as 32.
  EXPECT_EQ(results[0][0].size(), 16);
  EXPECT_EQ(results[0][2].size(), 32);
  EXPECT_NE(results[0][0], results[0][1]);

  const QString file = config + QStringLiteral("/Yrim/Tarvelin.ini");
  ASSERT_TRUE(QFile::exists(file));
  struct stat st;
  ASSERT_EQ(stat(QFile::encodeName(file).constData(), &st), 0);
  // The file holds secrets, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QSettings stored(file, QSettings::IniFormat);
  EXPECT_EQ(stored.value(QStringLiteral("generalKeyWords")).toString(), results[0][0]);
  EXPECT_EQ(stored.value(QStringLiteral("scriptKeyWords")).toString(), results[0][1]);
  EXPECT_EQ(stored.value(QStringLiteral("bcryptSalt")).toString(), results[0][2]);

  // A later process reads the stored values; a malformed variable is reported and ignored.
  auto later = startChild(config, true);
  const QStringList again = childResult(later.get());
  ASSERT_EQ(again.size(), 5);
  EXPECT_EQ(again.mid(0, 3), results[0].mid(0, 3));
  EXPECT_EQ(again[3], QStringLiteral("0"));
  // The single error is the malformed variable; the keys still match the stored ones because the
  // bad value is passed over.
  EXPECT_EQ(again[4], QStringLiteral("1"));
}

}  // namespace
