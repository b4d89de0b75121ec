/*
 * Runs the parameter-file action on real files in a temporary folder and checks its two uses:
 * setting global parameters through run(), and giving name/value rows to a consumer that pulls
 * them. Folder writes the files and owns the GlobalParameters handed to the action by pointer, so
 * it has to outlive the action; param() then reads back what was set. pullTable() drives the row
 * side by linking the action to a fake consumer and pulling until no row comes. The XML tests at
 * the end check saving, reloading and defaults, and need no files at all.
 */
#include <gtest/gtest.h>

#include <QMutexLocker>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "actions/io/ActionGetParametersFromFile.h"
#include "engine/core/GlobalVariable.h"
#include "engine/model/OneRow.h"
#include "foundation/EncryptedStream.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::parseElement;

namespace {

// Writes the mark FF FE, then each UTF-16 unit with its low byte first: U+00E9 becomes E9 00. A
// character outside the basic plane comes out as its two surrogate units in order.
QByteArray utf16leWithMark(const QString& text) {
  QByteArray b("\xFF\xFE", 2);
  for (QChar c : text) {
    b.append(char(c.unicode() & 0xFF));
    b.append(char(c.unicode() >> 8));
  }
  return b;
}

// Base64 is plain ASCII, so the Latin-1 conversion loses nothing. Its "=" padding does no harm in
// a parameter line, because only the first "=" separates name from value: "k==v=" gives k the
// value "=v=".
QString enciphered(const QString& text) { return QString::fromLatin1(encryptText(text).toBase64()); }

using Files = std::map<std::string, QByteArray>;

// A graph folder holding the given files, and the graph's parameters.
struct Folder {
  // Initialised before the constructor body, which builds every path from it.
  QString dir = testsupport::makeTempDir(QStringLiteral("params"));
  GlobalParameters gp;

