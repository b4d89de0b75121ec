/*
 * Opens a graph file as data for a script, hands it over as a script object and writes it back
 * whole or stripped for version control. The constructor calls openGraphFile, which loads the
 * global parameters, cuts out the remaining text and, for an encrypted graph, checks the login. An
 * empty actionsText marks an unusable graph, and the constructor then gives no object. Script
 * methods reach the object through `this` and edit its parameters in memory; the save functions
 * then join those parameters and the held text again. Both save functions return true on failure,
 * which their script wrappers turn into undefined.
 */
#include "graphapi/YrmTarvelinGraph.h"

#include <QDate>
#include <QRegularExpression>

#include <memory>

#include "engine/core/ActionItem.h"
#include "engine/core/Expansion.h"
#include "engine/core/GraphFile.h"
#include "foundation/MainUI.h"
#include "graphapi/GraphScriptMethods.h"
#include "script/classes/ScriptArguments.h"
#include "script/engine/ScriptEngineSetup.h"

namespace {

// Compared case-sensitively, like other logins. Having this name only helps past the password
// check; the expiry and administrator checks in accessGranted still apply.
const QLatin1String kAnonymousLogin("anonymous");

// A path a script passes is data: only the graph-relative rule of the calling action's graph.
QString resolvedPath(const ActionItem* contextAction, const QString& path) {
  return expandDataPath(contextAction ? contextAction->gp : nullptr, path);
}

// Whoever opens an encrypted graph must name one of its administrators with the password,
// and that login must not have expired. True when granted; otherwise the reason is logged.
bool accessGranted(const GlobalParameters& gp, const QString& path, const QString& login, const QString& password) {
  // Kept apart from match so that the log can tell an unknown login from a wrong password.
  bool loginFound = false;
  const GraphUser* match = nullptr;
  for (const GraphUser& u : gp.users) {
    // The search goes on after a wrong password, so with two entries of the same login the second
    // is still tried: if only its password fits, its expiry date and rights are the ones that
    // count.
    if (u.login != login) continue;
    loginFound = true;
    // The anonymous user passes without a password only while it has none of its own.
    const bool anonymousBypass = login == kAnonymousLogin && u.password.isEmpty();
    if (GlobalParameters::passwordsEqual(u.password, password) || anonymousBypass) {
      match = &u;
      break;
    }
  }
  if (!match) {
    MainUI::addLog(MainUI::Error, loginFound
                                      ? QStringLiteral("User-Right Error for file '%1': invalid password for this user.").arg(path)
                                      : QStringLiteral("User-Right Error for file '%1': You are not a registered user of "
                                                       "this graph.")
                                            .arg(path));
    return false;
  }
  // An invalid date means no expiry. The comparison is strict, so a login still works on its
  // expiration day and is refused from the day after.
  if (match->expirationDate.isValid() && match->expirationDate < QDate::currentDate()) {
    // QString::arg fills the lowest-numbered marker left, so year, month and day take %1 to %3 and
    // the path takes %4 although it stands first in the text. Passing the path last also keeps a
    // "%1" inside a file name from being filled by a later argument.
    MainUI::addLog(MainUI::Error,
                   QStringLiteral("User-Right Error for file '%4': Your login is no longer valid (expiration date was "
                                  "%1/%2/%3).")
                       .arg(match->expirationDate.year())
                       .arg(match->expirationDate.month())
                       .arg(match->expirationDate.day())
                       .arg(path));
    return false;
  }
  if (!match->isAdmin) {
    MainUI::addLog(MainUI::Error,
                   QStringLiteral("User-Right Error for file '%1': You don't have an \"admin\" login.").arg(path));
    return false;
  }
  return true;
}

// The part of a graph's text that the object keeps: from the first workspace section, else
// from "<ACTIONS>", up to the last closing root tag. Empty when either end is missing.
QString cutActionsText(const QString& text, bool crypted) {
  // A workspace tag wins wherever it stands; "<ACTIONS>" is looked for only when there is none.
  int start = text.indexOf(QLatin1String("<WorkingSpace>"), 0, Qt::CaseInsensitive);
  if (start < 0) start = text.indexOf(QLatin1String("<ACTIONS>"), 0, Qt::CaseInsensitive);
  if (start < 0) return QString();
  // The search runs from the end, so an equal closing tag inside the text does not cut it short.
  // For "<A><ACTIONS>x</ACTIONS></A>" start is 3 and end is 23: the 20 characters
  // "<ACTIONS>x</ACTIONS>" are kept, without the closing root tag.
  const int end = text.lastIndexOf(crypted ? QLatin1String("</A>") : QLatin1String("</TARVELIN>"), -1,
                                   Qt::CaseInsensitive);
  // Covers a missing tag, where end is -1, as well as one that stands before start; mid with a
  // negative length would otherwise return too much.
  if (end < start) return QString();
  return text.mid(start, end - start);
}

// The held text without a leading workspace section (at its first character, as written) and
// without the cache-key and forced-buffering attributes of its action elements.
void stripForVersioning(QString* text) {
  static const QLatin1String open("<WorkingSpace>");
  static const QLatin1String close("</WorkingSpace>");
  if (text->startsWith(open)) {
    // The + 1 also takes the character after the closing tag, such as a line break. With the
    // 15-character closing tag at 40, the text kept starts at 56.
    const int at = text->indexOf(close);
    // An unclosed section is left as it is: nothing says where it would end.
    if (at >= 0) *text = text->mid(at + close.size() + 1);
  }
  static const QRegularExpression keyHD(QStringLiteral("<([\\w_]+) keyHD='[\\d]+' "));
  static const QRegularExpression forceHD(QStringLiteral("<([\\w_]+) forceHDBuffering='[01]' "));
  // The order matters, because both patterns match an attribute only directly after the element
  // name. "<Sort keyHD='12' forceHDBuffering='1' name='a'>" first loses keyHD, which moves
  // forceHDBuffering next to the name, where the second pattern finds it; the result is "<Sort
  // name='a'>".
  text->replace(keyHD, QStringLiteral("<\\1 "));
  text->replace(forceHD, QStringLiteral("<\\1 "));
}

// Appends text to out without its breakpoint sections. An unclosed section and what follows
// it are copied as they are.
void appendWithoutBreakPoints(QString& out, const QString& text) {
  static const QLatin1String open("<BreakPoints>");
  static const QLatin1String close("</BreakPoints>");
  // Start of the text not yet copied. For "ab<BreakPoints>x</BreakPoints>cd" the first round
  // copies "ab" and moves from to 30, just behind the closing tag; the next finds no section and
  // the last line of the function copies "cd".
  int from = 0;
  for (;;) {
    const int start = text.indexOf(open, from);
    if (start < 0) break;
    const int end = text.indexOf(close, start);
    if (end < 0) break;
    out += text.midRef(from, start - from);
    from = end + close.size();
  }
  out += text.midRef(from);
}

// ---- Script methods of this file ----

using GraphScriptMethods::graphOf;
using GraphScriptMethods::lacksParameters;

// Without a file the graph goes back to the path it was opened from, and without a second argument
// full is false. The script gets 1 on success and undefined on failure.
QScriptValue save(QScriptContext* context, QScriptEngine* engine) {
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  const int n = context->argumentCount();
  const QString target = n >= 1 ? scriptTextArgument(context->argument(0)) : g->graphParameters.graphFile;
  const bool full = n >= 2 && context->argument(1).toBool();
  if (saveGraphFile(g, target, full)) return engine->undefinedValue();
  return QScriptValue(engine, 1);
}

QScriptValue saveForVersioning(QScriptContext* context, QScriptEngine* engine) {
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  const int n = context->argumentCount();
  const QString target = n >= 1 ? scriptTextArgument(context->argument(0)) : g->graphParameters.graphFile;
  // The reset is the default: a script that wants to keep the graph's own users must pass false as
  // second argument.
  const bool resetUsers = n < 2 || context->argument(1).toBool();
  if (saveGraphForVersioning(g, target, resetUsers)) return engine->undefinedValue();
  return QScriptValue(engine, 1);
}

QScriptValue setEncryption(QScriptContext* context, QScriptEngine* engine) {
  // This one method takes its object before it looks at the arguments.
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  if (lacksParameters(context, 1)) return engine->undefinedValue();
  const bool on = context->argument(0).toBool();
  GlobalParameters& gp = g->graphParameters;
  // Asking for the state the graph already has succeeds before the password check and leaves the
  // changed flag alone.
  if (on == gp.crypted) return QScriptValue(engine, 1);
  // Only the first user counts here: a password held by a later one does not allow encryption.
  // Switching encryption off skips this check.
  if (on && (gp.users.isEmpty() || gp.users.first().password.isEmpty())) {
    MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: cannot encrypt graph: please define an admin password first"));
    return engine->undefinedValue();
  }
  // Only the flag changes now; the file on disk stays as it is until a save writes by the new
  // value.
  gp.crypted = on;
  g->changed = true;
  return QScriptValue(engine, 1);
}

QScriptValue setEncoding(QScriptContext* context, QScriptEngine* engine) {
  if (lacksParameters(context, 1)) return engine->undefinedValue();
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  const QString name = scriptTextArgument(context->argument(0)).trimmed();
  // Only the last character decides: "utf-8" and "UTF8" give UTF-8, while other names, an empty
  // one included, give UTF-16 without an error.
  const TarvelinFileEncoding encoding = name.endsWith(QLatin1Char('8')) ? TarvelinFileUTF8 : TarvelinFileUTF16;
  if (encoding != g->graphParameters.fileEncoding) {
    g->graphParameters.fileEncoding = encoding;
    g->changed = true;
  }
  return QScriptValue(engine, 1);
}

QScriptValue isOk(QScriptContext* context, QScriptEngine* engine) {
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  return QScriptValue(engine, !g->actionsText.isEmpty());
}

QScriptValue hasChanged(QScriptContext* context, QScriptEngine* engine) {
  YrmTarvelinGraph* g = graphOf(context);
  if (!g) return engine->undefinedValue();
  return QScriptValue(engine, g->changed);
}

// The members of every graph object, in the order of installation.
void graphMembers(QScriptEngine* engine, QScriptValue& object, YrmTarvelinGraph* g) {
  namespace M = GraphScriptMethods;
  // Sets a plain value, not a getter: filePath and tempLocation hold what the parameters said when
  // the members were installed.
  const auto property = [&](const char* name, const QScriptValue& value) {
    object.setProperty(QString::fromLatin1(name), value, QScriptValue::KeepExistingFlags);
  };
  property("filePath", QScriptValue(engine, g->graphParameters.graphFile));
  setScriptMethod(engine, object, "save", save, 1);
  setScriptMethod(engine, object, "saveForVersioning", saveForVersioning, 2);
  setScriptMethod(engine, object, "setEncryption", setEncryption, 1);
  setScriptMethod(engine, object, "setEncoding", setEncoding, 1);
  setScriptMethod(engine, object, "setTempDirLoc", M::setTempDirLoc, 1);
  setScriptMethod(engine, object, "setTempDir", M::setTempDir, 1);
  setScriptMethod(engine, object, "addUser", M::addUser, 1);
  setScriptMethod(engine, object, "removeUser", M::removeUser, 1);
  setScriptMethod(engine, object, "setUserPassword", M::setUserPassword, 2);
  setScriptMethod(engine, object, "setUserAdmin", M::setUserAdmin, 2);
  setScriptMethod(engine, object, "setUserExpirationDate", M::setUserExpirationDate, 2);
  setScriptMethod(engine, object, "setUserEditGP", M::setUserEditGP, 2);
  setScriptMethod(engine, object, "setUserEditGraph", M::setUserEditGraph, 2);
  setScriptMethod(engine, object, "setUserReadDB", M::setUserReadDB, 2);
  setScriptMethod(engine, object, "setUserWriteDB", M::setUserWriteDB, 2);
  setScriptMethod(engine, object, "setODBCLogin", M::setODBCLogin, 2);
  setScriptMethod(engine, object, "setODBCPassword", M::setODBCPassword, 2);
  setScriptMethod(engine, object, "setGP", M::setGP, 2);
  setScriptMethod(engine, object, "getGP", M::getGP, 0);
  setScriptMethod(engine, object, "getUsers", M::getUsers, 0);
  setScriptMethod(engine, object, "getODBC", M::getODBC, 0);
  setScriptMethod(engine, object, "getFiles", M::getFiles, 0);
  setScriptMethod(engine, object, "getTempDir", M::getTempDir, 0);
  property("tempLocation", QScriptValue(engine, int(g->graphParameters.wDirLoc)));
  setScriptMethod(engine, object, "getTempDirComments", M::getTempDirComments, 0);
  setScriptMethod(engine, object, "isOk", isOk, 0);
  setScriptMethod(engine, object, "hasChanged", hasChanged, 0);
  setScriptMethod(engine, object, "hasUserPassword", M::hasUserPassword, 1);
}

}  // namespace

