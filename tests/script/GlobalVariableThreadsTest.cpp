// Engines on several threads share the global variables of one GlobalParameters, as the copies
// of a parallel segment do.

#include <gtest/gtest.h>

#include <QScriptEngine>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptGlobals.h"
#include "tests/script/ScriptTestSupport.h"

namespace {

// Four writer threads, each with its own QScriptEngine bound to the same GlobalParameters, assign
// one shared variable and append new ones while a fifth thread keeps listing the names. Workers
// report through an atomic flag, and the main thread asserts once all are joined. A fresh engine
// then checks that no append was lost.
TEST(GlobalVariableThreads, EnginesBindWriteAndAppendWhileAnotherListsTheNames) {
  scripttest::registerRuntime();
  GlobalParameters gp;
  gp.addParam(QStringLiteral("shared"), QStringLiteral("0"), false);
  constexpr int kWriters = 4;
  constexpr int kAppends = 10000;
  std::atomic<int> writersDone{0};
  std::atomic<bool> failed{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the other captures
    // are references, valid because the threads are joined before those locals go.
    threads.emplace_back([&, t] {
      QScriptEngine engine;
      GlobalParameters::globalSetupEngine(nullptr, &gp, &engine);
      gp.globalSetupEngine2(&engine);
      const QScriptValue r = engine.evaluate(QStringLiteral("for (var i = 0; i < %1; ++i) {"
                                                            "  shared = '%2:' + i;"
                                                            "  if (shared.indexOf(':') < 0) throw 'torn';"
                                                            "  newGlobalVar('v%2', i);"
                                                            "}")
                                                 .arg(kAppends)
                                                 .arg(t));
      if (engine.hasUncaughtException() || r.isError()) failed = true;
      // Counted after a script error too, otherwise the listing loop would not end.
      ++writersDone;
    });
  }
  threads.emplace_back([&] {
    QScriptEngine engine;
    GlobalParameters::globalSetupEngine(nullptr, &gp, &engine);
    int last = 0;
    // Lists until every writer is done; the count only grows.
    while (writersDone.load() < kWriters) {
      const int n = engine.evaluate(QStringLiteral("listGlobalVars().length")).toInt32();
      if (n < last) failed = true;
      last = n;
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_FALSE(failed.load());
  QScriptEngine engine;
  GlobalParameters::globalSetupEngine(nullptr, &gp, &engine);
  // Repeated names still add entries: 1 + 4 * 10000 = 40001.
  EXPECT_EQ(engine.evaluate(QStringLiteral("listGlobalVars().length")).toInt32(), 1 + kWriters * kAppends);
  // Whichever writer assigns last, its final i is 9999.
  const QString last = gp.getParam(QStringLiteral("shared")).toString();
  EXPECT_TRUE(last.endsWith(QStringLiteral(":%1").arg(kAppends - 1))) << last.toStdString();
}

}  // namespace