  Folder(const std::map<std::string, QByteArray>& files, const QStringList& commandLine = {}) {
    // The graph file is never written. Its path only places the graph in dir, so that an entry
    // ":/x.cfg" resolves to dir + "/x.cfg", the path MissingFileReactions expects in the messages.
    gp.graphFile = dir + QStringLiteral("/g.tarvelin");
    gp.graphRelativePaths = true;
    gp.runningState = GlobalParameters::Running;
    // An ASSERT macro returns from its function and so cannot be used in a constructor; a failed
    // write is reported here and the test goes on.
    for (const auto& f : files) EXPECT_TRUE(testsupport::writeFile(dir + QLatin1Char('/') + QString::fromStdString(f.first), f.second));
    // Applied before the action is built, so the -D values already exist when the files are read.
    if (!commandLine.isEmpty()) gp.updateFromCommandLine(commandLine);
  }
  // "name=value" or "name=value (hidden)" of one variable; "<none>" without it.
  std::string param(const char* name) {
    // Held until the returned std::string has been built, so no pointer to a variable is used
    // outside the lock.
    QMutexLocker lock(&GlobalParameters::variablesMutex());
    // Names are compared exactly, star included, which lets a test ask for "h" and "*h"
    // separately.
    for (const GlobalVariable* v : gp.globalVariables)
      if (v->name == QLatin1String(name))
        return (v->value.toString() + (v->hidden ? QStringLiteral(" (hidden)") : QString())).toStdString();
    return "<none>";
  }
};

// The name becomes the suffix of the test's name, so it must be unique in the list and use only
// letters, digits and underscores.
struct ParamCase {
  const char* name;
  const char* xml;
  std::map<std::string, QByteArray> files;
  QStringList commandLine;
  std::vector<std::pair<const char*, const char*>> expected;  // name, value ("<none>": absent)
};

// The instantiated cases run as "Cases/ParameterFiles", apart from the plain TESTs below that use
// the same first name.
class ParameterFiles : public testing::TestWithParam<ParamCase> {};

TEST_P(ParameterFiles, SetGlobalParameters) {
  const ParamCase& c = GetParam();
  Folder f(c.files, c.commandLine);
  ActionGetParametersFromFile a(parseElement(QString::fromUtf8(c.xml)), &f.gp);
  EXPECT_TRUE(a.mustRunBeforeGraph());
  // run() returns true on failure, so false is the good result here.
  EXPECT_FALSE(a.run());
  EXPECT_FALSE(a.errorFlag);
  for (const auto& e : c.expected) EXPECT_EQ(f.param(e.first), e.second) << e.first;
}

// With no <c> children the action uses three entries: the command line, ":/config.cfg" and an
// optional ":/default_config.cfg". SaveAndDefaults below spells them out.
const char* const kDefault = "<GetParametersFromFile/>";

// The <c comm='1'/> entry splits the list: files before it override the command line, files after
// it only fill in what is still unset. In overriding_group_replaces_command_line, o.cfg turns a=x
// into a=o, while b keeps y from the command line although config.cfg says c. Without a comm entry
// in front, as in first_line_of_a_file_wins, a file still sets its names. A star on either side of
// a name hides the variable and is dropped from its name; after the name it also marks the value
// as enciphered.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterFiles,
    testing::Values(
        ParamCase{"first_line_of_a_file_wins", "<GetParametersFromFile><c f=':/p.cfg'/></GetParametersFromFile>",
                  {{"p.cfg", "a=1\na=2\n"}}, {}, {{"a", "1"}}},
        ParamCase{"config_beats_default_config", kDefault,
                  {{"config.cfg", "a=c\nb=c\n"}, {"default_config.cfg", "a=d\nd=d\n"}}, {},
                  {{"a", "c"}, {"b", "c"}, {"d", "d"}}},
        ParamCase{"command_line_beats_both", kDefault,
                  {{"config.cfg", "a=c\n"}, {"default_config.cfg", "a=d\n"}}, {QStringLiteral("-Da=x")}, {{"a", "x"}}},
        ParamCase{"overriding_group_replaces_command_line",
                  "<GetParametersFromFile><c f=':/o.cfg'/><c comm='1'/><c f=':/config.cfg'/></GetParametersFromFile>",
                  {{"config.cfg", "a=c\nb=c\n"}, {"o.cfg", "a=o\n"}}, {QStringLiteral("-Da=x"), QStringLiteral("-Db=y")},
                  {{"a", "o"}, {"b", "y"}}},
        // Among the defaults the entry nearest the separator wins; in the overriding group the first.
        ParamCase{"order_inside_the_groups",
                  "<GetParametersFromFile><c f=':/o1.cfg'/><c f=':/o2.cfg'/><c comm='1'/><c f=':/d1.cfg'/><c f=':/d2.cfg'/></GetParametersFromFile>",
                  {{"o1.cfg", "a=o1\n"}, {"o2.cfg", "a=o2\nb=o2\n"}, {"d1.cfg", "c=d1\n"}, {"d2.cfg", "c=d2\n"}}, {},
                  {{"a", "o1"}, {"b", "o2"}, {"c", "d1"}}},
        ParamCase{"hidden_name", kDefault, {{"config.cfg", "*h=2\n"}}, {}, {{"h", "2 (hidden)"}, {"*h", "<none>"}}},
        // Blanks around the "*" are trimmed away before it is looked for.
        ParamCase{"hidden_name_after_blanks", kDefault, {{"config.cfg", "  *pw = secret\n\t* q=1\n"}}, {},
                  {{"pw", "secret (hidden)"}, {"*pw", "<none>"}, {"q", "1 (hidden)"}}},
        ParamCase{"enciphered_hidden_name_after_blanks", kDefault,
                  {{"config.cfg", (" *p *=" + enciphered(QStringLiteral("pw")) + "\n").toUtf8()}}, {},
                  {{"p", "pw (hidden)"}, {"*p", "<none>"}}},
        ParamCase{"trim_on", kDefault, {{"config.cfg", "  x = y \n"}}, {}, {{"x", "y"}}},
        ParamCase{"trim_off", "<GetParametersFromFile trim='0'/>", {{"config.cfg", "  x = y \n"}}, {}, {{"x", " y "}}},
        ParamCase{"malformed_lines_ignored", kDefault, {{"config.cfg", ";c=1\n=bad\nnoeq\nk==v=\n"}}, {},
                  {{";c", "<none>"}, {"noeq", "<none>"}, {"k", "=v="}}},
        ParamCase{"utf16_with_mark_and_crlf", kDefault,
                  {{"config.cfg", utf16leWithMark(QStringLiteral("a=\u00e9t\u00e9\r\nb=2\r\n\r\n"))}}, {},
                  {{"a", "\xc3\xa9t\xc3\xa9"}, {"b", "2"}}},
        ParamCase{"utf8_with_mark_and_lone_cr", kDefault, {{"config.cfg", "\xEF\xBB\xBF" "a=1\rb=2"}}, {}, {{"a", "1"}, {"b", "2"}}},
        ParamCase{"enciphered_value", kDefault,
                  {{"config.cfg", ("p*=" + enciphered(QStringLiteral("s3cr\u00e9t")) + "\n").toUtf8()}}, {},
                  {{"p", "s3cr\xc3\xa9t (hidden)"}}},
        // A value that does not decipher keeps its Base64 text; fewer than 4 bytes give an empty one.
        ParamCase{"enciphered_value_that_fails", kDefault, {{"config.cfg", "q*=QUJDREVGR0hJSktMTU5PUA==\nr*=QUI=\n"}}, {},
                  {{"q", "QUJDREVGR0hJSktMTU5PUA== (hidden)"}, {"r", " (hidden)"}}},
        ParamCase{"missing_optional_files", "<GetParametersFromFile><c f=':/none.cfg' o='2'/><c f=':/p.cfg'/></GetParametersFromFile>",
                  {{"p.cfg", "a=1"}}, {}, {{"a", "1"}}}),
    [](const testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

// The file lists pw first, but the log is expected in name order without the star: a, h, pw.
// Hidden values appear as "###", and the idx attribute supplies the ID in the heading.
TEST(ParameterFiles, LogShowsEveryParameterAndHidesSecrets) {
  Folder f(Files{{"config.cfg", "  *pw = secret\n*h=2\na=1\n"}});
  testsupport::LogCapture log;
  ActionGetParametersFromFile a(parseElement(QStringLiteral("<GetParametersFromFile idx='4'/>")), &f.gp);
  ASSERT_FALSE(a.run());
  std::vector<std::string> lines;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.level, MainUI::Info) << l.text.toStdString();
    lines.push_back(l.text.toStdString());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Running 'GetParametersFromFile' Action (ID 4):", "Global Parameter: a=1",
                                             "Global Parameter: h=###", "Global Parameter: pw=###"}));
  // Emptied so that the next check sees only what the second action logs. With printInLog='0' even
  // the heading line must be missing.
  log.clear();
  ActionGetParametersFromFile quiet(parseElement(QStringLiteral("<GetParametersFromFile printInLog='0'/>")), &f.gp);
  ASSERT_FALSE(quiet.run());
  EXPECT_TRUE(log.lines().empty());
}

