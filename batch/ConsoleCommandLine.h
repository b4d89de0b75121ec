#pragma once
// The console's command line: the arguments the process was started with and the reading of
// the console's options.
//
// The console takes its arguments as the system delivered them (already split): at most 253
// arguments follow the program name; later ones are ignored.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

// The largest number of arguments after the program name.
constexpr int kMaxConsoleArguments = 253;

// Records the process's arguments (program name first, at most 253 arguments after it) and
// overwrites, in argv itself, the characters after every "-P"/"-p" prefix and the value after
// the "=" of every "-D*"/"-d*" argument, so that neither the password nor a hidden variable
// shows in the process list. Called once, at start-up, before any thread
// reads the line.
void setProcessArguments(int argc, char** argv);

// Takes TARVELIN_PASSWORD out of the process environment, so that neither a script nor a
// child program finds it there, and keeps its value for the console's options. Called once,
// at start-up, before any thread starts; whether "-P" is given or not.
void takeEnvironmentPassword();
// The value taken; null when the variable was not set.
const QString& environmentPassword();

// The recorded arguments, program name first; *count (when given) receives their number.
const QStringList& splitCommandLine(int* count);

// One option of pass 2, in line order.
struct ConsoleOption {
  enum Kind { ResetGlobals, Define, Login, Password, WorkingDir, Meta, Quiet, Reuse, StatusUrl };
  Kind kind;
  QString value;  // the text after the option letters ("-reuse": after "-reuse")
};

// What the console reads from its arguments before and while loading the graph.
struct ConsoleOptions {
  QString graphPath;           // argument 1
  bool hasStderrPrefix = false;  // some "-te" was given
  QString stderrPrefix;          // the first "-te" on the line
  char traceKind = 0;            // 0 none, 'a' dated name, 'f' the name itself (last on the line)
  QString traceName;             // the text after "-ta"/"-tf"
  QVector<ConsoleOption> options;  // pass 2, line order, "-te"/"-ta"/"-tf" left out
  QStringList optionArguments;     // arguments 2 .. last, as given (for "-D")
  bool anyDefine = false;
  bool reuse = false;
  int reuseId = -1;
  int metaId = -1;
  int metaPin = 0;
  bool metaUnreadable = false;  // a "-M" without a leading integer
  bool hasStatusUrl = false;
  QString statusUrl;            // the first "-a"
};

// Reads args (program name first, graph path second). With fewer than two entries only the
// defaults come back.
ConsoleOptions parseConsoleOptions(const QStringList& args);

// The kind of one option argument, false when the argument is not an option of pass 2.
bool classifyConsoleOption(const QString& arg, ConsoleOption::Kind* kind, QString* value);

// "-M" value: *id the leading integer, *pin the integer after the first comma (0 when there is
// none or it does not read). False when there is no leading integer.
bool parseMetaTarget(const QString& value, int* id, int* pin);

// "-reuse" rest (after "-reuse"): the identifier after a leading "=", else -1.
int parseReuseId(const QString& rest);

// The trace file's path for the graph path, the kind ('a' or 'f') and the name given after
// the option, at time now in process pid.
QString traceFilePath(const QString& graphPath, char kind, const QString& name, const QDateTime& now, qint64 pid);
