/*
 * Keeps the settings that belong to a graph: working and data directories, global variables,
 * database connections, and the users with their rights. Two ways of copying exist: one takes
 * everything including the run state, the other takes the configuration and starts from a reset
 * object. The variables are heap objects owned by their list and guarded by one mutex that all
 * instances share, because scripts reach them through raw pointers. The working directory is
 * recomputed at each request, as it may depend on a script. Questions about rights all pass
 * through one test that compares the current login with the user list.
 */
#include "engine/core/GlobalParameters.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QScriptEngine>

#include <memory>

#include "engine/core/Expansion.h"
#include "engine/core/ScriptEngineMaker.h"
#include "engine/core/ScriptGlobals.h"
#include "foundation/XMLNode.h"
#include "fileaccess/RunStateProbe.h"
#include "platform/Settings.h"

namespace {

const QString kTempDirKey = QStringLiteral("TempDir");

QString systemTempDir() { return QDir::temp().absolutePath(); }

bool isExistingFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

// Compares two secrets in time that depends only on their lengths, not on where they differ.
bool constantTimeEquals(const QString& a, const QString& b) {
  const int n = qMax(a.size(), b.size());
  // The lengths take part in the result because the shorter text is padded with zeros below:
  // without them "a" would equal "a" followed by a zero character.
  unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
  const ushort* pa = a.utf16();
  const ushort* pb = b.utf16();
  for (int i = 0; i < n; ++i) {
    const unsigned ca = i < a.size() ? pa[i] : 0u;
    const unsigned cb = i < b.size() ? pb[i] : 0u;
    // Differences are collected and not acted on at once; leaving the loop at the first one would
    // reveal its position through the time taken.
    diff |= ca ^ cb;
  }
  return diff == 0;
}

// The text after "-x" of every argument whose option letter is letter (either case).
template <typename F>
void forEachOption(const QStringList& args, char letter, F f) {
  // For the letter 'd', "-Dcity=Rome" hands "city=Rome" to f. The argument's letter is lowered
  // before the comparison, so letter itself must be given in lower case. A lone "-" is skipped.
  for (const QString& a : args) {
    if (a.size() < 2 || a[0] != QLatin1Char('-')) continue;
    if (a[1].toLower() != QLatin1Char(letter)) continue;
    f(a.mid(2));
  }
}

QStringList toList(int argc, const char16_t* const* argv) {
  QStringList list;
  // Null entries are skipped, so positions in the list may differ from those in argv.
  for (int i = 0; i < argc; ++i)
    if (argv[i]) list.append(QString::fromUtf16(argv[i]));
  return list;
}

// The file layer asks the run state through this probe; it only holds the pointer.
const bool runningProbeRegistered = [] {
  RunStateProbe::setRunningProbe(
      [](GlobalParameters* gp) { return gp->runningState.load() == GlobalParameters::Running; });
  return true;
}();

}  // namespace

// One mutex serves all instances, which lets a copy lock the source's and its own list with a
// single lock. It is not recursive: code that holds it must not call another method that takes it,
// nor run a script that reads a variable.
QMutex& GlobalParameters::variablesMutex() {
  static QMutex mutex;
  return mutex;
}

// ---- Construction and copying ----

GlobalParameters::GlobalParameters()
    : fileEncoding(MainUI::defaultTarvelinFileEncoding()),
      floatFormatting(QStringLiteral("%.16g")),
      version(MainUI::versionNumber()) {
  setDefaultUsers();
  // The folder itself is not stored here; computeWorkingDir() reads it from the settings each time
  // it is needed.
  wDirLoc = TempDirSetting;
  loadS3Drive(XMLNode());
}

// Takes over everything, run state included; the constructor that receives a pointer copies the
// configuration only.
GlobalParameters::GlobalParameters(const GlobalParameters& other) { copyValuesFrom(other); }

GlobalParameters& GlobalParameters::operator=(const GlobalParameters& other) {
  // The test is needed because the variables are deleted before copying: assigning an object to
  // itself would destroy the very variables it is about to copy.
  if (this != &other) {
    deleteVariables();
    copyValuesFrom(other);
  }
  return *this;
}

GlobalParameters::GlobalParameters(GlobalParameters* other)
    : fileEncoding(MainUI::defaultTarvelinFileEncoding()),
      floatFormatting(QStringLiteral("%.16g")),
      version(MainUI::versionNumber()) {
  // A null source leaves the initial values in place, without the two default users that the plain
  // constructor adds.
  if (other) copyFrom(other);
}

