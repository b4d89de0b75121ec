// A plug-in module for the console tests: its action "EndEarly" passes the rows of its input on
// and logs how many it passed ("EndEarly: N rows"). When TARVELIN_TEST_END_AFTER names a row
// count, it does what an ending action does once that many rows passed: the clean-up of the
// graph's cache files, then the end of the process with exit code 3, while the cache file of
// its input is still being written. The .cc suffix keeps the source out of the test program.

#include <QObject>

#include "engine/core/ActionItem.h"
#include "engine/core/TarvelinPluginInterface.h"
#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"
#include "platform/ProcessExit.h"

namespace {

class EndEarly : public ActionItem {
 public:
  EndEarly(XMLNode e, GlobalParameters* gp) : ActionItem(e, gp) {}
  const char* getTypeName() const override { return "EndEarly"; }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 4.2);
    out += QStringLiteral("/>\n");
  }
  void resetStepFunction() override { stepFunction = &EndEarly::step; }
  char init() override {
    passed_ = 0;
    bool ok = false;
    endAfter_ = qEnvironmentVariableIntValue("TARVELIN_TEST_END_AFTER", &ok);
    if (!ok) endAfter_ = -1;
    return false;
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new EndEarly(e, gp); }

  static bool step(ActionItem* a) {
    EndEarly* self = static_cast<EndEarly*>(a);
    if (self->passed_ == self->endAfter_) {
      MainUI::cleanHDCache();
      ProcessExit::exitProcess(3);
    }
    const OneRow* in = a->getNextRowFromInPin(0);
    if (in == nullptr) {
      MainUI::addLog(MainUI::Info, QStringLiteral("EndEarly: %1 rows").arg(self->passed_));
      return true;
    }
    a->getOutputRowForOutputPin(0)->copyFrom(in);
    a->setRowReadyForOutput(0);
    ++self->passed_;
    return false;
  }

 private:
  int passed_ = 0;
  int endAfter_ = -1;
};

}  // namespace

class EarlyEndPlugin : public QObject, public TarvelinPluginInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "TarvelinPluginInterface/1.0")
  Q_INTERFACES(TarvelinPluginInterface)

 public:
  ActionItem* actionPrototype(int index) override {
    return index == 0 ? new EndEarly(XMLNode::emptyNode(), nullptr) : nullptr;
  }
  void setupEngine(QScriptEngine*) override {}
  double versionNumber() override { return 4.2; }
  ActionItem* createAction(XMLNode, int, GlobalParameters*) override { return nullptr; }
};

#include "EarlyEndPlugin.moc"
