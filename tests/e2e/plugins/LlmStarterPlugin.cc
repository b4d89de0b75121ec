// A plug-in module for the console tests: its action "StartLlm" starts the language-model
// server named by TARVELIN_TEST_LLM_SERVER through a local connection, writes the server's
// process id to the file named by TARVELIN_TEST_LLM_PIDFILE (through a temporary name), and
// then keeps the run busy without rows for at most a minute, so that a test can kill the
// console while the server runs. TARVELIN_TEST_LLM_BUSY_STEPS shortens that wait (steps of
// 50 ms), for a case where an action downstream ends the console. The .cc suffix keeps the
// source out of the test program.

#include <QFile>
#include <QObject>
#include <QThread>

#include <cstdint>

#include "engine/core/ActionItem.h"
#include "engine/core/OneLLMConnection.h"
#include "engine/core/TarvelinPluginInterface.h"

namespace {

class StartLlm : public ActionItem {
 public:
  StartLlm(XMLNode e, GlobalParameters* gp) : ActionItem(e, gp) { nPinIn = 0; }
  const char* getTypeName() const override { return "StartLlm"; }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 4.2);
    out += QStringLiteral("/>\n");
  }
  void resetStepFunction() override { stepFunction = &StartLlm::step; }
  char init() override {
    steps_ = 0;
    bool ok = false;
    const int busy = qEnvironmentVariableIntValue("TARVELIN_TEST_LLM_BUSY_STEPS", &ok);
    busySteps_ = ok && busy > 0 && busy < 1200 ? busy : 1200;
    return false;
  }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new StartLlm(e, gp); }

  static bool step(ActionItem* a) {
    StartLlm* self = static_cast<StartLlm*>(a);
    if (self->steps_++ == 0) {
      OneLLMConnection c;
      c.local = true;
      c.server = qEnvironmentVariable("TARVELIN_TEST_LLM_SERVER");
      c.gguf = QStringLiteral("model.gguf");
      c.port = 18099;
      c.commandline = QStringLiteral("--jinja");
      const int64_t pid = c.startServer(false, false);
      if (pid <= 0) {
        a->errorFlag = true;
        return true;
      }
      const QString pidFile = qEnvironmentVariable("TARVELIN_TEST_LLM_PIDFILE");
      QFile f(pidFile + QStringLiteral(".part"));
      if (f.open(QIODevice::WriteOnly)) {
        f.write(QByteArray::number(qint64(pid)));
        f.close();
        QFile::rename(pidFile + QStringLiteral(".part"), pidFile);
      }
    }
    QThread::msleep(50);
    return self->steps_ > self->busySteps_;
  }

 private:
  int steps_ = 0;
  int busySteps_ = 1200;
};

}  // namespace

class LlmStarterPlugin : public QObject, public TarvelinPluginInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "TarvelinPluginInterface/1.0")
  Q_INTERFACES(TarvelinPluginInterface)

 public:
  ActionItem* actionPrototype(int index) override {
    return index == 0 ? new StartLlm(XMLNode::emptyNode(), nullptr) : nullptr;
  }
  void setupEngine(QScriptEngine*) override {}
  double versionNumber() override { return 4.2; }
  ActionItem* createAction(XMLNode, int, GlobalParameters*) override { return nullptr; }
};

#include "LlmStarterPlugin.moc"
