#pragma once
// The named-script library: the code of a script action whose definition carries none, found
// by the action's id in library files "????_<id>.xml" of the plug-in folder (application
// folder + "/plugin/"), the shared folder and the user's folder, and cached by id for the
// life of the process. The folders come from the settings "sharedScriptDir" (first character
// "1" switches the shared folder on, the rest is its path), "userScriptDir" (default: the
// documents folder + "/tarvelin/userPlugins/") and "myScripts" (ids, comma-separated, for which
// the user's folder is searched before the shared one), read once, at the first lookup.
//
// One library per process. Lookups may come from several threads (clones are made on other
// threads): every lookup holds the library's mutex.

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

class ActionScript;

class ScriptLibrary {
 public:
  static ScriptLibrary& instance();

  // The code of the script requester needs (its id, author and revision; typeName is its
  // action type, nParameters the number of children of its own "Parameters"); null when the
  // library has none.
  QString getScriptCode(const char* typeName, int nParameters, const ActionScript* requester);

  // The built-in script cached under the id "template": it copies every row of the first
  // input pin to the first output pin.
  static QString templateScript();

  // Forgets the cache and the folders, so that the next lookup reads the settings again.
  // For tests.
  void reset();

  ScriptLibrary(const ScriptLibrary&) = delete;
  ScriptLibrary& operator=(const ScriptLibrary&) = delete;

 private:
  ScriptLibrary() = default;

  void initialise();
  // The code from the first of names (tried from the last to the first) whose candidate
  // definition matches; also cached under the requester's id. Null when none matches.
  QString findScriptInFiles(const char* typeName, int nParameters, const QString& folder, const QStringList& names,
                            const ActionScript* requester);
  // findScriptInFiles over the library files of folder for the requester's id.
  QString searchFolder(const char* typeName, int nParameters, const QString& folder, const ActionScript* requester);

  QMutex mutex_;
  QMap<QString, QString> scriptCodeCache_;
  QString pluginScriptFolder_;
  QString sharedScriptFolder_;
  QString userScriptFolder_;  // empty when there is no documents folder and no setting
  QStringList myScriptIds_;   // lower case
  bool sharedScriptsOn_ = false;
};

// The names of folder's files that are library files of id: any four characters, "_", the id
// and ".xml", compared without regard to case, every character of the id taken as itself;
// sorted by name without regard to case. None for a folder that does not exist.
QStringList listScriptFiles(const QString& folder, const QString& id);

// The text of a library file's bytes, told by the first of them: UTF-16 little-endian with a
// mark (FF FE, or EF FF) or without one (second and fourth bytes 0), else UTF-8 with or
// without its mark. Every byte counts, a NUL too.
QString decodeLibraryFile(QByteArray bytes);

// The user's documents folder; null when it cannot be determined.
QString getSpecialFolderPath();
