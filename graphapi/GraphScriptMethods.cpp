#include "graphapi/GraphScriptMethods.h"

namespace GraphScriptMethods {

bool lacksParameters(QScriptContext* context, int n) {
  if (context->argumentCount() >= n) return false;
  context->throwError(QStringLiteral("'TarvelinGraph' error: parameter missing"));
  return true;
}

namespace {
QScriptValue notImplemented(QScriptContext* context, QScriptEngine* engine) {
  context->throwError(QStringLiteral("not implemented yet."));
  return engine->undefinedValue();
}
}  // namespace

QScriptValue setTempDirLoc(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setTempDir(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue addUser(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue removeUser(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setUserPassword(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setUserAdmin(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setUserExpirationDate(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setUserEditGP(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setUserEditGraph(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setUserReadDB(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setUserWriteDB(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setODBCLogin(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setODBCPassword(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue setGP(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue getGP(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue getUsers(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue getODBC(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue getFiles(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue getTempDir(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue getTempDirComments(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }
QScriptValue hasUserPassword(QScriptContext* c, QScriptEngine* e) { return notImplemented(c, e); }

}  // namespace GraphScriptMethods