// The o attribute of an entry decides what a missing file does: without it the run fails, 1 gives
// a warning, 2 and 5 pass silently. The first case also shows that config.cfg is required in the
// default list.
TEST(ParameterFiles, MissingFileReactions) {
  struct Case {
    const char* xml;
    bool fails;
    bool warns;
    // Compared with whole log lines after %1 is replaced by the folder; null means that no such
    // message may appear.
    const char* message;
  } cases[] = {
      {"<GetParametersFromFile/>", true, false, "ERROR: Parameter file '%1/config.cfg' no found."},
      {"<GetParametersFromFile><c f=':/x.cfg' o='1'/></GetParametersFromFile>", false, true, "Warning: Parameter file '%1/x.cfg' no found."},
      {"<GetParametersFromFile><c f=':/x.cfg' o='2'/></GetParametersFromFile>", false, false, nullptr},
      {"<GetParametersFromFile><c f=':/x.cfg' o='5'/></GetParametersFromFile>", false, false, nullptr},
  };
  for (const Case& c : cases) {
    // A new folder for each case, because a failing run leaves the Error state in its
    // GlobalParameters and would spoil the next case.
    Folder f(Files{});
    testsupport::LogCapture log;
    ActionGetParametersFromFile a(parseElement(QString::fromUtf8(c.xml)), &f.gp);
    EXPECT_EQ(a.run(), c.fails) << c.xml;
    EXPECT_EQ(a.errorFlag, c.fails);
    EXPECT_EQ(a.warningFlag, c.warns);
    // A failure must also reach the shared running state; a mere warning leaves it at Running.
    EXPECT_EQ(f.gp.runningState.load() == GlobalParameters::Error, c.fails);
    if (c.message) {
      const QString m = QString::fromUtf8(c.message).arg(f.dir);
      bool found = false;
      for (const auto& l : log.lines())
        if (l.text == m) {
          found = true;
          // Errors and warnings both arrive at Message level, so only the prefix of the text tells
          // them apart.
          EXPECT_EQ(l.level, MainUI::Message);
        }
      EXPECT_TRUE(found) << m.toStdString() << "\n" << log.all().toStdString();
    } else {
      EXPECT_FALSE(log.contains(QStringLiteral("no found")));
    }
  }
}

