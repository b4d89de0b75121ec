/*
 * Backs a set of static functions with process-wide state, kept partly in the single object mui
 * and partly in file-level atomics. Log lines go straight to Logging, while repository rows, cache
 * cleaning and script lookup pass through hooks that other code registers at run time; until then
 * those calls do nothing or answer a neutral value. Yes/no options come from the settings as
 * integers, and one of them is cached. The random sequence and the near-unique identifiers are
 * linked, because making an identifier reseeds the sequence.
 */
#include "foundation/MainUI.h"

#include <sys/time.h>
#include <unistd.h>

#include "foundation/EncryptedStream.h"
#include "foundation/Logging.h"
#include "platform/ProcessExit.h"
#include "platform/Settings.h"

MainUI MainUI::mui;

namespace {

// Shared by every thread; updated atomically so that no step of the sequence is lost.
std::atomic<uint32_t> randomState{0};
// 0 = "logoDisplay" not read yet, 1 = off, 2 = on.
std::atomic<int32_t> logoDisplayCache{0};
std::atomic<bool> keepHDCacheFlag{false};
// All bits set until start-up creates the registry of children.
std::atomic<void*> jobHandle{reinterpret_cast<void*>(~uintptr_t(0))};

std::atomic<MainUI::LoggingInsertHook> loggingInsertHook{nullptr};
std::atomic<MainUI::CleanHDCacheHook> cleanHDCacheHook{nullptr};
std::atomic<MainUI::ScriptCodeHook> scriptCodeHook{nullptr};

// A settings text read as a decimal integer; no number gives 0.
int settingAsInt(const QString& key, const QString& def) {
  // Surrounding blanks are dropped, so " 7 " gives 7, while "yes", "12abc" or a number too large
  // for int gives 0, which both callers take as off.
  bool ok = false;
  const int v = Settings::value(key, def).trimmed().toInt(&ok);
  return ok ? v : 0;
}

}  // namespace

MainUI::MainUI() = default;
MainUI::~MainUI() = default;

double MainUI::versionNumber() { return 4.2; }

QString MainUI::versionNumberString() {
  // The 'g' format drops trailing zeros, so 4.2 comes out as "4.2" and is padded to "4.20".
  QString s = QString::number(versionNumber(), 'g');
  if (s.size() < 4) s += QLatin1Char('0');
  return s;
}

void MainUI::addLog(LogLevel l, const QString& s) { Logging::post(l, s); }

void MainUI::addLog2(LogLevel l, const QString& s) { Logging::post2(l, s); }

char MainUI::LoggingInsert(LogLevel l, ActionItem* a, const QString& s) {
  // The hook is loaded once, so the null test and the call use the same pointer even if another
  // thread replaces it in between. With no hook the answer is 0, the same as for no failure.
  LoggingInsertHook h = loggingInsertHook.load();
  return h ? h(l, a, s) : 0;
}

void MainUI::cleanHDCache() {
  if (CleanHDCacheHook h = cleanHDCacheHook.load()) h();
}

QString MainUI::getScriptCode(const char* name, int n, ActionScript* requester) {
  ScriptCodeHook h = scriptCodeHook.load();
  return h ? h(name, n, requester) : QString();
}

void MainUI::setLoggingInsertHook(LoggingInsertHook h) { loggingInsertHook = h; }
void MainUI::setCleanHDCacheHook(CleanHDCacheHook h) { cleanHDCacheHook = h; }
void MainUI::setScriptCodeHook(ScriptCodeHook h) { scriptCodeHook = h; }

unsigned long long MainUI::nearUniqueRandomID(unsigned long long seconds, unsigned int pid,
                                              unsigned int milliseconds) {
  // The low eight digits hold pid * 1000 + milliseconds modulo 10^8, and the seconds stand above
  // them. Pid 123456 at 789 ms gives 123456789, cut to 23456789. Pids that differ by a multiple of
  // 100000 therefore share these digits in the same millisecond.
  const unsigned long long low =
      (static_cast<unsigned long long>(pid) * 1000ULL + milliseconds) % 100000000ULL;
  return seconds * 100000000ULL + low;
}