YrmTarvelinGraph* openGraphFile(const ActionItem* contextAction, const QString& file, const QString& login,
                                const QString& password) {
  // Made before anything can fail, so that the early returns below all hand back an object, with
  // actionsText still empty where reading failed.
  auto* g = new YrmTarvelinGraph(contextAction);
  const QString path = resolvedPath(contextAction, file);

  int encoding = TarvelinFileUTF16;
  bool crypted = false;
  double version = 0;
  QString text;
  const XMLNode root = readGraphFile(path, &encoding, &crypted, &text, &version);
  if (root.isEmpty()) return g;

  GlobalParameters& gp = g->graphParameters;
  // The users checked further down come from this call, so it has to run before accessGranted.
  gp.loadFrom(root.getChildNode(u"GlobalParameters"), crypted, version);
  gp.fileEncoding = encoding == TarvelinFileUTF8 ? TarvelinFileUTF8 : TarvelinFileUTF16;
  // The name as given, not the one the reader may have completed with ".tarvelin".
  gp.graphFile = path;

  g->actionsText = cutActionsText(text, crypted);
  // A plain graph needs no login, and openedAsAdministrator stays false for it whatever login was
  // given.
  if (g->actionsText.isEmpty() || !crypted) return g;
  if (!accessGranted(gp, path, login, password)) {
    // Clearing the text is what tells the caller of the refusal. The loaded parameters, users
    // included, remain in the object, so a caller must test actionsText before using them.
    g->actionsText.clear();
    return g;
  }
  g->openedAsAdministrator = true;
  return g;
}

