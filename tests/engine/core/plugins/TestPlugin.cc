// A plug-in module for the registry tests. Its prototypes: "x.y" (alternative name
// "fooAlternative"), an empty slot, "Bar"; then the end of the list. createAction builds a
// script-like action whose script text is the element's "script" attribute. setupEngine
// appends {version, prototypeCalls} to the global array "pluginSetups".

#include <QObject>
#include <QScriptEngine>
#include <QScriptValue>
#include <QStringList>

#include "engine/core/ActionItem.h"
#include "engine/core/TarvelinPluginInterface.h"

namespace {

// Counts the calls of actionPrototype since this module was loaded, including those for the empty
// slot and for the end of the list. One walk over the indexes 0 to 3 adds 4.
int prototypeCalls = 0;

class PluginAction : public ActionItem {
 public:
  PluginAction(XMLNode e, GlobalParameters* gp, const char* type, QStringList alternatives, int kind)
      : ActionItem(e, gp), type_(type), alternatives_(alternatives), kind_(kind) {}
  const char* getTypeName() const override { return type_.constData(); }
  QStringList getAlternativeNames() const override { return alternatives_; }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 4.2);
    out += QStringLiteral("/>\n");
  }
  void resetStepFunction() override { stepFunction = [](ActionItem*) { return true; }; }
  // The new action takes its type name and alternative names from this prototype, not from the
  // element; the kind comes from the caller.
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int kind) override {
    return new PluginAction(e, gp, type_.constData(), alternatives_, kind);
  }
  int getScriptKind() const override { return kind_; }

 private:
  // An own copy of the characters: createAction passes a pointer into a local array that is gone
  // once it returns.
  QByteArray type_;
  QStringList alternatives_;
  int kind_;
};

}  // namespace

class TestPlugin : public QObject, public TarvelinPluginInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "TarvelinPluginInterface/1.0")
  Q_INTERFACES(TarvelinPluginInterface)

 public:
  ActionItem* actionPrototype(int index) override {
    ++prototypeCalls;
    switch (index) {
      case 0:
        return new PluginAction(XMLNode::emptyNode(), nullptr, "x.y", QStringList{QStringLiteral("fooAlternative")}, 99);
      case 1:
        // Neither an object nor null: a null here would end the list and hide index 2. The pointer
        // must not be dereferenced or deleted.
        return reinterpret_cast<ActionItem*>(uintptr_t(1));
      case 2:
        return new PluginAction(XMLNode::emptyNode(), nullptr, "Bar", QStringList(), 99);
      default:
        return nullptr;
    }
  }
  void setupEngine(QScriptEngine* engine) override {
    QScriptValue global = engine->globalObject();
    QScriptValue list = global.property(QStringLiteral("pluginSetups"));
    // A property that does not exist reads as undefined, which is not an array, so the first call
    // on an engine starts the list and later calls extend it.
    if (!list.isArray()) list = engine->newArray();
    QScriptValue entry = engine->newObject();
    entry.setProperty(QStringLiteral("version"), TEST_PLUGIN_VERSION);
    entry.setProperty(QStringLiteral("prototypeCalls"), prototypeCalls);
    // The index is the old length, 0 for a new array, so the entry lands behind the last one and
    // the length grows by one.
    list.setProperty(list.property(QStringLiteral("length")).toUInt32(), entry);
    global.setProperty(QStringLiteral("pluginSetups"), list);
  }
  double versionNumber() override { return TEST_PLUGIN_VERSION; }
  ActionItem* createAction(XMLNode element, int kind, GlobalParameters* gp) override {
    XMLCSTR name = element.getName();
    const QByteArray type = name ? QString::fromUtf16(name).toLatin1() : QByteArray("R");
    return new PluginAction(element, gp, type.constData(), QStringList(), kind);
  }
};

#include "TestPlugin.moc"
