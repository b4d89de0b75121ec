// A plug-in module for the script set-up tests: no actions; setupEngine counts its calls over
// the whole process and stores the count so far in the engine's global "setupCalls".

#include <QObject>
#include <QScriptEngine>
#include <QScriptValue>

#include <atomic>

#include "engine/core/ActionItem.h"
#include "engine/core/TarvelinPluginInterface.h"

namespace {
std::atomic<int> setupCalls{0};
}

class SetupCounterPlugin : public QObject, public TarvelinPluginInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "TarvelinPluginInterface/1.0")
  Q_INTERFACES(TarvelinPluginInterface)

 public:
  ActionItem* actionPrototype(int) override { return nullptr; }
  void setupEngine(QScriptEngine* engine) override {
    engine->globalObject().setProperty(QStringLiteral("setupCalls"), ++setupCalls);
  }
  double versionNumber() override { return 4.2; }
  ActionItem* createAction(XMLNode, int, GlobalParameters*) override { return nullptr; }
};

#include "SetupCounterPlugin.moc"