GlobalParameters::~GlobalParameters() { reset(); }

// Appends to the variable list without emptying it, so the list must be empty on entry: the copy
// constructor starts with a new object, and the assignment deletes the old variables first.
void GlobalParameters::copyValuesFrom(const GlobalParameters& o) {
  graphFile = o.graphFile;
  fileEncoding = o.fileEncoding;
  minBufferSizeHDCache = o.minBufferSizeHDCache;
  nThreadForTubWriters = o.nThreadForTubWriters;
  editModeInformationText = o.editModeInformationText;
  batchModeInformationText = o.batchModeInformationText;
  informationText = o.informationText;
  floatFormatting = o.floatFormatting;
  wDirLoc = o.wDirLoc;
  graphRelativePaths = o.graphRelativePaths;
  {
    QMutexLocker lock(&variablesMutex());
    // Each variable is duplicated, since each object deletes the ones in its own list; sharing the
    // pointers would free them twice.
    for (const GlobalVariable* v : o.globalVariables) globalVariables.append(new GlobalVariable(*v));
  }
  odbcConnections = o.odbcConnections;
  oleDbConnections = o.oleDbConnections;
  nRetryODBC = o.nRetryODBC;
  nRetryOleDB = o.nRetryOleDB;
  nRetryLLM = o.nRetryLLM;
  nRetryLLM2 = o.nRetryLLM2;
  delayODBC = o.delayODBC;
  delayOleDB = o.delayOleDB;
  llmConnections = o.llmConnections;
  llmStartBatch = o.llmStartBatch;
  llmStartInteractive = o.llmStartInteractive;
  llmStopBatch = o.llmStopBatch;
  llmStopInteractive = o.llmStopInteractive;
  users = o.users;
  crypted = o.crypted;
  version = o.version;
  // Atomic members are read with an explicit load, as an atomic cannot be copied directly.
  runningState = o.runningState.load();
  debugRun = o.debugRun;
  completionStamp = o.completionStamp.load();
  metadataOnly = o.metadataOnly;
  s3Drive.copyFrom(o.s3Drive);
  workingDirSetting = o.workingDirSetting;
  dataDirReadSetting = o.dataDirReadSetting;
  dataDirWriteSetting = o.dataDirWriteSetting;
  fileParameterDirSetting = o.fileParameterDirSetting;
  otherDirSetting = o.otherDirSetting;
  commandLineNames = o.commandLineNames;
  // Copied along with the setting, so a folder not yet checked in the source is checked by the
  // copy at its own first use.
  workingDirUnchecked_ = o.workingDirUnchecked_;
}

// Copies the configuration, not the state of a run: the run state is Complete after the reset, and
// debugRun, metadataOnly, the data directories and the command-line names are not taken over. A
// null source leaves the object reset.
void GlobalParameters::copyFrom(const GlobalParameters* o) {
  reset();
  if (!o || o == this) return;
  fileEncoding = o->fileEncoding;
  workingDirSetting = o->workingDirSetting;
  wDirLoc = o->wDirLoc;
  workingDirUnchecked_ = o->workingDirUnchecked_;
  minBufferSizeHDCache = o->minBufferSizeHDCache;
  graphRelativePaths = o->graphRelativePaths;
  graphFile = o->graphFile;
  nThreadForTubWriters = o->nThreadForTubWriters;
  {
    QMutexLocker lock(&variablesMutex());
    for (const GlobalVariable* v : o->globalVariables) {
      auto* copy = new GlobalVariable(*v);
      // A saved value belongs to the object it was saved in, so the copy starts without one.
      copy->savedValue = QVariant();
      globalVariables.append(copy);
    }
  }
  odbcConnections = o->odbcConnections;
  oleDbConnections = o->oleDbConnections;
  crypted = o->crypted;
  users = o->users;
  editModeInformationText = o->editModeInformationText;
  batchModeInformationText = o->batchModeInformationText;
  version = o->version;
  floatFormatting = o->floatFormatting;
  s3Drive.copyFrom(o->s3Drive);
  nRetryODBC = o->nRetryODBC;
  nRetryOleDB = o->nRetryOleDB;
  nRetryLLM = o->nRetryLLM;
  nRetryLLM2 = o->nRetryLLM2;
  delayODBC = o->delayODBC;
  delayOleDB = o->delayOleDB;
  llmConnections = o->llmConnections;
  llmStartBatch = o->llmStartBatch;
  llmStartInteractive = o->llmStartInteractive;
  llmStopBatch = o->llmStopBatch;
  llmStopInteractive = o->llmStopInteractive;
}

