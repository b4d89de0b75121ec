// Console jobs of the process runner in a real console whose children are a stand-in: a folder
// of its own holds a copy of the console (the host), a link to libtarvelin.so and a python
// "TarvelinConsole" that records its arguments and TARVELIN_PASSWORD. The host finds the
// stand-in where it looks for the console: beside the library.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

#include "tests/common/TestSupport.h"

namespace {

// Appends one JSON record per start to a file beside the script itself, so the job's working
// folder doesn't matter. The exclusive lock keeps records whole should two children write at once,
// and closing the file releases it. An unset variable is written as JSON null, which the test
// below tells apart from an empty password.
const char kStub[] =
    "#!/usr/bin/env python3\n"
    "import fcntl, json, os, sys\n"
    "here = os.path.dirname(os.path.abspath(__file__))\n"
    "with open(os.path.join(here, 'starts.jsonl'), 'a') as f:\n"
    "    fcntl.flock(f, fcntl.LOCK_EX)\n"
    "    f.write(json.dumps({'argv': sys.argv[1:], 'password': os.environ.get('TARVELIN_PASSWORD')}) + '\\n')\n"
    "sys.exit(0)\n";

QStringList argvOf(const QJsonObject& record) {
  QStringList a;
  for (const QJsonValue& v : record.value(QStringLiteral("argv")).toArray()) a << v.toString();
  return a;
}

TEST(ProcessRunnerConsole, OptionsBecomeArgumentsAndThePasswordGoesThroughTheEnvironment) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("runnerstub"));
  const QString bin = QStringLiteral(TARVELIN_BIN_DIR);
  const QString stub = dir + QStringLiteral("/TarvelinConsole");
  // The console is copied under another name because the stub takes the name TarvelinConsole in
  // this folder.
  ASSERT_TRUE(QFile::copy(bin + QStringLiteral("/TarvelinConsole"), dir + QStringLiteral("/host")));
  ASSERT_TRUE(QFile::link(bin + QStringLiteral("/libtarvelin.so"), dir + QStringLiteral("/libtarvelin.so")));
  ASSERT_TRUE(testsupport::writeFile(stub, QByteArray(kStub)));
  // A script with a "#!" line can be started as a program only when its execute bit is set.
  ASSERT_TRUE(QFile::setPermissions(stub, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  // Covers the forms options can take: one string with quotes, an array, no options at all, and
  // "-P" parted from its password in both a string and an array. The records are checked by index,
  // so this relies on run(1) starting the two queued jobs in the order they were added.
  const QString script = QStringLiteral(
      "function init(){return 0;} function run(){var p=new ProcessRunner(0,0); p.setVerbose(1);"
      "p.addTarvelinJob('a b\".tarvelin', '-Dx=1 -Psecret \"-Dy=a b\"'); p.addTarvelinJob('c.tarvelin', ['-pother']);"
      "print('run ' + p.run(1)); print('ra ' + p.runTarvelin('d.tarvelin'));"
      "print('ra ' + p.runTarvelin('e.tarvelin', '-P SCRIPTPW -Dz=2'));"
      "print('ra ' + p.runTarvelin('f.tarvelin', ['-P', 'ARRPW'])); return 1;}");
  // The script goes in as element text, so it is escaped to keep the XML well formed whatever
  // quotes or angle brackets it holds.
  const QString graph = QStringLiteral(
                            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<ACTIONS>\n"
                            "<inlineTable idx='1'><ColumnNames><c>a</c></ColumnNames><Rows><r><c>1</c></r></Rows></inlineTable>\n"
                            "<Generic idx='2' id='runner' nPinIn='1' nPinOut='1'><Script>%1</Script></Generic>\n"
                            "<RunToFinishLine idx='3'/>\n</ACTIONS>\n<CONNECTORS>\n"
                            "<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>\n"
                            "<c idxSrc='2' idxDest='3' idxPinOut='0' idxPinIn='0'/>\n</CONNECTORS>\n</TARVELIN>\n")
                            .arg(script.toHtmlEscaped());
  ASSERT_TRUE(testsupport::writeFile(dir + QStringLiteral("/main.tarvelin"), graph.toUtf8()));
  QByteArray out, err;
  // The host's own password must reach no job through the environment.
  qputenv("TARVELIN_PASSWORD", "S3CR3T");
  const int code = testsupport::run(
      {dir + QStringLiteral("/host"), QStringLiteral("main.tarvelin"), QStringLiteral("-tftrace.txt")}, &out, &err, dir);
  // The variable was set in the test process so that the host inherits it; it is removed at once
  // so that later tests don't inherit it too.
  qunsetenv("TARVELIN_PASSWORD");
  const QString log = QString::fromUtf8(err);
  ASSERT_EQ(code, 0) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("run 0"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("ra 0"))) << log.toStdString();
  const QString trace = QString::fromUtf8(testsupport::readFile(dir + QStringLiteral("/trace.txt")));
  // Both the error stream and the trace file must be free of the passwords. The search is for
  // plain substrings, so any new message with the word "other" in it would fail here as well.
  for (const QString& text : {log, trace}) {
    for (const char* secret : {"secret", "other", "SCRIPTPW", "ARRPW", "S3CR3T"})
      EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret << "\n" << text.toStdString();
    // The start lines show where the password was.
    EXPECT_TRUE(text.contains(QStringLiteral("with argument(s): 'e.tarvelin' '-P###' '-Dz=2'"))) << text.toStdString();
    // The two array elements '-P' and 'ARRPW' are logged as one masked option.
    EXPECT_TRUE(text.contains(QStringLiteral("with argument(s): 'f.tarvelin' '-P###'"))) << text.toStdString();
  }

  std::vector<QJsonObject> starts;
  // Each record ends with a newline, so the split leaves an empty last piece, which is skipped.
  for (const QByteArray& line : testsupport::readFile(dir + QStringLiteral("/starts.jsonl")).split('\n'))
    if (!line.isEmpty()) starts.push_back(QJsonDocument::fromJson(line).object());
  // Two queued jobs and three runTarvelin calls make five starts; the assertion also guards the
  // indexes below.
  ASSERT_EQ(starts.size(), 5u);
  // The script's options come first without the password, then the runner's own. The number in
  // "-te0:" goes up by one per console job, queued or run directly, so the five starts carry 0 to
  // 4.
  EXPECT_EQ(argvOf(starts[0]), (QStringList{QStringLiteral("a b\".tarvelin"), QStringLiteral("-Dx=1"),
                                             QStringLiteral("-Dy=a b"), QStringLiteral("-s"), QStringLiteral("-te0:")}));
  EXPECT_EQ(starts[0].value(QStringLiteral("password")).toString(), QStringLiteral("secret"));
  EXPECT_EQ(argvOf(starts[1]), (QStringList{QStringLiteral("c.tarvelin"), QStringLiteral("-s"), QStringLiteral("-te1:")}));
  EXPECT_EQ(starts[1].value(QStringLiteral("password")).toString(), QStringLiteral("other"));
  EXPECT_EQ(argvOf(starts[2]), (QStringList{QStringLiteral("d.tarvelin"), QStringLiteral("-s"), QStringLiteral("-te2:")}));
  // isNull() holds only for a recorded null, not for a missing key, so this shows that the job ran
  // without the variable although the host had one.
  EXPECT_TRUE(starts[2].value(QStringLiteral("password")).isNull());
  // A "-P" alone: the next word is the password, in the environment only.
  EXPECT_EQ(argvOf(starts[3]), (QStringList{QStringLiteral("e.tarvelin"), QStringLiteral("-Dz=2"), QStringLiteral("-s"),
                                            QStringLiteral("-te3:")}));
  EXPECT_EQ(starts[3].value(QStringLiteral("password")).toString(), QStringLiteral("SCRIPTPW"));
  EXPECT_EQ(argvOf(starts[4]), (QStringList{QStringLiteral("f.tarvelin"), QStringLiteral("-s"), QStringLiteral("-te4:")}));
  EXPECT_EQ(starts[4].value(QStringLiteral("password")).toString(), QStringLiteral("ARRPW"));
}

}  // namespace
