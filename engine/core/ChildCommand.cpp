/*
 * Separates passwords from the options of a child program, masks secrets for display, and turns a
 * child's end into one return code. takePassword works on a whole option list, maskedArgument on a
 * single argument; both recognise passwords through isPasswordOption. The relay is independent of
 * these and serialises its callers.
 */
#include "engine/core/ChildCommand.h"

#include <cstdio>
#include <mutex>

#include "platform/ChildJob.h"

namespace ChildCommand {

bool isPasswordOption(const QString& a) {
  return a.size() >= 2 && a[0] == QLatin1Char('-') && (a[1] == QLatin1Char('P') || a[1] == QLatin1Char('p'));
}

bool isHiddenDefine(const QString& a) {
  return a.size() >= 3 && a[0] == QLatin1Char('-') && (a[1] == QLatin1Char('D') || a[1] == QLatin1Char('d')) &&
         a[2] == QLatin1Char('*');
}

PasswordSplit takePassword(const QStringList& options) {
  PasswordSplit split;
  for (int i = 0; i < options.size(); ++i) {
    const QString& a = options[i];
    if (!isPasswordOption(a)) {
      split.arguments << a;
      split.shown << a;
      continue;
    }
    // Glued "-Pabc" gives "abc"; a lone "-P" also consumes the next word, even one like "-x".
    if (a.size() > 2)
      split.password = a.mid(2);
    else if (i + 1 < options.size())
      split.password = options[++i];
    else
      split.password = QStringLiteral("");
    // Null is reserved for no password option, so an empty password must become non-null.
    if (split.password.isNull()) split.password = QStringLiteral("");
    split.shown << QStringLiteral("-P###");
  }
  return split;
}

QString shownArgument(const QString& a) {
  // An empty argument is quoted too, so it stays visible as a pair of quotes.
  if (!a.isEmpty() && !a.contains(QLatin1Char(' ')) && !a.contains(QLatin1Char('\t')) && !a.contains(QLatin1Char('"')))
    return a;
  QString quoted = a;
  quoted.replace(QLatin1Char('"'), QStringLiteral("\\\""));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString maskedArgument(const QString& a) {
  if (isPasswordOption(a)) return QStringLiteral("-P###");
  const int eq = a.indexOf(QLatin1Char('='));
  if (isHiddenDefine(a) && eq > 0) return a.left(eq + 1) + QStringLiteral("###");
  return a;
}

int returnCodeOf(const ChildProcess& child) {
  // The signal is tested first: signal 9 gives 137, whatever exitCode holds.
  if (child.exitSignal() > 0) return 128 + child.exitSignal();
  if (child.exitCode() >= 0) return child.exitCode();
  return 255;  // its end is unknown: not a success
}

void relayToStderr(const QByteArray& chunk) {
  static std::mutex relay;
  std::lock_guard<std::mutex> lock(relay);
  std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
  std::fflush(stderr);
}

}  // namespace ChildCommand
