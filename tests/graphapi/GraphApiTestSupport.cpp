/*
 * Builds the graph files and the script engine that the graph API tests run on. The suite
 * registers the script runtime and the graph API once, then each test gets its own folder,
 * settings, action and engine. SetUp keeps that order because the action takes gp and the script
 * globals take both. eval and thrownMessage share the one engine, so what a script defines stays
 * visible to later calls in the same test.
 */
#include "tests/graphapi/GraphApiTestSupport.h"

#include "actions/io/ActionInlineTable.h"
#include "engine/core/GraphFile.h"
#include "engine/core/ScriptGlobals.h"
#include "foundation/XMLNode.h"
#include "graphapi/YrmTarvelinGraph.h"
#include "script/ScriptRuntime.h"
#include "tests/common/TestSupport.h"

namespace graphtest {

char writeGraph(const QString& path, GlobalParameters& gp, const QString& actions) {
  MyWriteFile* f = writeGraphFileHeader(path, &gp);
  if (!f) return 1;
  QString body;
  if (gp.crypted) body += QStringLiteral("<A>\n");
  gp.save(body, true);
  body += actions;
  return writeGraphFileTrailer(body, f, &gp);
}

QByteArray utf16LE(const QString& text) {
  QByteArray out;
  for (QChar c : text) {
    out.append(char(c.unicode() & 0xFF));
    out.append(char(c.unicode() >> 8));
  }
  return out;
}

void GraphScriptTest::SetUpTestSuite() {
  registerScriptRuntime();
  registerGraphScriptApi();
}

void GraphScriptTest::SetUp() {
  dir = testsupport::makeTempDir();
  gp.graphFile = dir + QStringLiteral("/ctx.tarvelin");
  gp.graphRelativePaths = true;
  const XMLNode element = XMLNode::parseString(u"<inlineTable idx='4'/>");
  action = std::make_unique<ActionInlineTable>(element, &gp);
  engine = std::make_unique<QScriptEngine>();
  installScriptGlobals(action.get(), &gp, engine.get());
}

QString GraphScriptTest::eval(const QString& code) {
  const QScriptValue v = engine->evaluate(code);
  if (engine->hasUncaughtException()) {
    const QString text = engine->uncaughtException().toString();
    engine->clearExceptions();
    return QStringLiteral("EXCEPTION: ") + text;
  }
  return v.toString();
}

// The code is pasted before "; }" on the same line, so a line comment at its end would swallow the
// rest of the wrapper.
QString GraphScriptTest::thrownMessage(const QString& code) {
  return eval(QStringLiteral("(function(){ try { %1; } catch (e) { return (e instanceof Error) ? e.message : "
                             "'not an Error: ' + e; } return ''; })()")
                  .arg(code));
}

}  // namespace graphtest
