#pragma once
// Parameter texts that begin with ">" are script expressions; texts that begin with ":/" or
// ":\" name a place relative to the graph file's folder. These are the one place where both
// rules are applied. Each call creates, uses and destroys its own script engine on the
// calling thread; no expansion writes to the log.

#include <QString>

class ActionItem;
class GlobalParameters;
class QScriptEngine;

// A text without a leading ">" is returned unchanged. Otherwise the rest is evaluated in a
// fresh engine (globals of action and gp, "tempDir", the global variables of gp); the result
// is the value as text, or, after an uncaught exception, a line end, the exception, a line
// end, its backtrace joined by line ends and a line end.
QString evaluateExpression(const ActionItem* action, GlobalParameters* gp, const QString& text);

// evaluateExpression, then, when gp resolves graph-relative paths, a leading ":/" or ":\" is
// replaced by the folder of gp's graph file.
QString expandFilePath(const ActionItem* action, GlobalParameters* gp, const QString& text);

// Evaluates the text after the leading ">" of expression in an engine already prepared, by the
// rules of evaluateExpression.
QString evaluateInEngine(QScriptEngine* engine, const QString& expression);

// The absolute folder of a graph file path.
QString graphFolder(const QString& graphFile);

// True for ":/" and ":\" texts.
bool isGraphRelative(const QString& text);
