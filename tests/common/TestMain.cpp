// Shared main of the test programs: a private settings folder, a fixed time zone and locale,
// and the installation keys, all set before anything reads them.

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

namespace testsupport {
namespace {
std::unique_ptr<QTemporaryDir> root;
}
QString tempRoot() { return root->path(); }
}  // namespace testsupport

int main(int argc, char** argv) {
  // Death tests fork; the threadsafe style re-runs the test binary instead of forking a
  // process that may hold Qt's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  // Under TMPDIR: a death test or child run of a test program inherits its parent's folder
  // as TMPDIR, so its own folder lies inside and goes when the parent removes its own.
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvelin-test-XXXXXX";
  const char* base = mkdtemp(&tmpl[0]);
  if (!base) return 3;
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string config = std::string(base) + "/config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("HOME", base, 1);
  setenv("TMPDIR", base, 1);
  // Installation key material for the codec and bcrypt (fixed test values).
  setenv("TARVELIN_GENERAL_KEY_WORDS", "1A2B3C4D5E6F7081", 0);
  setenv("TARVELIN_SCRIPT_KEY_WORDS", "0F1E2D3C4B5A6978", 0);
  setenv("TARVELIN_BCRYPT_SALT", "00112233445566778899AABBCCDDEEFF", 0);
  // After the environment: registering the tests runs the generators of parameterised tests,
  // and one that reads a setting fixes the settings file's folder for the whole process.
  testing::InitGoogleTest(&argc, argv);

  QCoreApplication app(argc, argv);
  setlocale(LC_NUMERIC, "C");
  QLocale::setDefault(QLocale::c());
  testsupport::root = std::make_unique<QTemporaryDir>(QString::fromUtf8(base) + "/work-XXXXXX");
  const int rc = RUN_ALL_TESTS();
  testsupport::root.reset();
  QDir(QString::fromUtf8(base)).removeRecursively();
  return rc;
}
