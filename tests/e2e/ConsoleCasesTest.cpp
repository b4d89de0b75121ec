// Runs the real TarvelinConsole on every case folder under tests/e2e/cases/ (see the README
// there): each case is a set of files and a case.txt that says how to run the console and
// what must come out. Adding a case is adding a folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <signal.h>

#include <string>
#include <vector>

#include "actions/BuiltinActions.h"
#include "engine/core/ActionFactory.h"
#include "engine/core/CommandLine.h"
#include "tests/common/TestSupport.h"

namespace {

// These three come from the build as string literals. They must be initialised before allCases()
// runs, which happens when the tests are registered at the start of main.
const QString kSourceDir = QStringLiteral(TARVELIN_SOURCE_DIR);
const QString kCasesDir = QStringLiteral(TARVELIN_SOURCE_DIR "/tests/e2e/cases");
const QString kBinDir = QStringLiteral(TARVELIN_BIN_DIR);

// One console run of a case.
struct ConsoleRun {
  // Kept with {dir}, {bin} and {src} still in place: the case is read before its work folder
  // exists, so the test fills them in just before it starts the console.
  QStringList args;
  QStringList env;
  // Compared only when kill_when is not used; a run ended by a signal just has to end with a
  // failure.
  int exitCode = 0;
  QStringList stderrLines;  // in order, each a pattern
  // Demands as many lines as patterns, on top of their order.
  bool stderrExact = false;
  QStringList stderrAbsent;  // patterns no line may match
  QString stderrRaw;
  // Tells an expected empty stderr apart from a run that does not ask for a raw comparison.
  bool hasStderrRaw = false;
  QStringList stdoutLines;
  // Set without any stdoutLines by stdout_empty, which then demands zero lines.
  bool stdoutChecked = false;
  QStringList fileLines;  // "<path> <pattern>"
  QStringList fileBytes;  // "<path> <expected file of the case folder>"
  QStringList exists;     // patterns of file names in the work folder
  QStringList absent;
  QString killWhen;       // a file whose appearance triggers the signal
  // Sent only when killWhen names a file.
  int killSignal = SIGTERM;
  QString deadPidIn;      // a file holding a process id that must be gone after the run
  QStringList cmdlineAbsent;  // texts the console's own command line must not show while it runs
  std::vector<QStringList> setup;  // commands run in the work folder before the console
  QStringList cmdlineShows;   // texts it must show
  QStringList limits;         // prlimit options: the console runs under these limits
  QStringList deadGroupIn;    // files holding a process group that must be empty after the run
  QStringList alivePidIn;     // files holding a process that must still run after the run
  QString straceFile;         // the console runs under strace, which writes these calls here
  QString straceCalls;
  QStringList fileCounts;     // "<path> <count> <pattern>"
};

// The parameter of one test. Cases are read during registration, where no test can fail yet, so a
// reading problem travels in error and the test reports it.
struct Case {
  std::string name;
  QString dir;
  std::vector<ConsoleRun> runs;
  QString error;  // a case.txt that cannot be read
  QStringList needs;  // action types the case needs; skipped while the registry lacks one
  QStringList copies;  // folders of the source tree copied into the work folder first
};

// Turns \n, \r and \t into their control characters; a backslash before another character yields
// that character. So two backslashes and an n give one backslash and an n, not a line break. A
// single backslash at the very end is kept.
QString unescape(const QString& s) {
  QString out;
  for (int i = 0; i < s.size(); ++i) {
    if (s[i] == QLatin1Char('\\') && i + 1 < s.size()) {
      const QChar c = s[++i];
      out += c == QLatin1Char('n') ? QChar('\n') : c == QLatin1Char('r') ? QChar('\r') : c == QLatin1Char('t') ? QChar('\t') : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Takes the name without "SIG". A name other than KILL, INT or HUP gives SIGTERM, which is also
// the default of a run.
int signalNumber(const QString& name) {
  if (name == QLatin1String("KILL")) return SIGKILL;
  if (name == QLatin1String("INT")) return SIGINT;
  if (name == QLatin1String("HUP")) return SIGHUP;
  return SIGTERM;
}

// Reads case.txt line by line. Each [run] opens a new ConsoleRun, and the keys after it fill that
// last one, so their order decides which run they belong to. The first problem stops the reading
// and leaves its text in error.
Case readCase(const QString& dir) {
  Case c;
  c.name = QFileInfo(dir).fileName().toStdString();
  c.dir = dir;
  QFile f(dir + QStringLiteral("/case.txt"));
  if (!f.open(QIODevice::ReadOnly)) {
    c.error = QStringLiteral("no case.txt");
    return c;
  }
  const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
  for (QString line : lines) {
    // Accepts files with CRLF line ends; the '\r' would otherwise become part of a pattern.
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    // A comment needs its '#' in the first column.
    if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    // Belongs to the whole case, so it is accepted before or between runs.
    if (line.startsWith(QLatin1String("needs:"))) {
      c.needs << line.mid(6).split(QLatin1Char(' '), Qt::SkipEmptyParts);
      continue;
    }
    // Taken only before the first [run]. Further down, the line reaches the key list below and
    // ends as an unknown key.
    if (line.startsWith(QLatin1String("copy:")) && c.runs.empty()) {
      c.copies << line.mid(5).trimmed();
      continue;
    }
    if (line.trimmed() == QLatin1String("[run]")) {
      c.runs.emplace_back();
      continue;
    }
    // Only the first colon separates, so "stderr: a: b" gives the key stderr and the value "a: b".
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0 || c.runs.empty()) {
      c.error = QStringLiteral("unreadable line: ") + line;
      return c;
    }
    const QString key = line.left(colon).trimmed();
    QString value = line.mid(colon + 1);
    // Drops one blank after the colon and no more; further leading blanks belong to the pattern.
    if (value.startsWith(QLatin1Char(' '))) value = value.mid(1);
    ConsoleRun& r = c.runs.back();
    if (key == QLatin1String("args")) r.args = commandLineToSL(value);
    else if (key == QLatin1String("env")) r.env << value;
    else if (key == QLatin1String("exit")) r.exitCode = value.trimmed().toInt();
    else if (key == QLatin1String("stderr")) r.stderrLines << value;
    else if (key == QLatin1String("stderr_absent")) r.stderrAbsent << value;
    else if (key == QLatin1String("stderr_exact")) {
      // Shares its list with stderr, so one stderr_exact line makes the count strict for all
      // stderr lines of the run.
      r.stderrLines << value;
      r.stderrExact = true;
    } else if (key == QLatin1String("stderr_raw")) {
      r.stderrRaw = unescape(value);
      r.hasStderrRaw = true;
    } else if (key == QLatin1String("stdout")) {
      r.stdoutLines << value;
      r.stdoutChecked = true;
    } else if (key == QLatin1String("stdout_empty")) r.stdoutChecked = true;
    else if (key == QLatin1String("file")) r.fileLines << value;
    else if (key == QLatin1String("file_bytes")) r.fileBytes << value.trimmed();
    else if (key == QLatin1String("exists")) r.exists << value.trimmed();
    else if (key == QLatin1String("absent")) r.absent << value.trimmed();
    else if (key == QLatin1String("kill_when")) r.killWhen = value.trimmed();
    else if (key == QLatin1String("kill_signal")) r.killSignal = signalNumber(value.trimmed());
    else if (key == QLatin1String("dead_pid_in")) r.deadPidIn = value.trimmed();
    else if (key == QLatin1String("cmdline_absent")) r.cmdlineAbsent << value.trimmed();
    else if (key == QLatin1String("setup")) r.setup.push_back(commandLineToSL(value));
    else if (key == QLatin1String("cmdline_shows")) r.cmdlineShows << value.trimmed();
    else if (key == QLatin1String("limits")) r.limits << commandLineToSL(value);
    else if (key == QLatin1String("dead_group_in")) r.deadGroupIn << value.trimmed();
    else if (key == QLatin1String("alive_pid_in")) r.alivePidIn << value.trimmed();
    else if (key == QLatin1String("strace")) {
      // Blanks separate the two parts, so neither can contain one: "t.txt openat,connect" gives
      // the file t.txt and the calls "openat,connect".
      const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (parts.size() != 2) {
        c.error = QStringLiteral("strace: needs <file> <calls>");
        return c;
      }
      r.straceFile = parts[0];
      r.straceCalls = parts[1];
    } else if (key == QLatin1String("file_count")) r.fileCounts << value;
    else {
      // A misspelt key fails the case; were it ignored, its check would silently not take place.
      c.error = QStringLiteral("unknown key: ") + key;
      return c;
    }
  }
  // Without this a case with no run would pass without having started the console.
  if (c.runs.empty()) c.error = QStringLiteral("no [run]");
  return c;
}

// Sorted by name, so the tests keep the same order on each machine. A folder that cannot be read
// still yields a Case, with its error set.
std::vector<Case> allCases() {
  std::vector<Case> cases;
  QDir dir(kCasesDir);
  for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
    cases.push_back(readCase(dir.filePath(name)));
  return cases;
}

// "*" matches any run of characters; everything else is literal.
bool matches(const QString& pattern, const QString& text) {
  // The literal pieces are escaped and joined with ".*", and \A and \z tie the result to the whole
  // text. "*x" splits into "" and "x" and becomes \A(?:.*x)\z, which accepts "abx" but not "xa".
  QStringList parts;
  for (const QString& part : pattern.split(QLatin1Char('*'))) parts << QRegularExpression::escape(part);
  return QRegularExpression(QStringLiteral("\\A(?:") + parts.join(QStringLiteral(".*")) + QStringLiteral(")\\z"),
                            QRegularExpression::DotMatchesEverythingOption)
      .match(text)
      .hasMatch();
}

// Splits at each '\r' and '\n' and drops empty pieces: "a\r\n\nb" gives a and b. Blank lines
// therefore count neither in the line totals nor in the order checks.
QStringList splitLines(const QString& text) {
  QStringList out;
  for (const QString& l : text.split(QRegularExpression(QStringLiteral("[\r\n]")))) {
    if (!l.isEmpty()) out << l;
  }
  return out;
}

// The patterns appear in this order among the lines (other lines may come between them).
QString missingInOrder(const QStringList& patterns, const QStringList& lines) {
  // Index of the next line not yet used up. Taking the earliest match for each pattern leaves the
  // most lines for the patterns after it.
  int at = 0;
  for (const QString& p : patterns) {
    while (at < lines.size() && !matches(p, lines[at])) ++at;
    // Patterns b, a1 against the lines a1, x, b: b matches at 2, so a1 starts at 3, past the end,
    // and is returned as missing.
    if (at == lines.size()) return p;
    // A line serves one pattern only, so the same pattern given twice needs two matching lines.
    ++at;
  }
  // A null string means that all were found; callers test it with isNull().
  return QString();
}

// Works on its own copy of s, so the case's texts keep their placeholders for the next use. Other
// texts in braces stay as they are.
QString substitute(QString s, const QString& work) {
  s.replace(QStringLiteral("{dir}"), work);
  s.replace(QStringLiteral("{bin}"), kBinDir);
  s.replace(QStringLiteral("{src}"), kSourceDir);
  return s;
}

// Recreates the files of from below to, hidden ones and subfolders included. Folders without files
// are not created, since only files are visited.
void copyCaseFiles(const QString& from, const QString& to) {
  QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString src = it.next();
    const QString rel = QDir(from).relativeFilePath(src);
    // Compares the path relative to from, so only the case.txt at the top is left out; one in a
    // subfolder is copied.
    if (rel == QLatin1String("case.txt")) continue;
    QDir().mkpath(QFileInfo(to + QLatin1Char('/') + rel).absolutePath());
    // QFile::copy does not overwrite: where two sources share a relative path, the one copied
    // first stays.
    QFile::copy(src, to + QLatin1Char('/') + rel);
  }
}

// The pattern is held against the path relative to work, and "*" also spans '/': "out*" finds both
// out.txt and out/a/b.txt.
QStringList filesMatching(const QString& work, const QString& pattern) {
  QStringList found;
  QDirIterator it(work, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString rel = QDir(work).relativeFilePath(it.next());
    if (matches(pattern, rel)) found << rel;
  }
  return found;
}

// The first action type of needs that the console's registry does not know; empty when none.
QString missingActionType(const QStringList& needs) {
  // The static makes the registration happen once per process, however many cases ask. It fills
  // the registry of this test program, which stands in for the console's.
  static const bool registered = [] {
    declareBuiltinActions();
    ActionFactory::instance().init();
    return true;
  }();
  (void)registered;
  for (const QString& type : needs)
    if (!ActionFactory::instance().hasType(type)) return type;
  return QString();
}

// strace can trace a child here: installed, and ptrace allowed (a container may forbid it).
bool straceWorks() {
  // Tried once and remembered. A strace that is not installed makes run answer -1, which counts as
  // not working just like a refused trace.
  static const bool works =
      testsupport::run({QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"),
                        QStringLiteral("/dev/null"), QStringLiteral("--"), QStringLiteral("true")}) == 0;
  return works;
}

class ConsoleCase : public testing::TestWithParam<Case> {};

// Performs the runs of a case one after another in a single work folder, so a later run sees the
// files an earlier one left. A failed ASSERT ends the whole case, while a failed EXPECT lets the
// remaining checks go on.
TEST_P(ConsoleCase, Runs) {
  const Case& c = GetParam();
  ASSERT_TRUE(c.error.isEmpty()) << c.name << ": " << c.error.toStdString();
  const QString missingType = missingActionType(c.needs);
  // Skips before a work folder is made or a process started.
  if (!missingType.isEmpty()) GTEST_SKIP() << "needs the action type " << missingType.toStdString();
  // One run that needs strace skips the whole case, because later runs may build on the files of
  // that run.
  for (const ConsoleRun& r : c.runs)
    if (!r.straceFile.isEmpty() && !straceWorks()) GTEST_SKIP() << "strace cannot trace a process here";
  const QString console = kBinDir + QStringLiteral("/TarvelinConsole");
  ASSERT_TRUE(QFileInfo::exists(console));
  const QString work = testsupport::makeTempDir(QString::fromStdString(c.name));
  // A copied folder is run whole: each of its graphs is the graph of some run of the case.
  for (const QString& folder : c.copies) {
    const QString from = kSourceDir + QLatin1Char('/') + folder;
    ASSERT_TRUE(QFileInfo(from).isDir()) << "no folder " << from.toStdString();
    // Looks only at the top level of the folder. A graph counts as run when it is literally the
    // first argument of some run, before any placeholder is filled in.
    for (const QString& graph : QDir(from).entryList({QStringLiteral("*.tarvelin")}, QDir::Files, QDir::Name)) {
      bool run = false;
      for (const ConsoleRun& r : c.runs) run = run || (!r.args.isEmpty() && r.args[0] == graph);
      EXPECT_TRUE(run) << folder.toStdString() << "/" << graph.toStdString() << " is run by no [run] of the case";
    }
    copyCaseFiles(from, work);
  }
  // Comes after the copied folders, so a file from one of those stays when the case has one at the
  // same path.
  copyCaseFiles(c.dir, work);
  int index = 0;
  for (const ConsoleRun& r : c.runs) {
    ++index;
    SCOPED_TRACE(c.name + " run " + std::to_string(index));
    // Setup commands get the environment of the test program, not the env lines of the run, and
    // each must exit with 0.
    for (const QStringList& command : r.setup) {
      QStringList argv;
      for (const QString& a : command) argv << substitute(a, work);
      QByteArray out, err;
      ASSERT_EQ(testsupport::run(argv, &out, &err, work), 0)
          << argv.join(QLatin1Char(' ')).toStdString() << "\n" << err.toStdString();
    }
    QProcess p;
    p.setWorkingDirectory(work);
    // Starts from the environment of the test program, which main has already pointed at a private
    // home and settings folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A password set in the caller's shell must not reach the console. A case that wants one gives
    // it by an env line, applied after this.
    env.remove(QStringLiteral("TARVELIN_PASSWORD"));
    for (const QString& e : r.env) {
      const QString v = substitute(e, work);
      // Splits at the first '=', so "A=b=c" sets A to "b=c".
      const int eq = v.indexOf(QLatin1Char('='));
      env.insert(v.left(eq), v.mid(eq + 1));
    }
    p.setProcessEnvironment(env);
    QStringList args;
    for (const QString& a : r.args) args << substitute(a, work);
    // The command is built from the inside out: the console, then strace before it, then prlimit
    // before both. With all of them it reads prlimit <limits> -- strace <options> --
    // TarvelinConsole <args>, so strace runs under the limits too.
    QStringList command{console};
    // strace passes the console's exit code on; -y names the file of each descriptor.
    if (!r.straceFile.isEmpty())
      command = QStringList{QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-y"),
                            QStringLiteral("-e"), QStringLiteral("trace=") + r.straceCalls, QStringLiteral("-o"),
                            work + QLatin1Char('/') + r.straceFile, QStringLiteral("--")} + command;
    // prlimit sets the limits and then becomes the program: the same process.
    if (!r.limits.isEmpty()) command = QStringList{QStringLiteral("prlimit")} + r.limits + QStringList{QStringLiteral("--")} + command;
    // QProcess takes the program apart from its arguments; what is left of command goes in front
    // of the console's own arguments.
    const QString program = command.takeFirst();
    p.start(program, command + args);
    ASSERT_TRUE(p.waitForStarted(10000));
    if (!r.killWhen.isEmpty()) {
      // The wait for this file ends when it appears, when 30 seconds have passed or when the
      // process has ended. The assertion after it tells the first outcome from the others.
      const QString trigger = work + QLatin1Char('/') + r.killWhen;
      QElapsedTimer t;
      t.start();
      while (!QFileInfo::exists(trigger) && t.elapsed() < 30000 && p.state() == QProcess::Running) QThread::msleep(20);
      ASSERT_TRUE(QFileInfo::exists(trigger)) << "never appeared: " << r.killWhen.toStdString();
      // What the process list shows of the running console.
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(p.processId()));
      ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
      // The kernel separates the arguments with NUL bytes; as blanks they can be searched and
      // printed as one line.
      const QString shownLine = QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' '));
      // Shows that a real command line was read. An empty one would contain none of the forbidden
      // texts and pass those checks for nothing.
      if (!args.isEmpty()) EXPECT_TRUE(shownLine.contains(args.first())) << shownLine.toStdString();
      for (const QString& a : r.cmdlineAbsent)
        EXPECT_FALSE(shownLine.contains(a)) << "the process list shows " << a.toStdString();
      for (const QString& a : r.cmdlineShows)
        EXPECT_TRUE(shownLine.contains(a)) << "the process list lacks " << a.toStdString() << ": " << shownLine.toStdString();
      ::kill(pid_t(p.processId()), r.killSignal);
    }
    // Output is read only after the end, so err and out hold all that the run wrote.
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // Attached to the checks below, so that a failure shows both streams.
    const std::string shown = "stderr:\n" + err.toStdString() + "\nstdout:\n" + out.toStdString();
    if (r.killWhen.isEmpty()) {
      EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << shown;
      EXPECT_EQ(p.exitCode(), r.exitCode) << shown;
    } else {
      // Ended by the signal, whether the signal or the handler's exit code says so.
      EXPECT_TRUE(p.exitStatus() == QProcess::CrashExit || p.exitCode() != 0) << shown;
    }
    const QStringList errLines = splitLines(err);
    QStringList expectedErr;
    for (const QString& l : r.stderrLines) expectedErr << substitute(l, work);
    // missingInOrder alone accepts extra lines. With equal counts and each pattern using up one
    // line, no line is left over.
    if (r.stderrExact) {
      EXPECT_EQ(errLines.size(), expectedErr.size()) << shown;
    }
    const QString missing = missingInOrder(expectedErr, errLines);
    EXPECT_TRUE(missing.isNull()) << "stderr lacks: " << missing.toStdString() << "\n" << shown;
    // A text that must not be written is looked for in what the console wrote, not in the
    // random names of the folders it was given: those stand as {dir} and {bin} here.
    for (const QString& a : r.stderrAbsent) {
      for (const QString& l : errLines) {
        // Only the line is changed back; the pattern is used as written, so it may itself contain
        // {dir} or {bin}.
        const QString written = QString(l).replace(work, QStringLiteral("{dir}")).replace(kBinDir, QStringLiteral("{bin}"));
        EXPECT_FALSE(matches(a, written)) << "unexpected on stderr: " << l.toStdString();
      }
    }
    if (r.hasStderrRaw) {
      // Compares the whole text, including the blank lines and '\r' that splitLines drops.
      EXPECT_EQ(err, substitute(r.stderrRaw, work)) << shown;
    }
    if (r.stdoutChecked) {
      QStringList expectedOut;
      for (const QString& l : r.stdoutLines) expectedOut << substitute(l, work);
      const QStringList outLines = splitLines(out);
      // For stdout the count is strict in each run that checks it; there is no loose form as for
      // stderr.
      EXPECT_EQ(outLines.size(), expectedOut.size()) << shown;
      EXPECT_TRUE(missingInOrder(expectedOut, outLines).isNull()) << shown;
    }
    for (const QString& spec : r.fileLines) {
      const int blank = spec.indexOf(QLatin1Char(' '));
      const QString path = substitute(spec.left(blank), work);
      const QString pattern = substitute(spec.mid(blank + 1), work);
      const QStringList candidates = filesMatching(work, path);
      // The path may hold wildcards, but it has to match exactly one file, or it would be unclear
      // which one is meant.
      ASSERT_EQ(candidates.size(), 1) << "file " << path.toStdString() << " found " << candidates.size() << " times";
      QFile f(work + QLatin1Char('/') + candidates[0]);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      QString text = QString::fromUtf8(f.readAll());
      // A byte order mark left in front would keep a pattern from matching the first line.
      if (text.startsWith(QChar(0xFEFF))) text = text.mid(1);
      EXPECT_TRUE(missingInOrder(QStringList{pattern}, splitLines(text)).isNull())
          << candidates[0].toStdString() << " lacks " << pattern.toStdString() << "\n" << text.toStdString();
    }
    for (const QString& spec : r.fileCounts) {
      // Empty parts are kept, so joining the rest again restores repeated blanks in the pattern.
      // "log.txt 2 done *" gives the path log.txt, the count 2 and the pattern "done *".
      const QStringList parts = spec.split(QLatin1Char(' '));
      ASSERT_GE(parts.size(), 3) << "file_count: needs <path> <count> <pattern>";
      const QString path = substitute(parts[0], work);
      const int expected = parts[1].toInt();
      const QString pattern = substitute(parts.mid(2).join(QLatin1Char(' ')), work);
      // Unlike file, the path here is taken literally. The file must exist even when the expected
      // count is 0.
      QFile f(work + QLatin1Char('/') + path);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "no file " << path.toStdString();
      const QString text = QString::fromUtf8(f.readAll());
      int found = 0;
      for (const QString& l : splitLines(text)) found += matches(pattern, l) ? 1 : 0;
      EXPECT_EQ(found, expected) << path.toStdString() << ": lines matching " << pattern.toStdString() << "\n"
                                 << text.toStdString();
    }
    for (const QString& spec : r.fileBytes) {
      const int blank = spec.indexOf(QLatin1Char(' '));
      QFile out(work + QLatin1Char('/') + substitute(spec.left(blank), work));
      // The expected bytes come from the case folder and not from its copy in work, which the
      // console could have changed.
      QFile expected(c.dir + QLatin1Char('/') + spec.mid(blank + 1).trimmed());
      ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << "no file " << out.fileName().toStdString();
      ASSERT_TRUE(expected.open(QIODevice::ReadOnly)) << "no file " << expected.fileName().toStdString();
      // Hex keeps a failure readable when the files hold binary data or differ only in line ends.
      EXPECT_EQ(out.readAll().toHex(' ').toStdString(), expected.readAll().toHex(' ').toStdString())
          << out.fileName().toStdString();
    }
    for (const QString& e : r.exists)
      EXPECT_FALSE(filesMatching(work, substitute(e, work)).isEmpty()) << "no file " << e.toStdString();
    for (const QString& a : r.absent)
      EXPECT_TRUE(filesMatching(work, substitute(a, work)).isEmpty()) << "file present: " << a.toStdString();
    // The process a file names: its id, 0 when the file holds none.
    const auto pidIn = [&work](const QString& file) -> qint64 {
      QFile f(work + QLatin1Char('/') + file);
      return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    };
    for (const QString& file : r.deadGroupIn) {
      const qint64 group = pidIn(file);
      // Also protects the kill below: to kill(), -1 means every process it may signal, and 0 means
      // the test's own group.
      ASSERT_GT(group, 1) << "no process group in " << file.toStdString();
      EXPECT_TRUE(testsupport::waitGroupGone(group, 30))
          << testsupport::liveGroupMembers(group).size() << " process(es) of group " << group << " outlived the console";
      // Clears away what outlived the console, so that a failed case leaves no processes behind.
      if (!testsupport::liveGroupMembers(group).empty()) ::kill(-pid_t(group), SIGKILL);
    }
    for (const QString& file : r.alivePidIn) {
      const qint64 pid = pidIn(file);
      ASSERT_GT(pid, 1) << "no process in " << file.toStdString();
      // Checked without waiting, as the process has to be running still after the console has
      // ended.
      EXPECT_FALSE(testsupport::processGone(pid)) << "process " << pid << " of " << file.toStdString()
                                                  << " ended with the console";
    }
    // These processes were meant to survive the console, so the test has to end them itself once
    // all of them are checked.
    for (const QString& file : r.alivePidIn)
      if (!testsupport::processGone(pidIn(file))) ::kill(pid_t(pidIn(file)), SIGKILL);
    if (!r.deadPidIn.isEmpty()) {
      QFile f(work + QLatin1Char('/') + r.deadPidIn);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      const qint64 pid = f.readAll().trimmed().toLongLong();
      ASSERT_GT(pid, 0);
      // Allows 10 seconds, since a child may end a little after the console. A zombie counts as
      // gone.
      EXPECT_TRUE(testsupport::waitGone(pid, 10)) << "child " << pid << " outlived the console";
      if (!testsupport::processGone(pid)) ::kill(pid_t(pid), SIGKILL);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleCase, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and '_', so "copy-file.2"
                           // becomes copy_file_2. Folder names have to differ after this change as
                           // well, because googletest wants unique names.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Checks matches itself: brackets and parentheses are literal, "*" may stand at either end or
// inside, and the text must match up to its last character.
TEST(ConsoleCasePatterns, Wildcards) {
  EXPECT_TRUE(matches(QStringLiteral("Running... (*)"), QStringLiteral("Running... (27/12/26 16:26:46)")));
  EXPECT_TRUE(matches(QStringLiteral("*x"), QStringLiteral("abx")));
  EXPECT_FALSE(matches(QStringLiteral("a*b"), QStringLiteral("a b c")));
  EXPECT_TRUE(matches(QStringLiteral("[1,2] (x)"), QStringLiteral("[1,2] (x)")));
}

}  // namespace
