#pragma once
// What the starters of child programs (parallelRun, the process runner) share: the options that
// carry secrets, how an argument is shown, the code a child reports, and the one process-wide
// relay of child output to this process's stderr.

#include <QByteArray>
#include <QString>
#include <QStringList>

class ChildProcess;

namespace ChildCommand {

// "-P…" (either case): a password option.
bool isPasswordOption(const QString& a);
// "-D*…" (either case): a hidden global parameter.
bool isHiddenDefine(const QString& a);
// The options of a console job (the process runner's or parallelRun's, given as a text or an
// array) with the password taken out: "-P<word>", or "-P" alone and the word after it (the
// password may then hold anything, also a leading "-"; a "-P" alone at the end is the empty
// password). The last password option wins. The console's own command line reads a "-P"
// alone as the empty password; a job's options are written by a script, which cannot glue.
struct PasswordSplit {
  QStringList arguments;  // the other options, in their order
  QStringList shown;      // the options as a log line shows them: "-P###" where a password stood
  QString password;       // null when none was given
};
PasswordSplit takePassword(const QStringList& options);

// One argument as it is shown: in double quotes when it holds a blank or a quote.
QString shownArgument(const QString& a);
// The argument as a log line may show it: "-P###", "-D*name=###", or unchanged.
QString maskedArgument(const QString& a);
// A child that a signal ended reports 128 + the signal, as a shell would: never 0 or 1.
int returnCodeOf(const ChildProcess& child);
// Writes bytes to stderr under the process-wide relay mutex, flushed.
void relayToStderr(const QByteArray& chunk);

}  // namespace ChildCommand
