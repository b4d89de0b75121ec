/*
 * Keeps the process's arguments and the password from the environment in two function-local
 * statics, and turns the arguments into a ConsoleOptions. The start-up calls fill the statics
 * first; later readers get references to them. Parsing works on the recorded copy, so the
 * overwriting of argv does not reach it. A search for the "-t" options comes first, then one walk
 * in line order that classifies each argument and folds its value into the result, where repeated
 * options follow different rules. The trace path is computed separately from the values found.
 */
#include "batch/ConsoleCommandLine.h"

#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <cstring>

#include "foundation/TextNumbers.h"

namespace {

QStringList& processArguments() {
  static QStringList args;
  return args;
}

QString& passwordFromEnvironment() {
  static QString password;
  return password;
}

// The range check comes after a 64-bit read, so "3000000000" is refused rather than cut to a wrong
// int. A failure gives -1 with *ok false; as -1 can also be read from the text, *ok decides.
int leadingInt(const QString& text, bool* ok) {
  const int64_t v = parseInt(reinterpret_cast<const char16_t*>(text.utf16()), ok);
  if (*ok && (v < INT32_MIN || v > INT32_MAX)) *ok = false;
  return *ok ? static_cast<int>(v) : -1;
}

}  // namespace

void setProcessArguments(int argc, char** argv) {
  QStringList& args = processArguments();
  args.clear();
  for (int k = 0; k < argc && k <= kMaxConsoleArguments; ++k) {
    if (argv[k] == nullptr) break;
    args << QString::fromLocal8Bit(argv[k]);
  }
  // The password and the values of hidden variables must not stay readable in the process list.
  for (int k = 2; k < argc; ++k) {
    // Runs up to argc, not to the recording limit, so a password among the ignored arguments is
    // hidden too. Argument 1 is the graph path and stays as it is.
    char* a = argv[k];
    if (a == nullptr) break;
    if (a[0] != '-') continue;
    char* secret = nullptr;
    if (a[1] == 'P' || a[1] == 'p') {
      secret = a + 2;
    } else if ((a[1] == 'D' || a[1] == 'd') && a[2] == '*') {
      // "-D*key=abc" becomes "-D*key=***"; without an "=" nothing is overwritten.
      secret = std::strchr(a + 3, '=');
      if (secret != nullptr) ++secret;
    }
    if (secret != nullptr)
      for (char* p = secret; *p != '\0'; ++p) *p = '*';
  }
}

void takeEnvironmentPassword() {
  const char* value = std::getenv("TARVELIN_PASSWORD");
  passwordFromEnvironment() = value == nullptr ? QString() : QString::fromLocal8Bit(value);
  // Null means the variable was not set, so one that is set but empty has to end up empty and not
  // null.
  if (value != nullptr && passwordFromEnvironment().isNull()) passwordFromEnvironment() = QStringLiteral("");
  // Must follow the copy above: getenv returned a pointer into the environment itself.
  unsetenv("TARVELIN_PASSWORD");
}

const QString& environmentPassword() { return passwordFromEnvironment(); }

const QStringList& splitCommandLine(int* count) {
  const QStringList& args = processArguments();
  if (count != nullptr) *count = args.size();
  return args;
}

// On false *kind is left unset, though *value may already have been written. "-te", "-ta" and
// "-tf" end in the default case.
bool classifyConsoleOption(const QString& arg, ConsoleOption::Kind* kind, QString* value) {
  if (arg.size() < 2 || arg[0] != QLatin1Char('-')) return false;
  const QChar c = arg[1];
  *value = arg.mid(2);
  switch (c.unicode()) {
    case 'C': case 'c': *kind = ConsoleOption::ResetGlobals; return true;
    case 'D': case 'd': *kind = ConsoleOption::Define; return true;
    case 'L': case 'l': *kind = ConsoleOption::Login; return true;
    case 'P': case 'p': *kind = ConsoleOption::Password; return true;
    case 'W': case 'w': *kind = ConsoleOption::WorkingDir; return true;
    case 'M': case 'm': *kind = ConsoleOption::Meta; return true;
    case 'Q': case 'q': *kind = ConsoleOption::Quiet; return true;
    // Lower case only, unlike the other letters: "-A" is not an option.
    case 'a': *kind = ConsoleOption::StatusUrl; return true;
    case 'R': case 'r':
      // "-reuse=12" gives the value "=12"; a bare "-r" is no option.
      if (arg.size() >= 6 && arg.mid(2, 4).compare(QLatin1String("euse"), Qt::CaseInsensitive) == 0) {
        *kind = ConsoleOption::Reuse;
        *value = arg.mid(6);
        return true;
      }
      return false;
    default: return false;
  }
}