// Saving under another name does not make this function update graphFile, so a later save()
// without arguments still goes to the path stored there.
bool saveGraphFile(YrmTarvelinGraph* graph, const QString& file, bool full) {
  GlobalParameters& gp = graph->graphParameters;
  const QString target = resolvedPath(graph->contextAction, file);
  MyWriteFile* out = writeGraphFileHeader(target, &gp);
  if (!out) return true;
  QString body;
  // The opening partner of the "</A>" at which cutActionsText ends an encrypted graph's text. The
  // parameters follow it and the actions come last, the order in which the text was cut on
  // opening.
  if (gp.crypted) body += QStringLiteral("<A>\n");
  gp.save(body, full);
  body += graph->actionsText;
  // The trailer puts a local file in place only once every byte is written: a failure leaves
  // the old graph as it was, and the script must not be told that it was saved.
  if (writeGraphFileTrailer(body, out, &gp) != 0) return true;
  graph->changed = false;
  return false;
}

bool saveGraphForVersioning(YrmTarvelinGraph* graph, const QString& file, bool resetUsers) {
  GlobalParameters& gp = graph->graphParameters;
  const bool wasCrypted = gp.crypted;
  const TarvelinFileEncoding wasEncoding = gp.fileEncoding;
  // Taken before the reset below, so that sameUsers can compare the old list with the new one.
  const QVector<GraphUser> oldUsers = gp.users;
  gp.crypted = false;
  gp.fileEncoding = TarvelinFileUTF8;
  if (resetUsers) {
    // The defaults are appended, so the old users have to go first or both would stay in the list.
    gp.users.clear();
    gp.appendDefaultUsers();
    // An invalid date is what accessGranted reads as no expiry.
    if (gp.users.size() > 1) gp.users[1].expirationDate = QDate();
  }
  // Compares entry by entry in list order, so the same users in another order count as a change.
  // The size test comes first and keeps the index valid in both lists. gp is captured by
  // reference: the call must come after the reset to see its result.
  const auto sameUsers = [&] {
    if (oldUsers.size() != gp.users.size()) return false;
    for (int i = 0; i < oldUsers.size(); ++i) {
      const GraphUser& a = oldUsers[i];
      const GraphUser& b = gp.users[i];
      if (a.login != b.login || a.password != b.password || a.isAdmin != b.isAdmin || a.canEditGP != b.canEditGP ||
          a.canEditGraph != b.canEditGraph || a.canReadDB != b.canReadDB || a.canWriteDB != b.canWriteDB ||
          a.sch != b.sch || a.expirationDate != b.expirationDate)
        return false;
    }
    return true;
  };
  // These changes stay in the object whatever the write gives.
  if (wasCrypted || wasEncoding != TarvelinFileUTF8 || !sameUsers()) graph->changed = true;

  MyWriteFile* out = writeGraphFileHeader(file, &gp);
  if (!out) return true;
  QString body;
  gp.save(body, false);
  // Done only once the output is open: a failed header leaves the held text whole, while a failed
  // trailer leaves it stripped. The breakpoint sections, in contrast, are left out of body only
  // and stay in the object.
  stripForVersioning(&graph->actionsText);
  appendWithoutBreakPoints(body, graph->actionsText);
  if (writeGraphFileTrailer(body, out, &gp) != 0) return true;
  // Set even when nothing differed above, unlike saveGraphFile, which clears the flag: hasChanged
  // answers true after a successful save for versioning.
  graph->changed = true;
  return false;
}