// Script accessors hold raw pointers to these objects, so no engine bound to them may still be in
// use.
void GlobalParameters::deleteVariables() {
  QMutexLocker lock(&variablesMutex());
  qDeleteAll(globalVariables);
  globalVariables.clear();
}

// Empties the lists and puts the counters back to their defaults, but leaves the graph file, the
// working directory, the encoding and the encryption flag untouched. A caller that reuses the
// object must set those itself.
void GlobalParameters::reset() {
  runningState = Complete;
  deleteVariables();
  odbcConnections.clear();
  oleDbConnections.clear();
  users.clear();
  llmConnections.clear();
  editModeInformationText = 0;
  batchModeInformationText = false;
  s3Drive.clear();
  nRetryODBC = nRetryOleDB = 0;
  delayODBC = delayOleDB = 10;
  nRetryLLM = 1;
  nRetryLLM2 = 50;
  llmStartBatch = llmStartInteractive = llmStopBatch = 1;
  llmStopInteractive = 0;
}

// Adds to the list without clearing it, so a second call would leave each user in it twice.
void GlobalParameters::setDefaultUsers() {
  users.append(GraphUser(QStringLiteral("admin")));
  GraphUser anonymous(QStringLiteral("anonymous"));
  anonymous.isAdmin = false;
  anonymous.canEditGP = true;
  anonymous.canEditGraph = false;
  anonymous.canReadDB = true;
  anonymous.canWriteDB = true;
  // Counted from the day the object is built. In an encrypted graph, testRights() answers
  // LoginExpired for this user once that day has passed.
  anonymous.expirationDate = QDate::currentDate().addMonths(3);
  users.append(anonymous);
}

// ---- Directories ----

QString GlobalParameters::computeWorkingDir(int32_t location, const QString& setting) const {
  // Takes location and setting as arguments, so workingDir() can pass copies and have a script
  // evaluated after releasing its lock.
  switch (location) {
    case SystemTempFolder:
      return systemTempDir();
    case TempDirSetting: {
      // The stored text starts with a switch character, which is cut off: "1/data/tmp" gives
      // "/data/tmp". If nothing follows it, the system's folder is used.
      const QString rest = Settings::value(kTempDirKey).mid(1);
      return rest.isEmpty() ? systemTempDir() : rest;
    }
    case WorkingDirFromSetting: {
      QString text = setting;
      if (text.startsWith(QLatin1Char('>'))) {
        // No "tempDir" here: it would need this very value.
        const std::unique_ptr<QScriptEngine> engine = makeScriptEngine();
        if (engine) {
          installScriptGlobals(nullptr, this, engine.get());
          globalSetupEngine2(engine.get());
          text = evaluateInEngine(engine.get(), text);
        } else {
          // An error text is no existing folder, so the first check in workingDir() falls back to
          // the default folder.
          text = refusedExpression(const_cast<GlobalParameters*>(this));
        }
      }
      if (graphRelativePaths && isGraphRelative(text)) {
        if (text.startsWith(QLatin1String(":\\"))) text.replace(QLatin1Char('\\'), QLatin1Char('/'));
        // With the graph in "/data/g", ":/tmp" becomes "/data/g/tmp".
        return graphFolder(graphFile) + text.mid(1);
      }
      return text;
    }
    default:
      return QString();
  }
}

QString GlobalParameters::workingDir() const {
  int32_t location;
  QString setting;
  {
    // The lock is held through the whole first check, so another thread cannot pick up the setting
    // before the fallback is decided. The script evaluated during the check must therefore not
    // call workingDir() again.
    QMutexLocker lock(&workingDirMutex_);
    if (workingDirUnchecked_) {
      // The first use of a loaded ">" setting: fall back as loading would have done.
      workingDirUnchecked_ = false;
      if (wDirLoc == WorkingDirFromSetting &&
          !isExistingFolder(computeWorkingDir(WorkingDirFromSetting, workingDirSetting).trimmed()))
        const_cast<GlobalParameters*>(this)->setDefaultTempDir();
    }
    location = wDirLoc;
    setting = workingDirSetting;
  }
  // Computed anew on each call and outside the lock, so a setting that uses global variables
  // follows their current values.
  return computeWorkingDir(location, setting);
}

