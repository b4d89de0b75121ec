#pragma once
// Helpers of the graph API tests: the script runtime and the graph class registered, an engine
// set up for a small action of a context graph in a fresh folder, and graph files written
// through the graph-file layer.

#include <QScriptEngine>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"

namespace graphtest {

// Writes a graph file at path: gp's form (crypted, fileEncoding) around gp's element with
// hidden values and actions. 0 on success.
char writeGraph(const QString& path, GlobalParameters& gp, const QString& actions);

// The bytes of text in UTF-16 little-endian.
QByteArray utf16LE(const QString& text);

// An engine of an inline table action of the context graph "<dir>/ctx.tarvelin", which
// resolves ":/" paths against dir.
class GraphScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  // The value of code as text; "EXCEPTION: " + its text when one is left.
  QString eval(const QString& code);
  // The message of the error code throws; empty when it throws nothing.
  QString thrownMessage(const QString& code);

  QString dir;
  GlobalParameters gp;
  std::unique_ptr<ActionItem> action;
  std::unique_ptr<QScriptEngine> engine;
};

}  // namespace graphtest

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
