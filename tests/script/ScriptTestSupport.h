#pragma once
// Helpers of the script tests: the runtime's installer registered, a small action to bind,
// and evaluation that reports an uncaught exception as its text.

#include <QScriptEngine>
#include <QString>

#include <memory>
#include <ostream>

#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"

namespace scripttest {

// Registers the script runtime's installer (once per process).
void registerRuntime();

// An inline table action built from xml (for instance "<inlineTable idx='7'/>") on gp.
std::unique_ptr<ActionItem> makeAction(const QString& xml, GlobalParameters* gp);

// The value of code as text; "EXCEPTION: " + the exception's text when one is left.
QString eval(QScriptEngine& engine, const QString& code);

// The message of the error code throws; empty when it throws nothing.
QString thrownMessage(QScriptEngine& engine, const QString& code);

}  // namespace scripttest

// Readable QStrings in the messages of failed expectations.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
