#pragma once
// GlobalParameters: everything that belongs to one graph rather than to one action: where the
// graph file lies and how it is written, the directories actions use, Tub cache and
// connection tuning values, the global variables, the connections, the users and their
// rights, the S3 drive settings and the state of the current run.
//
// Every action, file stream and script engine of a run holds a pointer to the one object of
// its graph and never owns it. The object owns its GlobalVariable records (deleted by reset
// and the destructor); every other member is a value. Apart from the run fields it is written
// before a run starts (loading, options) and read during it. The run state and the
// completion stamp are atomic; the global variables are shared by script threads and are
// guarded by variablesMutex().

#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <cstdint>

#include "engine/core/DbConnection.h"
#include "engine/core/GlobalVariable.h"
#include "engine/core/GraphUser.h"
#include "engine/core/OneLLMConnection.h"
#include "engine/model/XMLTextTools.h"
#include "fileaccess/S3DriveConfig.h"
#include "foundation/MainUI.h"

class ActionItem;
class QScriptEngine;
class XMLNode;

class GlobalParameters {
 public:
  using OneLLMConnection = ::OneLLMConnection;

  // State of the current run. A run starts only from InInit; every long loop stops as soon as
  // the state is no longer Running.
  enum RunningState : int32_t {
    Complete = 0,
    InInit = 1,
    Running = 2,
    UserAbort = 3,
    SoftwareStop = 4,
    Error = 5
  };

  // The right asked of testRights.
  enum UserRight : int32_t { Admin = 0, RunGraph = 1, EditGP = 2, EditGraph = 3, ReadDB = 4, WriteDB = 5 };

  // Result of the rights checks; only Granted allows.
  enum RightsCheckResult : char {
    PasswordExpired = 0,
    NotLoggedIn = 1,
    UnknownUser = 2,
    LoginExpired = 3,
    Denied = 4,
    Granted = 5
  };

  // The defaults, the two default users, wDirLoc 1 and the S3 drive of the environment.
  GlobalParameters();
  // Copies every member; the copy owns its own GlobalVariable records.
  GlobalParameters(const GlobalParameters& other);
  GlobalParameters& operator=(const GlobalParameters& other);
  // Empty members, then copyFrom(other).
  explicit GlobalParameters(GlobalParameters* other);
  ~GlobalParameters();

  // reset(), then copies the graph's settings (not the information text, the four directory
  // settings, the command-line names, the debug flag, the completion stamp nor metadataOnly).
  void copyFrom(const GlobalParameters* other);
  // Run state Complete; no variables, connections or users (not even the default ones);
  // retry, delay and llm* values and the information flags back to their defaults.
  void reset();

  // ---- XML form ----

  // Reads the "GlobalParameters" element (an empty node gives every default). A ">"
  // working-directory expression is not evaluated here: it is checked when the working
  // directory is first asked for, once the caller had the chance to check the user's rights.
  void loadFrom(XMLNode node, bool crypted, double version);
  // Appends the element to out (UTF-16). withHiddenValues false leaves out the values of
  // hidden variables.
  void save(QString& out, bool withHiddenValues) const;

  // ---- Directories ----

  // The effective working directory: cache files, sort tapes and temporary files go there.
  // Safe from any thread; a ">" setting is evaluated afresh on every call.
  QString workingDir() const;
  QString _w_() const { return workingDirSetting; }
  // Stores dir (not its expansion) when its expansion names an existing folder; true then.
  // The caller sets wDirLoc to 2 after success.
  bool setWorkindDir(const QString& dir);
  // Every "-w"/"-W" argument goes to setWorkindDir; each success sets wDirLoc to 2.
  void updateWDFromCommandLine(int argc, const char16_t* const* argv);
  void updateWDFromCommandLine(const QStringList& args);

  QString dataDirRead() const { return getDir(dataDirReadSetting); }
  QString dataDirWrite() const { return getDir(dataDirWriteSetting); }
  QString fileParameterDir() const { return getDir(fileParameterDirSetting); }
  QString otherDir() const { return getDir(otherDirSetting); }
  void setDataDirRead(const QString& value);
  void setDataDirWrite(const QString& value);
  void setFileParameterDir(const QString& value);
  void setOtherDir(const QString& value);

  // The form of a path for saving in the graph: ":/..." when it lies in the graph's folder.
  QString contractFile(const QString& path) const;
  // For a graph on S3: loads the S3 drive from the environment before the graph is read.
  void coldInitNetDrives(const QString& graphPath);

  // ---- Global variables ----

  // The value of the first variable of that name; an invalid QVariant when there is none.
  QVariant getParam(const QString& name) const;
  // The first variable of that name gets the value and ORs its hidden flag with hidden; when
  // there is none a new one is appended.
  void addParam(const QString& name, const QVariant& value, bool hidden);
  // Every value becomes null; names and flags stay ("-C").
  void resetAllGlobalParameters();
  // The hidden flag of the last variable of that name; false when there is none.
  bool isTransient(const QString& name) const;
  // Applies the "-D" / "-d" options: "-Dname=value", "-D*name=value" (hidden).
  void updateFromCommandLine(int argc, const char16_t* const* argv);
  void updateFromCommandLine(const QStringList& args);

  // Guards globalVariables and the values of its records. Never held while calling out.
  static QMutex& variablesMutex();

