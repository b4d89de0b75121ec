#pragma once
// The graph file script object behind the global `TarvelinGraph`: a script running for an
// action opens another graph file as data, reads and edits its global parameters, users and
// connections, switches its encryption and encoding, and writes it back, whole or stripped
// for version control.
//
// The object owns the GlobalParameters read from the file and the text of the graph after
// them (`actionsText`, deciphered when the graph is encrypted), and keeps a pointer to the
// action whose engine made it (not owned; it outlives the engine and so the object). Nothing
// of the inspected graph runs: its ">" texts stay texts. The file is read whole by the
// constructor and written whole by each save; between these no file is held open. An object
// lives on the thread of its engine; only its reference count is shared.

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QString>

#include "engine/core/GlobalParameters.h"
#include "script/engine/ScriptClass.h"

class ActionItem;

struct YrmTarvelinGraph : ScriptNative<YrmTarvelinGraph> {
  static constexpr const char* metaTypeName = "YrmTarvelinGraph";
  explicit YrmTarvelinGraph(const ActionItem* action) : contextAction(action) {}
  YrmTarvelinGraph(const YrmTarvelinGraph&) = delete;
  YrmTarvelinGraph& operator=(const YrmTarvelinGraph&) = delete;

  GlobalParameters graphParameters;  // its graph file path, encoding and crypted flag decide the saves
  QString actionsText;               // from the workspace or "<ACTIONS>" up to the closing root tag
  bool changed = false;              // some method really changed a value since opening or saving
  // The graph was encrypted and its opener named an administrator with the password: only
  // then do the connection passwords reach the script in clear.
  bool openedAsAdministrator = false;
  const ActionItem* contextAction;   // not owned; paths are resolved against its graph
};
Q_DECLARE_METATYPE(ScriptClassHandle<YrmTarvelinGraph>)

// Reads file (a script's value: only the graph-relative ":/" rule applies) and, for an
// encrypted graph, checks that login names an administrator whose password is password and
// whose login has not expired. Always a new object with count 0, owned by the caller; its
// actionsText is empty when the graph cannot be used (the reason is logged).
YrmTarvelinGraph* openGraphFile(const ActionItem* contextAction, const QString& file, const QString& login,
                                const QString& password);

// Writes the object to file (graph-relative rule only) in its encoding and encryption; full
// false writes hidden global variables without their values. True on failure: nothing was
// put in place and the changed flag stays; false after a complete write, which clears it.
bool saveGraphFile(YrmTarvelinGraph* graph, const QString& file, bool full);

// Makes the object plain UTF-8 (and, with resetUsers, gives it the default users with no
// expiry), drops a leading workspace section and the keyHD and forceHDBuffering attributes
// from actionsText, and writes it to file as given, without hidden values and without
// breakpoint sections. The object's changes stay even when the write fails. True on failure.
bool saveGraphForVersioning(YrmTarvelinGraph* graph, const QString& file, bool resetUsers);

// The constructor global TarvelinGraph(file[, login[, password]]); carries its action as data.
QScriptValue tarvelinGraphConstructor(QScriptContext* context, QScriptEngine* engine);

// Fills the TarvelinGraph row of the script globals. Called once at start-up, before any
// engine is set up; calling it again changes nothing.
void registerGraphScriptApi();