QScriptValue tarvelinGraphConstructor(QScriptContext* context, QScriptEngine* engine) {
  const int n = context->argumentCount();
  if (n == 0) {
    context->throwError(QStringLiteral("'TarvelinGraph' error: the constructor needs as parameters the filename"));
    return engine->undefinedValue();
  }
  const auto* action = static_cast<const ActionItem*>(scriptFunctionData(context));
  const QString file = scriptTextArgument(context->argument(0));
  // Login and password matter only for an encrypted graph. With the file name alone, the attempt
  // is made as "Admin" with an empty password.
  const QString login = n >= 2 ? scriptTextArgument(context->argument(1)) : QStringLiteral("Admin");
  const QString password = n >= 3 ? scriptTextArgument(context->argument(2)) : QString();
  // Holds the new object until the script engine takes it, so that an unusable graph is freed on
  // the early return; the script then gets undefined and the reason is in the log.
  std::unique_ptr<YrmTarvelinGraph> g(openGraphFile(action, file, login, password));
  if (g->actionsText.isEmpty()) return engine->undefinedValue();
  return newScriptObject<YrmTarvelinGraph>(context, engine, g.release(), graphMembers);
}

void registerGraphScriptApi() { setTarvelinGraphConstructor(tarvelinGraphConstructor); }