// Does not take the working directory lock itself; workingDir() calls it with that lock held.
void GlobalParameters::setDefaultTempDir() {
  QString t = Settings::value(kTempDirKey, QString());
  if (t.isEmpty()) {
    // On first use the system's folder is written to the settings with the switch on, for example
    // "1/tmp", and later calls find it there.
    t = QLatin1Char('1') + systemTempDir();
    Settings::setValue(kTempDirKey, t);
  }
  // The first character is a switch: "1" uses the folder that follows it.
  if (t.startsWith(QLatin1Char('1')))
    wDirLoc = isExistingFolder(t.mid(1)) ? TempDirSetting : SystemTempFolder;
  else
    wDirLoc = SystemTempFolder;
  workingDirSetting = QString();
}

bool GlobalParameters::setWorkindDir(const QString& dir) {
  // The expansion has to happen before the lock is taken: preparing a script asks workingDir() for
  // "tempDir", and that takes the same lock.
  if (!isExistingFolder(expandFilePath(nullptr, this, dir))) return false;
  QMutexLocker lock(&workingDirMutex_);
  // The text is stored as given, not expanded, so a script or a ":/" path is resolved again at
  // each use. wDirLoc is left alone: until it is WorkingDirFromSetting, the stored text has no
  // effect.
  workingDirSetting = dir;
  // A folder given now is already checked.
  workingDirUnchecked_ = false;
  return true;
}

void GlobalParameters::updateWDFromCommandLine(const QStringList& args) {
  // "-w/data/tmp" names the folder directly after the letter. One that does not exist is ignored
  // without a message; of several, the last valid one stays.
  forEachOption(args, 'w', [this](const QString& dir) {
    if (setWorkindDir(dir)) wDirLoc = WorkingDirFromSetting;
  });
}

void GlobalParameters::updateWDFromCommandLine(int argc, const char16_t* const* argv) {
  updateWDFromCommandLine(toList(argc, argv));
}

// Falls back in three steps: the setting if it can be used, then the application's default folder,
// then the folder of the graph. An "s3:" setting is accepted without a look, as the local file
// system cannot tell whether it exists.
QString GlobalParameters::getDir(const QString& setting) const {
  if (!setting.isEmpty() &&
      (setting.startsWith(QLatin1String("s3:"), Qt::CaseInsensitive) || QFileInfo::exists(setting)))
    return setting;
  const QString d = MainUI::defaultDir();
  if (!d.isEmpty()) return d;
  return graphFolder(graphFile);
}

namespace {

// The common rule of the directory setters; a null result leaves the setting unchanged.
QString directoryToStore(const QString& value, bool colonIgnored) {
  if (value.isEmpty() || value.startsWith(QLatin1Char('>'))) return QString();
  if (colonIgnored && value.startsWith(QLatin1Char(':'))) return QString();
  if (value.startsWith(QLatin1String("s3:"), Qt::CaseInsensitive)) return value;
  if (isExistingFolder(value)) return value;
  // Anything that is not an existing folder is taken for a file and gives its parent:
  // "/data/in/a.csv" stores "/data/in", and so does the missing folder "/data/in/new".
  return QFileInfo(value).absolutePath();
}

}  // namespace

// The folder is also made the application's default, which getDir() uses when a setting cannot be.
// A value that is refused changes neither of the two. Unlike the other directory setters, this one
// also ignores values that start with a colon.
void GlobalParameters::setDataDirRead(const QString& value) {
  const QString d = directoryToStore(value, true);
  if (d.isEmpty()) return;
  dataDirReadSetting = d;
  MainUI::setDefaultDir(d);
}

void GlobalParameters::setDataDirWrite(const QString& value) {
  const QString d = directoryToStore(value, false);
  if (d.isEmpty()) return;
  dataDirWriteSetting = d;
  MainUI::setDefaultDir(d);
}

void GlobalParameters::setFileParameterDir(const QString& value) {
  const QString d = directoryToStore(value, false);
  if (d.isEmpty()) return;
  fileParameterDirSetting = d;
  MainUI::setDefaultDir(d);
}

void GlobalParameters::setOtherDir(const QString& value) {
  const QString d = directoryToStore(value, false);
  if (d.isEmpty()) return;
  otherDirSetting = d;
  MainUI::setDefaultDir(d);
}