// "12,3" gives block 12 and pin 3; "12,x" still succeeds, with pin 0.
bool parseMetaTarget(const QString& value, int* id, int* pin) {
  bool ok = false;
  *id = leadingInt(value, &ok);
  *pin = 0;
  if (!ok) {
    *id = -1;
    return false;
  }
  const int comma = value.indexOf(QLatin1Char(','));
  if (comma >= 0) {
    bool pinOk = false;
    const int p = leadingInt(value.mid(comma + 1), &pinOk);
    if (pinOk) *pin = p;
  }
  return true;
}

int parseReuseId(const QString& rest) {
  if (!rest.startsWith(QLatin1Char('='))) return -1;
  bool ok = false;
  const int v = leadingInt(rest.mid(1), &ok);
  return ok ? v : -1;
}

ConsoleOptions parseConsoleOptions(const QStringList& args) {
  ConsoleOptions o;
  if (args.size() < 2) return o;
  o.graphPath = args[1];
  const int last = args.size() - 1;
  // Pass 1 from the last argument down: the first "-te" wins, the last "-ta"/"-tf" wins.
  for (int k = last; k >= 2; --k) {
    const QString& a = args[k];
    if (a.startsWith(QLatin1String("-te"))) {
      o.hasStderrPrefix = true;
      o.stderrPrefix = a.mid(3);
    }
  }
  for (int k = last; k >= 2; --k) {
    const QString& a = args[k];
    if (a.startsWith(QLatin1String("-ta")) || a.startsWith(QLatin1String("-tf"))) {
      o.traceKind = a[2].toLatin1();
      o.traceName = a.mid(3);
      break;
    }
  }
  for (int k = 2; k <= last; ++k) {
    const QString& a = args[k];
    // Added before classification, so unrecognised arguments are kept here as well.
    o.optionArguments << a;
    ConsoleOption::Kind kind;
    QString value;
    if (!classifyConsoleOption(a, &kind, &value)) continue;
    o.options.append(ConsoleOption{kind, value});
    switch (kind) {
      case ConsoleOption::Define: o.anyDefine = true; break;
      case ConsoleOption::Reuse:
        o.reuse = true;
        // The last "-reuse" decides: one without a readable identifier puts reuseId back to -1.
        o.reuseId = parseReuseId(value);
        break;
      case ConsoleOption::Meta:
      {
        int id = -1, pin = 0;
        if (parseMetaTarget(value, &id, &pin)) {
          o.metaId = id;
          o.metaPin = pin;
        } else {
          // Stays set even when another "-M" on the line is readable; metaId and metaPin keep the
          // last readable one.
          o.metaUnreadable = true;
        }
      }
        break;
      case ConsoleOption::StatusUrl:
        if (!o.hasStatusUrl) o.statusUrl = value;
        o.hasStatusUrl = true;
        break;
      default: break;
    }
  }
  return o;
}

QString traceFilePath(const QString& graphPath, char kind, const QString& name, const QDateTime& now, qint64 pid) {
  QString file = name;
  if (file.isEmpty()) {
    if (graphPath.endsWith(QLatin1String(".tarvelin"), Qt::CaseInsensitive))
      file = graphPath.left(graphPath.size() - 9) + QStringLiteral(".trace");
    else
      file = graphPath + QStringLiteral(".trace");
  }
  if (kind != 'a') return file;
  // A relative name is resolved against the current directory at the time of the call.
  const QFileInfo info(file);
  const QString folder = QFileInfo(info.absolutePath()).absoluteFilePath();
  // "/data/load.trace" in process 412 on 5 March 2024 at 07:09 gives
  // "/data/2024-03-05_07h09_p412_load.trace". The folder is joined outside the pattern and the
  // base name is filled in last, so a "%1" in either is not taken for a placeholder.
  return folder + QStringLiteral("/%1-%2-%3_%4h%5_p%6_%7.trace")
                      .arg(now.date().year(), 4, 10, QLatin1Char('0'))
                      .arg(now.date().month(), 2, 10, QLatin1Char('0'))
                      .arg(now.date().day(), 2, 10, QLatin1Char('0'))
                      .arg(now.time().hour(), 2, 10, QLatin1Char('0'))
                      .arg(now.time().minute(), 2, 10, QLatin1Char('0'))
                      .arg(pid)
                      .arg(info.completeBaseName());
}
