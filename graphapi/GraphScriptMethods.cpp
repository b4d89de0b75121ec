/*
 * Implements the script methods that inspect and edit a graph held as data: its users, ODBC
 * connections, global variables, working directory and the files its actions use. A method that
 * takes parameters first checks their number, then fetches the graph with graphOf, and returns
 * undefined if either step fails. Setters change graphParameters and raise the graph's changed
 * flag only when something really differs, then return 1. Getters build new script arrays and
 * objects, so a script that edits these does not alter the graph. Misuse throws a script error,
 * while a missing user or connection only logs a warning.
 */
#include "graphapi/GraphScriptMethods.h"

#include <QDate>
#include <QDateTime>
#include <QMutexLocker>

#include "engine/core/GlobalVariable.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "graphapi/GraphLineage.h"
#include "script/classes/ScriptArguments.h"

namespace GraphScriptMethods {

// Raises the script error itself, so a caller that gets true only has to return. Extra arguments
// are accepted and ignored.
bool lacksParameters(QScriptContext* context, int n) {
  if (context->argumentCount() >= n) return false;
  context->throwError(QStringLiteral("'TarvelinGraph' error: parameter missing"));
  return true;
}

namespace {

// Secrets shown to scripts that did not pass the administrator check of an encrypted graph.
const QLatin1String kHidden("###");

// Names and values pass through here, so blanks around them are never significant: " bob " and
// "bob" are the same login.
QString trimmedText(QScriptContext* context, int i) { return scriptTextArgument(context->argument(i)).trimmed(); }

// throwError only records the exception in the context and C++ execution goes on, so callers must
// return this value at once.
QScriptValue thrown(QScriptContext* context, QScriptEngine* engine, const char* message) {
  context->throwError(QString::fromLatin1(message));
  return engine->undefinedValue();
}

// Unlike thrown, this lets the script continue. The script can tell the outcome from the result,
// which is undefined here and 1 after a successful set.
QScriptValue warned(QScriptEngine* engine, const char* message) {
  MainUI::addLog(MainUI::Warning, QString::fromLatin1(message));
  return engine->undefinedValue();
}

// The index of the last user of that exact login; -1 when none.
int userIndex(const GlobalParameters& gp, const QString& login) {
  // The comparison is case sensitive. The index returned also carries meaning: 0 and 1 are the
  // built-in users that the setters and removeUser protect.
  for (int i = gp.users.size() - 1; i >= 0; --i)
    if (gp.users[i].login == login) return i;
  return -1;
}

// The index of the last ODBC connection of that exact name; -1, with a warning, when none.
int odbcIndex(const GlobalParameters& gp, const QString& name) {
  const int i = gp.getIdxODBCConnection(name);
  if (i < 0) MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: ODBC name not found"));
  return i;
}

// The login of a user method: the trimmed first argument; throws when it is empty.
bool loginOf(QScriptContext* context, QString* login) {
  *login = trimmedText(context, 0);
  if (!login->isEmpty()) return true;
  context->throwError(QStringLiteral("'TarvelinGraph' error: empty login"));
  return false;
}

// Writing the value already held leaves changed as it was, so repeating a setter does not mark the
// graph as modified. Both arguments must have the same type T, since it is deduced from each.
template <typename T>
void store(YrmTarvelinGraph* g, T& field, const T& value) {
  if (field == value) return;
  field = value;
  g->changed = true;
}

enum class UserField { Password, ExpirationDate, Admin, EditGP, EditGraph, ReadDB, WriteDB };

// The family of user setters: the guards of the administrator (index 0) and the anonymous
// user (index 1) come before any change.
QScriptValue setUserField(QScriptContext* context, QScriptEngine* engine, UserField field) {
  // The steps run from cheap to specific: parameter count, graph, login, then the user's index.
  // Nothing is written until all of them have passed.
  if (lacksParameters(context, 2)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  QString login;
  if (!loginOf(context, &login)) return engine->undefinedValue();
  const int i = userIndex(g->graphParameters, login);
  // Only these two fields are closed for index 0; its password and its four edit and database
  // rights can still be changed.
  if (i == 0 && (field == UserField::ExpirationDate || field == UserField::Admin))
    return thrown(context, engine, "'TarvelinGraph' error: cannot change 'admin' properties");
  if (i == 1 && field == UserField::Password)
    return warned(engine, "Warning: cannot set a password for the anonymous user");
  if (i == 1 && field == UserField::Admin)
    return thrown(context, engine, "'TarvelinGraph' error: Cannot give Admin Rights to the 'anonymous' user");
  // An index of -1 matches none of the guards above, so an unknown login always ends here, before
  // the index is used on the vector.
  if (i < 0) return warned(engine, "Warning: login not found");

  GraphUser& u = g->graphParameters.users[i];
  switch (field) {
    case UserField::Password:
      // The password is trimmed like the other texts. An empty one is accepted and makes
      // hasUserPassword return false.
      store(g, u.password, trimmedText(context, 1));
      break;
    case UserField::ExpirationDate: {
      const QString text = trimmedText(context, 1);
      // A default QDate is invalid and stands for no expiration, so an empty argument clears the
      // date. Two such dates compare equal, and clearing twice therefore changes nothing.
      QDate date;
      if (!text.isEmpty()) {
        // The format asks for eight digits without separators. Anything else gives an invalid date
        // and throws, leaving the stored date untouched.
        date = QDate::fromString(text, QStringLiteral("yyyyMMdd"));
        if (!date.isValid())
          return thrown(context, engine, "'TarvelinGraph' error: invalid expiration date: Format is yyyyMMdd");
      }
      store(g, u.expirationDate, date);
      break;
    }
    case UserField::Admin:
      // The rights use the script's own conversion to boolean, so 0 and the empty text are false,
      // but the text "false" is true.
      store(g, u.isAdmin, context->argument(1).toBool());
      break;
    case UserField::EditGP:
      store(g, u.canEditGP, context->argument(1).toBool());
      break;
    case UserField::EditGraph:
      store(g, u.canEditGraph, context->argument(1).toBool());
      break;
    case UserField::ReadDB:
      store(g, u.canReadDB, context->argument(1).toBool());
      break;
    case UserField::WriteDB:
      store(g, u.canWriteDB, context->argument(1).toBool());
      break;
  }
  return QScriptValue(engine, 1);
}

enum class OdbcField { Login, Password };

// Shared body of the two ODBC setters. It edits an existing connection only; an unknown name is
// logged by odbcIndex and nothing is created.
QScriptValue setOdbcField(QScriptContext* context, QScriptEngine* engine, OdbcField field) {
  if (lacksParameters(context, 2)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  const int i = odbcIndex(g->graphParameters, trimmedText(context, 0));
  if (i < 0) return engine->undefinedValue();
  DbConnection& c = g->graphParameters.odbcConnections[i];
  // Both branches are lvalues of the same type, so the conditional yields a reference to the
  // chosen field and store writes into the connection itself.
  store(g, field == OdbcField::Login ? c.login : c.password, trimmedText(context, 1));
  return QScriptValue(engine, 1);
}

// The "ACTIONS" element of the held text; the empty node when the text does not parse.
XMLNode actionsOf(const YrmTarvelinGraph* g) {
  XMLResults results;
  results.error = eXMLErrorNone;
  const XMLNode actions = XMLNode::parseString(xmlText(g->actionsText), u"ACTIONS", &results);
  // Error codes ordered before eXMLErrorEmpty are tolerated and the parsed node is still used.
  // From that code on the result is dropped, and callers simply see a node without children.
  if (int(results.error) >= int(eXMLErrorEmpty)) return XMLNode::emptyNode();
  return actions;
}

void setText(QScriptEngine* engine, QScriptValue& object, const char* name, const QString& value) {
  object.setProperty(QString::fromLatin1(name), QScriptValue(engine, value));
}

}  // namespace

QScriptValue setTempDirLoc(QScriptContext* context, QScriptEngine* engine) {
  if (lacksParameters(context, 1)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  // The argument goes through the 32-bit integer conversion of scripts, which turns text that is
  // not a number into 0.
  store(g, g->graphParameters.wDirLoc, int32_t(context->argument(0).toInt32()));
  return QScriptValue(engine, 1);
}

QScriptValue setTempDir(QScriptContext* context, QScriptEngine* engine) {
  if (lacksParameters(context, 1)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  // The text is stored as given and not evaluated, even when it starts with '>', the mark that
  // getTempDir looks for.
  store(g, g->graphParameters.workingDirSetting, trimmedText(context, 0));
  return QScriptValue(engine, 1);
}

QScriptValue addUser(QScriptContext* context, QScriptEngine* engine) {
  if (lacksParameters(context, 1)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  QString login;
  if (!loginOf(context, &login)) return engine->undefinedValue();
  if (userIndex(g->graphParameters, login) >= 0) {
    MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: login already exists"));
    // Adding a login that exists counts as success: the result is 1, and the existing user keeps
    // its password and rights.
    return QScriptValue(engine, 1);
  }
  // New users go to the end. Together with the guards in removeUser, this keeps the administrator
  // at index 0 and the anonymous user at index 1.
  g->graphParameters.users.append(GraphUser(login));
  g->changed = true;
  return QScriptValue(engine, 1);
}

QScriptValue removeUser(QScriptContext* context, QScriptEngine* engine) {
  if (lacksParameters(context, 1)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  QString login;
  if (!loginOf(context, &login)) return engine->undefinedValue();
  const int i = userIndex(g->graphParameters, login);
  // Removing either of the first two entries would shift the others down and give their protected
  // positions to ordinary users.
  if (i == 0) return thrown(context, engine, "'TarvelinGraph' error: cannot change 'admin' properties");
  if (i == 1) return warned(engine, "Warning: cannot delete the anonymous user");
  if (i < 0) return warned(engine, "Warning: login already deleted");
  g->graphParameters.users.removeAt(i);
  g->changed = true;
  return QScriptValue(engine, 1);
}

QScriptValue setUserPassword(QScriptContext* c, QScriptEngine* e) { return setUserField(c, e, UserField::Password); }
QScriptValue setUserAdmin(QScriptContext* c, QScriptEngine* e) { return setUserField(c, e, UserField::Admin); }
QScriptValue setUserExpirationDate(QScriptContext* c, QScriptEngine* e) {
  return setUserField(c, e, UserField::ExpirationDate);
}
QScriptValue setUserEditGP(QScriptContext* c, QScriptEngine* e) { return setUserField(c, e, UserField::EditGP); }
QScriptValue setUserEditGraph(QScriptContext* c, QScriptEngine* e) { return setUserField(c, e, UserField::EditGraph); }
QScriptValue setUserReadDB(QScriptContext* c, QScriptEngine* e) { return setUserField(c, e, UserField::ReadDB); }
QScriptValue setUserWriteDB(QScriptContext* c, QScriptEngine* e) { return setUserField(c, e, UserField::WriteDB); }

QScriptValue hasUserPassword(QScriptContext* context, QScriptEngine* engine) {
  if (lacksParameters(context, 1)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  QString login;
  if (!loginOf(context, &login)) return engine->undefinedValue();
  const int i = userIndex(g->graphParameters, login);
  if (i < 0) return warned(engine, "Warning: login not found");
  // Reports only whether a password is set, never the password itself.
  return QScriptValue(engine, !g->graphParameters.users[i].password.isEmpty());
}

QScriptValue getUsers(QScriptContext* context, QScriptEngine* engine) {
  const YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  const QVector<GraphUser>& users = g->graphParameters.users;
  QScriptValue array = engine->newArray(uint(users.size()));
  for (int i = 0; i < users.size(); ++i) {
    const GraphUser& u = users[i];
    // The objects carry no password property; hasUserPassword is the way to ask about one.
    QScriptValue o = engine->newObject();
    setText(engine, o, "login", u.login);
    o.setProperty(QStringLiteral("isAdmin"), QScriptValue(engine, u.isAdmin));
    o.setProperty(QStringLiteral("canEditGP"), QScriptValue(engine, u.canEditGP));
    o.setProperty(QStringLiteral("canEditGraph"), QScriptValue(engine, u.canEditGraph));
    o.setProperty(QStringLiteral("canReadDB"), QScriptValue(engine, u.canReadDB));
    o.setProperty(QStringLiteral("canWriteDB"), QScriptValue(engine, u.canWriteDB));
    // An expiration date becomes local midnight of that day. Without one the script gets an
    // invalid Date, whose getTime() is NaN, so scripts should test for that and not for null.
    o.setProperty(QStringLiteral("expirationDate"),
                  engine->newDate(u.expirationDate.isValid() ? QDateTime(u.expirationDate, QTime(0, 0), Qt::LocalTime)
                                                             : QDateTime()));
    array.setProperty(quint32(i), o);
  }
  return array;
}

QScriptValue setODBCLogin(QScriptContext* c, QScriptEngine* e) { return setOdbcField(c, e, OdbcField::Login); }
QScriptValue setODBCPassword(QScriptContext* c, QScriptEngine* e) { return setOdbcField(c, e, OdbcField::Password); }

QScriptValue getODBC(QScriptContext* context, QScriptEngine* engine) {
  const YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  const QVector<DbConnection>& connections = g->graphParameters.odbcConnections;
  QScriptValue array = engine->newArray(uint(connections.size()));
  for (int i = 0; i < connections.size(); ++i) {
    const DbConnection& c = connections[i];
    // An empty password is shown as empty even when others are hidden, so a script can tell a
    // connection without a password from one whose password reads "###".
    QScriptValue o = engine->newObject();
    setText(engine, o, "name", c.name);
    setText(engine, o, "link", c.link);
    setText(engine, o, "login", c.login);
    // A plain graph has no access check: its stored passwords stay with the graph.
    setText(engine, o, "password", c.password.isEmpty() || g->openedAsAdministrator ? c.password : QString(kHidden));
    array.setProperty(quint32(i), o);
  }
  return array;
}

QScriptValue setGP(QScriptContext* context, QScriptEngine* engine) {
  if (lacksParameters(context, 2)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  // Both arguments are converted to text before the mutex is taken, which keeps script conversions
  // out of the locked section.
  const QString name = trimmedText(context, 0);
  const QString value = trimmedText(context, 1);
  QList<GlobalVariable*>& variables = g->graphParameters.globalVariables;
  // Held until the method returns, so the search and the append are one step and two callers
  // cannot both add the same name.
  QMutexLocker lock(&GlobalParameters::variablesMutex());
  for (int i = variables.size() - 1; i >= 0; --i) {
    GlobalVariable* v = variables[i];
    if (v->name != name) continue;
    // The comparison is on text: a variable holding the number 5 that is set to "5" keeps its
    // number and does not mark the graph as changed. A different value is stored as text.
    if (v->value.toString() != value) {
      v->value = QVariant(value);
      g->changed = true;
    }
    return QScriptValue(engine, 1);
  }
  variables.append(new GlobalVariable(name, QVariant(value), false));  // owned by the GlobalParameters
  g->changed = true;
  return QScriptValue(engine, 1);
}

QScriptValue getGP(QScriptContext* context, QScriptEngine* engine) {
  const YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  struct Entry {
    QString name, value, comment;
  };
  // The values are copied under the lock and the script objects are built after it is released, so
  // the mutex is not held during calls into the script engine.
  QVector<Entry> entries;
  {
    QMutexLocker lock(&GlobalParameters::variablesMutex());
    for (const GlobalVariable* v : g->graphParameters.globalVariables)
      entries.append({v->name, v->hidden ? QString(kHidden) : v->value.toString(), v->comment});
  }
  QScriptValue array = engine->newArray(uint(entries.size()));
  for (int i = 0; i < entries.size(); ++i) {
    QScriptValue o = engine->newObject();
    setText(engine, o, "name", entries[i].name);
    setText(engine, o, "value", entries[i].value);
    setText(engine, o, "comment", entries[i].comment);
    array.setProperty(quint32(i), o);
  }
  return array;
}

QScriptValue getFiles(QScriptContext* context, QScriptEngine* engine) {
  const YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  // A text that does not parse gives an empty node, no records and so an empty array rather than
  // an error.
  const QVector<LineageRecord> records = lineageRecords(actionsOf(g));
  QScriptValue array = engine->newArray(uint(records.size()));
  for (int i = 0; i < records.size(); ++i) {
    const LineageRecord& r = records[i];
    QScriptValue o = engine->newObject();
    setText(engine, o, "action", r.action);
    setText(engine, o, "direction", r.direction);
    setText(engine, o, "type", r.type);
    // Properties are added in the order in which the report lists them, so fileName is tested on
    // both sides of extra and at most one test succeeds. A value the record lacks leaves its
    // property undefined, not empty.
    if (r.fileNameFirst && r.hasFileName) setText(engine, o, "fileName", r.fileName);
    if (r.hasExtra) setText(engine, o, "extra", r.extra);
    if (!r.fileNameFirst && r.hasFileName) setText(engine, o, "fileName", r.fileName);
    array.setProperty(quint32(i), o);
  }
  return array;
}

QScriptValue getTempDir(QScriptContext* context, QScriptEngine* engine) {
  const YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  const GlobalParameters& gp = g->graphParameters;
  // The inspected graph is data: its working-directory expression is shown, never run.
  if (gp.wDirLoc == GlobalParameters::WorkingDirFromSetting && gp.workingDirSetting.startsWith(QLatin1Char('>')))
    return QScriptValue(engine, gp.workingDirSetting);
  // Reached for the other locations and for a plain directory setting. A setting such as ">a+b"
  // has already been returned as its own text when the location is taken from the setting.
  return QScriptValue(engine, gp.workingDir());
}

QScriptValue getTempDirComments(QScriptContext* context, QScriptEngine* engine) {
  const YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  const XMLNode actions = actionsOf(g);
  QString list;
  for (int i = actions.nChildNode() - 1; i >= 0; --i) {
    const XMLNode a = actions.getChildNode(i);
    if (elementName(a).compare(QLatin1String("sort"), Qt::CaseInsensitive) != 0) continue;
    // Only the exact text "1" counts; an absent attribute is a null text and is skipped.
    if (attributeText(a, u"useSpecificDir") != QLatin1String("1")) continue;
    // The numbers come out in reverse document order: sorts with idx 3 and then 7 build "7,3,",
    // and the last comma is cut below.
    list += attributeText(a, u"idx") + QLatin1Char(',');
  }
  // Returning here keeps chop away from an empty list and gives the script an empty text when no
  // sort uses its own directory.
  if (list.isEmpty()) return QScriptValue(engine, QString(QLatin1String("")));
  list.chop(1);
  return QScriptValue(engine, QStringLiteral("WARNING: Custom tempDir inside Actions ") + list);
}

}  // namespace GraphScriptMethods
