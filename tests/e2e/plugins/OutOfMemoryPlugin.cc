// A plug-in module for the console tests: its action "RunOutOfMemory" asks for more memory
// than any machine has on its first step, so that the console meets a real std::bad_alloc that
// nothing catches. The attribute "where" says where: "run" (operator new on the run thread,
// the default), "thread" (operator new on a thread of its own) or "qt" (Qt's qBadAlloc). The
// .cc suffix keeps the source out of the test program.

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <limits>
#include <new>
#include <thread>

#include "engine/core/ActionItem.h"
#include "engine/core/TarvelinPluginInterface.h"

namespace {

// Kept where the compiler must assume it is read, so the request cannot be left out.
void* volatile kept = nullptr;

void askTooMuch() { kept = ::operator new(std::numeric_limits<size_t>::max() / 2); }

class RunOutOfMemory : public ActionItem {
 public:
  RunOutOfMemory(XMLNode e, GlobalParameters* gp) : ActionItem(e, gp) {
    nPinIn = 0;
    XMLCSTR w = e.getAttribute(u"where");
    where_ = w ? QString::fromUtf16(w) : QStringLiteral("run");
  }
  const char* getTypeName() const override { return "RunOutOfMemory"; }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 4.2);
    out += QStringLiteral("/>\n");
  }
  void resetStepFunction() override { stepFunction = &RunOutOfMemory::step; }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new RunOutOfMemory(e, gp); }

  static bool step(ActionItem* a) {
    const QString& where = static_cast<RunOutOfMemory*>(a)->where_;
    if (where == QLatin1String("thread")) {
      std::thread t(&askTooMuch);
      t.join();
    } else if (where == QLatin1String("qt")) {
      qBadAlloc();
    } else {
      askTooMuch();
    }
    return true;
  }

 private:
  QString where_;
};

}  // namespace

class OutOfMemoryPlugin : public QObject, public TarvelinPluginInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "TarvelinPluginInterface/1.0")
  Q_INTERFACES(TarvelinPluginInterface)

 public:
  ActionItem* actionPrototype(int index) override {
    return index == 0 ? new RunOutOfMemory(XMLNode::emptyNode(), nullptr) : nullptr;
  }
  void setupEngine(QScriptEngine*) override {}
  double versionNumber() override { return 4.2; }
  ActionItem* createAction(XMLNode, int, GlobalParameters*) override { return nullptr; }
};

#include "OutOfMemoryPlugin.moc"