unsigned long long MainUI::getNearUniqueRandomID() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  const unsigned int ms = static_cast<unsigned int>(tv.tv_usec / 1000);
  // Restarts the getRandom sequence from a value between 0 and 999, for every thread.
  randomState = ms;
  return nearUniqueRandomID(static_cast<unsigned long long>(tv.tv_sec),
                            static_cast<unsigned int>(getpid()), ms);
}

int MainUI::getRandom() {
  uint32_t cur = randomState.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    // Unsigned arithmetic wraps modulo 2^32: state 0 gives 1013904223. When another thread
    // advances the state first, the failed exchange reloads cur and the step is computed again.
    // The result may be negative as an int.
    next = cur * 1664525u + 1013904223u;
  } while (!randomState.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return static_cast<int>(next);
}

void MainUI::setRandomState(uint32_t state) { randomState = state; }

void MainUI::setLogin(const QString& login) { mui.currentLogin_ = login; }
void MainUI::setPassword(const QString& password) { mui.currentPassword_ = password; }
QString MainUI::login() { return mui.currentLogin_; }

QString MainUI::password(bool* expired, unsigned int* other) {
  if (expired) *expired = false;
  return mui.currentPassword_;
}

Tarvelin* MainUI::get() {
  // Makes this more than a getter: each call also changes the key word that the next encrypted
  // text will carry.
  refreshRollingKeyWord();
  return mui.application_;
}

bool MainUI::isGlobalHidden() { return mui.globalHidden_; }
void MainUI::setGlobalHidden(bool hidden) { mui.globalHidden_ = hidden; }
bool MainUI::isGlobalPrintToStdErr() { return mui.globalPrintToStdErr_; }
void MainUI::setGlobalPrintToStdErr(bool on) { mui.globalPrintToStdErr_ = on; }
QString MainUI::globalStringPrefixStdErr() { return mui.stderrPrefix_; }
void MainUI::setGlobalStringPrefixStdErr(const QString& prefix) { mui.stderrPrefix_ = prefix; }

TarvelinBatchEngine* MainUI::batchEngine() { return mui.batchEngine_; }
void MainUI::setBatchEngine(TarvelinBatchEngine* engine) { mui.batchEngine_ = engine; }

bool MainUI::batchQuitOnError() { return settingAsInt(QStringLiteral("batchQuitOnError"), QStringLiteral("0")) != 0; }

bool MainUI::needRLogoDisplay() {
  // Stored as the setting plus one, so that 0 stays free for "not read yet": "0" is cached as 1
  // (off) and "1" as 2 (on).
  if (logoDisplayCache.load() == 0)
    logoDisplayCache = settingAsInt(QStringLiteral("logoDisplay"), QStringLiteral("1")) + 1;
  return logoDisplayCache.load() > 1;
}

void MainUI::setRLogoDisplay(bool on) {
  Settings::setValue(QStringLiteral("logoDisplay"), on ? QStringLiteral("1") : QStringLiteral("0"));
  logoDisplayCache = on ? 2 : 1;
}

bool MainUI::displayOutOfDiskSpace(const QString& file, int bytes, bool) {
  // The file name is inserted last, so a percent sign followed by a digit in it is not taken for a
  // placeholder.
  addLog(Error, QStringLiteral("CRITICAL ERROR: Tarvelin write to disk: Cannot write %1 bytes to disk "
                               "inside file '%2'\nPlease free up some disk space\n")
                    .arg(bytes)
                    .arg(file));
  // No return statement follows, so this call must not come back.
  ProcessExit::exitProcess(99);
}

QString MainUI::tarvelinID() {
  static const QString id = [] {
    const int year = 2026, month = 5, day = 13;  // release date
    return QStringLiteral("Tarvelin v%1 - released %2-%3-%4")
        .arg(versionNumberString())
        .arg(year)
        .arg(month)
        .arg(day);
  }();
  return id;
}

void* MainUI::getJobHandle() { return jobHandle.load(); }
void MainUI::setJobHandle(void* handle) { jobHandle = handle; }

bool MainUI::keepHDCache() { return keepHDCacheFlag.load(); }
void MainUI::setKeepHDCache(bool keep) { keepHDCacheFlag = keep; }

XMLNode MainUI::getQtScriptTemplate(const char*, ActionScript*, int, int*) { return XMLNode(); }
