// A plug-in module for the Generic action's libs: no actions; setupEngine appends the module's
// name (ORDER_NAME) to the engine's global "moduleOrder", so a script shows the load order.

#include <QObject>
#include <QScriptEngine>
#include <QScriptValue>

#include "engine/core/ActionItem.h"
#include "engine/core/TarvelinPluginInterface.h"

class OrderPlugin : public QObject, public TarvelinPluginInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "TarvelinPluginInterface/1.0")
  Q_INTERFACES(TarvelinPluginInterface)

 public:
  ActionItem* actionPrototype(int) override { return nullptr; }
  void setupEngine(QScriptEngine* engine) override {
    QScriptValue global = engine->globalObject();
    const QScriptValue before = global.property(QStringLiteral("moduleOrder"));
    const QString name = QStringLiteral(ORDER_NAME);
    global.setProperty(QStringLiteral("moduleOrder"), before.isString() ? before.toString() + QLatin1Char(',') + name : name);
  }
  double versionNumber() override { return 4.2; }
  ActionItem* createAction(XMLNode, int, GlobalParameters*) override { return nullptr; }
};

#include "OrderPlugin.moc"