  // ---- Connections ----

  // Index of the last connection of that exact name, -1 when none.
  int getIdxODBCConnection(const QString& name) const;
  int getIdxOleDBConnection(const QString& name) const;
  int getIdxLLMConnection(const QString& name) const;

  // ---- Users and rights ----
  // Each returns a RightsCheckResult; message (may be null) receives the reason of a refusal
  // or is emptied. In a graph that is not encrypted everything is Granted.

  char isAdmin(QString* message) const;
  char canRunGraph(QString* message) const;
  char canEditGP(QString* message) const;
  char canEditGraph(QString* message) const;
  char canReadDB(QString* message) const;
  char canWriteDB(QString* message) const;

  // The two default users ("admin", then "anonymous"), appended without clearing the list:
  // the graph script object restores them when it resets a graph's users.
  void appendDefaultUsers() { setDefaultUsers(); }
  // Compares a stored password with a given one in time that depends only on their lengths.
  static bool passwordsEqual(const QString& stored, const QString& given);

  // ---- Expansion ----
  // For texts written in the graph, its parameter files or the command line only: a ">" text
  // runs as script code (see engine/core/Expansion.h).

  // installScriptGlobals, then "tempDir" = workingDir() when gp is given.
  static void globalSetupEngine(const ActionItem* action, const GlobalParameters* gp, QScriptEngine* engine);
  // Binds every global variable whose name the engine does not have yet as a global property
  // that reads and writes the variable's value as text.
  void globalSetupEngine2(QScriptEngine* engine) const;
  // evaluateExpression with no action and this object.
  QString expandString2(const QString& text) const;
  // A ">" expression with the script variables "version", "dbName" and "schemaName".
  QString expandStringSQL(const QString& version, const QString& dbName, const QString& schemaName,
                          const QString& text) const;

  // ---- Record elements ----

  static GlobalVariable* readGlobalVariable(const XMLNode& node);
  static void writeGlobalVariable(const GlobalVariable& v, QString& out, bool withHiddenValues);
  static DbConnection readDbConnection(const XMLNode& node);
  static void writeDbConnection(const DbConnection& c, const QString& elementName, QString& out, bool crypted);
  static OneLLMConnection readLLMConnection(const XMLNode& node);
  static void writeLLMConnection(const OneLLMConnection& c, QString& out, bool crypted);
  static GraphUser readGraphUser(const XMLNode& node);
  static void writeGraphUser(const GraphUser& u, QString& out);

  // ---- Data, in the order of the graph's settings ----

  QString graphFile;  // absolute path of the graph file
  TarvelinFileEncoding fileEncoding;
  int32_t minBufferSizeHDCache = 1;
  int32_t nThreadForTubWriters = 1;
  int32_t editModeInformationText = 0;
  bool batchModeInformationText = false;
  QString informationText;
  QString floatFormatting;
  // Where the working directory is: one of WorkingDirLocation (stored as "wDirLoc").
  enum WorkingDirLocation : int32_t { SystemTempFolder = 0, TempDirSetting = 1, WorkingDirFromSetting = 2 };
  int32_t wDirLoc = TempDirSetting;
  bool graphRelativePaths = false;
  QList<GlobalVariable*> globalVariables;  // owned; see variablesMutex()
  QVector<DbConnection> odbcConnections;
  QVector<DbConnection> oleDbConnections;
  int32_t nRetryODBC = 0;
  int32_t nRetryOleDB = 0;
  int32_t nRetryLLM = 1;
  int32_t nRetryLLM2 = 50;
  int32_t delayODBC = 10;
  int32_t delayOleDB = 10;
  QVector<OneLLMConnection> llmConnections;
  int32_t llmStartBatch = 1;
  int32_t llmStartInteractive = 1;
  int32_t llmStopBatch = 1;
  int32_t llmStopInteractive = 0;
  QVector<GraphUser> users;
  bool crypted = false;
  double version;
  std::atomic<RunningState> runningState{Complete};
  bool debugRun = false;
  std::atomic<int32_t> completionStamp{0};
  bool metadataOnly = false;
  S3DriveConfig s3Drive;
  QString workingDirSetting;
  QString dataDirReadSetting;
  QString dataDirWriteSetting;
  QString fileParameterDirSetting;
  QString otherDirSetting;
  QSet<QString> commandLineNames;

 private:
  char testRights(int right, QString* message) const;
  void setDefaultUsers();
  // Falls back to the "TempDir" setting or the system temporary folder.
  void setDefaultTempDir();
  QString getDir(const QString& setting) const;
  // The working directory of a location and setting, without the deferred check.
  QString computeWorkingDir(int32_t location, const QString& setting) const;
  void copyValuesFrom(const GlobalParameters& other);
  // The drive of the graph's "s3" element, or of the environment; and its element.
  void loadS3Drive(const XMLNode& node);
  void saveS3Drive(QString& out) const;
  void deleteVariables();

  // A ">" setting loaded but not yet checked (see loadFrom).
  mutable bool workingDirUnchecked_ = false;
  // Guards the check above and the working-directory fields while workingDir reads them.
  // Recursive: a plug-in's engine set-up may ask for the working directory during the check.
  mutable QRecursiveMutex workingDirMutex_;
};
