#pragma once
// A small script action for the tests of the definition and the library: type "TestScript",
// no step of its own; save closes the element after the definition.

#include <QString>

#include <memory>

#include "foundation/XMLAttributes.h"
#include "script/actions/ActionScript.h"

namespace scripttest {

class TestScript : public ActionScript {
 public:
  TestScript(XMLNode e, GlobalParameters* gp) : ActionScript("TestScript", e, 98, gp) {}
  const char* getTypeName() const override { return "TestScript"; }
  void save(QString& out, const QString& extra) override {
    ActionScript::save(out, extra);
    out += QStringLiteral("</TestScript>\n");
  }
  void resetStepFunction() override { stepFunction = nullptr; }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new TestScript(e, gp); }
};

inline std::unique_ptr<TestScript> makeTestScript(const QString& xml, GlobalParameters* gp) {
  return std::make_unique<TestScript>(XMLNode::parseString(xmlText(xml)), gp);
}

inline QString saved(ActionItem* a) {
  QString out;
  a->save(out, QString());
  return out;
}

}  // namespace scripttest