// The reverse of the graph-relative rule: with the graph in "/data/g", "/data/g/in/a.csv" becomes
// ":/in/a.csv". A path outside the folder stays absolute, but its backslashes still become
// slashes. Scripts and texts already contracted are returned untouched.
QString GlobalParameters::contractFile(const QString& path) const {
  if (!graphRelativePaths || path.startsWith(QLatin1String(":/")) || path.startsWith(QLatin1Char('>')))
    return path;
  QString p = path;
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  const QString g = graphFolder(graphFile);
  if (p == g) return QStringLiteral(":/");
  // Only a path inside the folder contracts: "/data/gx/a.csv" does not lie in "/data/g".
  if (g.endsWith(QLatin1Char('/'))) {
    // Only a graph in the root folder comes here: "/" has length 1, so nothing is cut off, and
    // "/a.csv" becomes ":/a.csv".
    if (p.startsWith(g)) return QLatin1Char(':') + p.mid(g.size() - 1);
    return p;
  }
  if (p.startsWith(g + QLatin1Char('/'))) return QLatin1Char(':') + p.mid(g.size());
  return p;
}

// ---- Global variables ----

QVariant GlobalParameters::getParam(const QString& name) const {
  QMutexLocker lock(&variablesMutex());
  for (const GlobalVariable* v : globalVariables)
    if (v->name == name) return v->value;
  // An unknown name gives an invalid QVariant, the same as a variable whose value was emptied by
  // resetAllGlobalParameters(); the caller cannot tell the two apart.
  return QVariant();
}

void GlobalParameters::addParam(const QString& name, const QVariant& value, bool hidden) {
  QMutexLocker lock(&variablesMutex());
  for (GlobalVariable* v : globalVariables) {
    if (v->name == name) {
      // An existing variable is changed in place, because script accessors may hold a pointer to
      // it. The hidden mark can be added but not taken away: once hidden, a variable stays so when
      // it is set again without the mark.
      v->value = value;
      v->hidden = v->hidden || hidden;
      return;
    }
  }
  globalVariables.append(new GlobalVariable(name, value, hidden));
}

void GlobalParameters::resetAllGlobalParameters() {
  QMutexLocker lock(&variablesMutex());
  // The variables stay in the list with their names and hidden marks; only the values go, so
  // pointers to them remain valid.
  for (GlobalVariable* v : globalVariables) v->value = QVariant();
}

bool GlobalParameters::isTransient(const QString& name) const {
  QMutexLocker lock(&variablesMutex());
  for (int i = globalVariables.size() - 1; i >= 0; --i)
    if (globalVariables[i]->name == name) return globalVariables[i]->hidden;
  // A name that is not in the list counts as not hidden.
  return false;
}

void GlobalParameters::updateFromCommandLine(const QStringList& args) {
  forEachOption(args, 'd', [this](const QString& s) {
    // The first "=" separates name and value, so "-df=a=b" sets f to "a=b". An argument without
    // "=", or with nothing before it, is ignored.
    const int i = s.indexOf(QLatin1Char('='));
    if (i <= 0) return;
    const bool hidden = s.startsWith(QLatin1Char('*'));
    // A leading "*" marks the variable as hidden and is not part of its name: in "*pwd=x" the "="
    // is at 4, so three characters from position 1 give "pwd".
    const QString name = hidden ? s.mid(1, i - 1) : s.left(i);
    QString value = s.mid(i + 1);
    // With nothing after "=", the variable gets an empty text and not a null one.
    if (value.isNull()) value = QLatin1String("");
    addParam(name, QVariant(value), hidden);
    commandLineNames.insert(name);
  });
}

void GlobalParameters::updateFromCommandLine(int argc, const char16_t* const* argv) {
  updateFromCommandLine(toList(argc, argv));
}

// ---- Connections ----

namespace {
template <typename V>
int lastIndexByName(const V& list, const QString& name) {
  // Searches from the end, so of two connections with the same name the later one is used; -1
  // means there is none.
  for (int i = list.size() - 1; i >= 0; --i)
    if (list[i].name == name) return i;
  return -1;
}
}  // namespace

int GlobalParameters::getIdxODBCConnection(const QString& name) const { return lastIndexByName(odbcConnections, name); }
int GlobalParameters::getIdxOleDBConnection(const QString& name) const { return lastIndexByName(oleDbConnections, name); }
int GlobalParameters::getIdxLLMConnection(const QString& name) const { return lastIndexByName(llmConnections, name); }

