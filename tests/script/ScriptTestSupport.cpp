/*
 * Turns the outcome of script code, errors included, into plain text that a test can compare, and
 * builds a small action for a script to bind to.
 */
#include "tests/script/ScriptTestSupport.h"

#include "actions/io/ActionInlineTable.h"
#include "foundation/XMLNode.h"
#include "script/ScriptRuntime.h"

namespace scripttest {

void registerRuntime() { registerScriptRuntime(); }

std::unique_ptr<ActionItem> makeAction(const QString& xml, GlobalParameters* gp) {
  const XMLNode element = XMLNode::parseString(reinterpret_cast<const char16_t*>(xml.utf16()));
  return std::make_unique<ActionInlineTable>(element, gp);
}

QString eval(QScriptEngine& engine, const QString& code) {
  const QScriptValue v = engine.evaluate(code);
  if (engine.hasUncaughtException()) {
    const QString text = engine.uncaughtException().toString();
    // Cleared so that the same engine can evaluate further code.
    engine.clearExceptions();
    return QStringLiteral("EXCEPTION: ") + text;
  }
  return v.toString();
}

QString thrownMessage(QScriptEngine& engine, const QString& code) {
  // A syntax error in code breaks the whole wrapper before try can catch it, so it comes back as
  // eval's EXCEPTION text.
  return eval(engine, QStringLiteral("(function(){ try { %1; } catch (e) { return (e instanceof Error) ? e.message : "
                                     "'not an Error: ' + e; } return ''; })()")
                          .arg(code));
}

}  // namespace scripttest
