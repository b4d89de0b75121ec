#pragma once
// Parameter texts that begin with ">" are script expressions; texts that begin with ":/" or
// ":\" name a place relative to the graph file's folder. These are the one place where both
// rules are applied. Each call creates, uses and destroys its own script engine on the
// calling thread; no expansion writes to the log.
//
// Only texts written in the graph, its parameter files or the command line may go through
// the expression rule: a ">" text is run as code. Values read from rows or data files (file
// names on an input pin, sort definitions from a pin, split values ...) never do; a data path
// gets the graph-relative rule alone through expandDataPath.

#include <QString>

class ActionItem;
class GlobalParameters;
class QScriptEngine;

// A text without a leading ">" is returned unchanged. Otherwise the rest is evaluated in a
// fresh engine (globals of action and gp, "tempDir", the global variables of gp); the result
// is the value as text, or, after an uncaught exception, a line end, the exception, a line
// end, its backtrace joined by line ends and a line end. *failed (may be null) tells whether
// the text is such an error (or the refusal of an engine that could not be made).
QString evaluateExpression(const ActionItem* action, GlobalParameters* gp, const QString& text,
                           bool* failed = nullptr);

// evaluateExpression, then, when gp resolves graph-relative paths, a leading ":/" or ":\" is
// replaced by the folder of gp's graph file.
QString expandFilePath(const ActionItem* action, GlobalParameters* gp, const QString& text,
                       bool* failed = nullptr);

// The name of one part of a split output: a ">" text is evaluated with the global "SplitVal"
// set to splitValue before the global variables are bound (so a variable of that name does not
// replace it); an error text is returned as it is. Then, when gp resolves graph-relative
// paths, a leading ":/" or ":\" is replaced by the graph's folder followed by the text after
// its first character. The split value itself is only ever a script text, never code.
// *failed (may be null) tells whether the expression left an exception: the result is then
// its error text, not a name.
QString expandOutputFilePath(const ActionItem* action, GlobalParameters* gp, const QString& text,
                             const QString& splitValue, bool* failed = nullptr);

// A path read from data: no expression rule, only the graph-relative one of expandFilePath.
QString expandDataPath(const GlobalParameters* gp, const QString& text);

// False for a split value that could lead an output path out of its folder: one that holds
// "/", "\" or a zero character, or is "..". Writers refuse such values.
bool splitValueIsSafe(const QString& splitValue);

// Where a split number or value goes into an output name: at its last "." when that lies in
// the last path element, else at its end.
int splitInsertionPoint(const QString& name);

// What an expression gives when no script engine can be made: the refusal as an error text
// (as after an exception). The run state of gp (may be null) becomes Error.
QString refusedExpression(GlobalParameters* gp);

// Evaluates the text after the leading ">" of expression in an engine already prepared, by the
// rules of evaluateExpression. *failed (may be null) tells whether an exception was left.
QString evaluateInEngine(QScriptEngine* engine, const QString& expression, bool* failed = nullptr);

// The absolute folder of a graph file path.
QString graphFolder(const QString& graphFile);

// True for ":/" and ":\" texts.
bool isGraphRelative(const QString& text);