// ---- Users and rights ----

bool GlobalParameters::passwordsEqual(const QString& stored, const QString& given) {
  return constantTimeEquals(stored, given);
}

// Answers in this order: an unencrypted graph grants everything, then the session must be valid,
// then the user must be listed with the right password and an unexpired login, and only then does
// the right itself count. Each refusal before that last step brings its own message, while Denied
// leaves the message empty for the caller to fill in.
char GlobalParameters::testRights(int right, QString* message) const {
  QString dummy;
  QString& msg = message ? *message : dummy;
  msg.clear();
  // Rights protect encrypted graphs only.
  if (!crypted) return Granted;

  const QString login = MainUI::login();
  bool expired = false;
  unsigned int other = 0;
  const QString password = MainUI::password(&expired, &other);
  // The anonymous login needs no password, so neither an expired nor an empty one turns it away
  // here.
  if (login != QLatin1String("anonymous")) {
    if (expired) {
      msg = QStringLiteral("User-Right Error: Your password has expired. Please re-login.");
      return PasswordExpired;
    }
    if (password.isEmpty()) {
      msg = QStringLiteral("User-Right Error: You are not logged-in (or no password).");
      return NotLoggedIn;
    }
  }

  bool found = false;
  for (const GraphUser& u : users) {
    if (u.login != login) continue;
    found = true;
    // A wrong password does not end the search: the same login may be listed again, and the first
    // entry whose password matches decides.
    if (!constantTimeEquals(u.password, password)) continue;
    // The expiration day itself still counts as valid, and a user without a date never expires.
    if (u.expirationDate.isValid() && u.expirationDate < QDate::currentDate()) {
      msg = QStringLiteral("User-Right Error: Your login is no longer valid (expiration date was %1/%2/%3).")
                .arg(u.expirationDate.year())
                .arg(u.expirationDate.month())
                .arg(u.expirationDate.day());
      return LoginExpired;
    }
    bool flag = false;
    switch (right) {
      case Admin: flag = u.isAdmin; break;
      // Any listed user who got this far may run the graph; an unknown right ends in the default
      // branch and is denied.
      case RunGraph: flag = true; break;
      case EditGP: flag = u.canEditGP; break;
      case EditGraph: flag = u.canEditGraph; break;
      case ReadDB: flag = u.canReadDB; break;
      case WriteDB: flag = u.canWriteDB; break;
      default: flag = false; break;
    }
    return flag ? Granted : Denied;
  }
  // Both cases return UnknownUser; only the message tells a wrong password from a missing user.
  msg = found ? QStringLiteral("User-Right Error: invalid password for this user.")
              : QStringLiteral("User-Right Error: You are not a registered user of this script.");
  return UnknownUser;
}

namespace {
char withDeniedMessage(char result, QString* message, const QString& text) {
  // Other refusals already carry a text from testRights(), which must not be overwritten.
  if (result == GlobalParameters::Denied && message) *message = text;
  return result;
}
}  // namespace

char GlobalParameters::isAdmin(QString* message) const {
  return withDeniedMessage(testRights(Admin, message), message,
                           QStringLiteral("User-Right Error: You don't have administrator privileges on this "
                                          "script. Please log-in as an administrator first.\n"));
}

// Needs no text for Denied, because testRights() never denies this right to a user it has
// recognised.
char GlobalParameters::canRunGraph(QString* message) const { return testRights(RunGraph, message); }

char GlobalParameters::canEditGP(QString* message) const {
  return withDeniedMessage(
      testRights(EditGP, message), message,
      QStringLiteral("User-Right Error: With this login, you can't edit the global parameters on this script."));
}

char GlobalParameters::canEditGraph(QString* message) const {
  return withDeniedMessage(testRights(EditGraph, message), message,
                           QStringLiteral("User-Right Error: With this login, you can't edit this Tarvelin graph."));
}

char GlobalParameters::canReadDB(QString* message) const {
  return withDeniedMessage(testRights(ReadDB, message), message,
                           QStringLiteral("User-Right Error: With this login, you can't read from databases."));
}

// Separate from the right to read: a user may hold either one without the other.
char GlobalParameters::canWriteDB(QString* message) const {
  return withDeniedMessage(testRights(WriteDB, message), message,
                           QStringLiteral("User-Right Error: With this login, you can't write to databases."));
}
