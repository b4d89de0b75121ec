#pragma once
// The script methods of graph objects beyond opening and saving: users and rights, ODBC
// logins, global variables, the working directory and the lineage report. Each takes its
// object from `this` (another `this`: undefined, no effect), throws
// "'TarvelinGraph' error: parameter missing" when it gets fewer arguments than it needs,
// answers 1 on success and sets the object's changed flag only on a real change.

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>

#include "graphapi/YrmTarvelinGraph.h"

namespace GraphScriptMethods {

// The graph object behind `this`; null for any other value.
inline YrmTarvelinGraph* graphOf(QScriptContext* context) { return ScriptObjectCast<YrmTarvelinGraph>(context); }

// Throws the parameter-missing error when fewer than n arguments were given; true then.
bool lacksParameters(QScriptContext* context, int n);

QScriptValue setTempDirLoc(QScriptContext* context, QScriptEngine* engine);
QScriptValue setTempDir(QScriptContext* context, QScriptEngine* engine);
QScriptValue addUser(QScriptContext* context, QScriptEngine* engine);
QScriptValue removeUser(QScriptContext* context, QScriptEngine* engine);
QScriptValue setUserPassword(QScriptContext* context, QScriptEngine* engine);
QScriptValue setUserAdmin(QScriptContext* context, QScriptEngine* engine);
QScriptValue setUserExpirationDate(QScriptContext* context, QScriptEngine* engine);
QScriptValue setUserEditGP(QScriptContext* context, QScriptEngine* engine);
QScriptValue setUserEditGraph(QScriptContext* context, QScriptEngine* engine);
QScriptValue setUserReadDB(QScriptContext* context, QScriptEngine* engine);
QScriptValue setUserWriteDB(QScriptContext* context, QScriptEngine* engine);
QScriptValue setODBCLogin(QScriptContext* context, QScriptEngine* engine);
QScriptValue setODBCPassword(QScriptContext* context, QScriptEngine* engine);
QScriptValue setGP(QScriptContext* context, QScriptEngine* engine);
QScriptValue getGP(QScriptContext* context, QScriptEngine* engine);
QScriptValue getUsers(QScriptContext* context, QScriptEngine* engine);
QScriptValue getODBC(QScriptContext* context, QScriptEngine* engine);
QScriptValue getFiles(QScriptContext* context, QScriptEngine* engine);
QScriptValue getTempDir(QScriptContext* context, QScriptEngine* engine);
QScriptValue getTempDirComments(QScriptContext* context, QScriptEngine* engine);
QScriptValue hasUserPassword(QScriptContext* context, QScriptEngine* engine);

}  // namespace GraphScriptMethods