// ---- Table mode ----

struct Table {
  // Filled from the first row, so it stays empty when the table gives none.
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  int steps = 0;
};

// Goes through one whole life of the action: prepare, link, init, pull until null, close. The XML
// must turn off the early run, by a job or by runBeforeEverything='0', or the first check fails.
Table pullTable(Folder& f, const QString& xml) {
  ActionGetParametersFromFile a(parseElement(xml), &f.gp);
  fakes::FakeSink sink(parseElement(QStringLiteral("<FakeSink/>")), &f.gp);
  fakes::prepare(&a);
  fakes::prepare(&sink);
  fakes::link(&a, 0, &sink, 0);
  EXPECT_FALSE(a.mustRunBeforeGraph());
  EXPECT_FALSE(a.init());
  Table t;
  unsigned short buf[32];
  while (const OneRow* row = sink.getNextRowFromInPin(0)) {
    if (t.names.empty())
      for (int i = 0; i < row->sz(); ++i) t.names.push_back(row->colName(i).toStdString());
    std::vector<std::string> cells;
    for (int i = 0; i < row->sz(); ++i) {
      const QString s = row->col(i, buf);
      // Null and empty texts would both convert to "", so null gets its own mark. The copy is made
      // before buf is used again for the next cell.
      cells.push_back(s.isNull() ? "<null>" : s.toStdString());
    }
    t.rows.push_back(cells);
    // Stops at row 51, so a table that never ends fails the comparison instead of hanging the
    // test.
    if (t.rows.size() > 50) break;
  }
  EXPECT_FALSE(a.close());
  return t;
}

// Of the six lines, the comment, the one without a name and the one without "=" are dropped. "*h"
// keeps its star here, unlike in the variables, and sorts first because "*" comes before the
// letters.
TEST(ParameterTable, PairsOrderedByNameWithHiddenNamesKept) {
  Folder f(Files{{"p.cfg", utf16leWithMark(QStringLiteral("z=1\r\n;comment\r\n=bad\r\nnoeq\r\n*h=2\r\na = x \r\n"))}});
  const Table t = pullTable(f, QStringLiteral("<GetParametersFromFile job='1'><c f=':/p.cfg'/></GetParametersFromFile>"));
  EXPECT_EQ(t.names, (std::vector<std::string>{"Names", "Values"}));
  EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{{"*h", "2"}, {"a", "x"}, {"z", "1"}}));
  // Nothing was set.
  EXPECT_EQ(f.param("z"), "<none>");
}

// Precedence is the same as for variables: a comes from config.cfg, and k from the command line
// rather than default_config.cfg. The star of "p*" moves to the front and the value is deciphered;
// "b = " gives an empty text, not a null one.
TEST(ParameterTable, GroupsCommandLineAndEncipheredValues) {
  Folder f(Files{{"config.cfg", ("a=c\np*=" + enciphered(QStringLiteral("pw")) + "\nb = \n").toUtf8()},
            {"default_config.cfg", "a=d\nk=d\n"}},
           {QStringLiteral("-Dk=cl")});
  const Table t = pullTable(f, QStringLiteral("<GetParametersFromFile job='2' trim='1'/>"));
  EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{{"*p", "pw"}, {"a", "c"}, {"b", ""}, {"k", "cl"}}));
}

// The missing file has o='2', so it adds neither a row nor a failure.
TEST(ParameterTable, NoValidLineGivesNoRow) {
  for (const char* content : {"", ";only a comment\n=x\nnoeq\n"}) {
    Folder f(Files{{"p.cfg", content}});
    const Table t = pullTable(f, QStringLiteral("<GetParametersFromFile job='1'><c f=':/p.cfg'/><c f=':/none.cfg' o='2'/></GetParametersFromFile>"));
    EXPECT_TRUE(t.rows.empty()) << content;
  }
}

// The single row carries the column names to the consumer without showing the content: a=1 is in
// the file, yet both cells are null.
TEST(ParameterTable, MetadataRunGivesOneRowOfMissingTexts) {
  Folder f(Files{{"p.cfg", "a=1\n"}});
  f.gp.metadataOnly = true;
  const Table t = pullTable(f, QStringLiteral("<GetParametersFromFile job='1'><c f=':/p.cfg'/></GetParametersFromFile>"));
  EXPECT_EQ(t.names, (std::vector<std::string>{"Names", "Values"}));
  EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{{"<null>", "<null>"}}));
}

// Without a job no rows come out, but pulling still sets the variables.
TEST(ParameterTable, JobZeroEmitsNothing) {
  Folder f(Files{{"config.cfg", "a=1\n"}});
  const Table t = pullTable(f, QStringLiteral("<GetParametersFromFile runBeforeEverything='0'/>"));
  EXPECT_TRUE(t.rows.empty());
  // Not run first: the step reads the files itself.
  EXPECT_EQ(f.param("a"), "1");
}

// ---- XML ----

TEST(ParameterFilesXml, SaveAndDefaults) {
  // Settings equal to their defaults are left out: the second case writes the default file list in
  // full and is saved as the bare element. The third differs everywhere, so all of it is kept,
  // including the empty <c/>.
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<GetParametersFromFile idx='3'/>", "<GetParametersFromFile idx='3' v='3.17'/>\n"},
      {"<GetParametersFromFile idx='3' runBeforeEverything='1'><c comm='1'/><c f=':/config.cfg'/><c f=':/default_config.cfg' o='2'/></GetParametersFromFile>",
       "<GetParametersFromFile idx='3' v='3.17'/>\n"},
      {"<GetParametersFromFile idx='3' RUNBEFOREEVERYTHING='0' printInLog='0' job='2' trim='0'><c f=\"a'b.cfg\" o='1'/><c comm='1'/><c/></GetParametersFromFile>",
       "<GetParametersFromFile idx='3' v='3.17' runBeforeEverything='0' printInLog='0' job='2' trim='0'><c f='a&apos;b.cfg' o='1'/><c comm='1'/><c/></GetParametersFromFile>\n"},
  };
  for (const Case& c : cases) {
    ActionGetParametersFromFile a(parseElement(QString::fromUtf8(c.xml)), nullptr);
    EXPECT_EQ(a.nPinIn, 0);
    EXPECT_EQ(a.nPinOut, 1);
    QString out;
    a.save(out, QString());
    EXPECT_EQ(out.toStdString(), c.saved);
    // Loading the saved text and saving it again must change nothing.
    ActionGetParametersFromFile b(parseElement(out), nullptr);
    QString again;
    b.save(again, QString());
    EXPECT_EQ(again, out);
  }
}

TEST(ParameterFilesXml, TrimDefaultFollowsTheGraphVersion) {
  // Without a trim attribute the default turns on at graph version 2.89; an explicit trim='1' wins
  // even at 2.88.
  for (const auto& c : std::vector<std::pair<double, bool>>{{2.88, false}, {2.89, true}, {4.2, true}}) {
    GlobalParameters gp;
    // Set before the action is built, since the constructor already settles trim.
    gp.version = c.first;
    ActionGetParametersFromFile a(parseElement(QStringLiteral("<GetParametersFromFile/>")), &gp);
    EXPECT_EQ(a.trim, c.second) << c.first;
    ActionGetParametersFromFile b(parseElement(QStringLiteral("<GetParametersFromFile trim='1'/>")), &gp);
    EXPECT_TRUE(b.trim);
  }
  ActionGetParametersFromFile a(parseElement(QStringLiteral("<GetParametersFromFile/>")), nullptr);
  EXPECT_TRUE(a.trim);
  EXPECT_EQ(a.files.size(), 3);
  // The command line is the first default entry and is stored with a null name.
  EXPECT_TRUE(a.files[0].name.isNull());
  // Either attribute alone is enough to stop the early run.
  for (const char* xml : {"<GetParametersFromFile job='1'/>", "<GetParametersFromFile runBeforeEverything='0'/>"}) {
    ActionGetParametersFromFile b(parseElement(QString::fromUtf8(xml)), nullptr);
    EXPECT_FALSE(b.mustRunBeforeGraph()) << xml;
  }
}

}  // namespace
