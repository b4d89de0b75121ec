// Script action definitions: reading and writing the element, parameters, enciphered scripts
// and passwords, and the parameter variables against rows of an upstream action.

#include <gtest/gtest.h>

#include <QScriptEngine>

#include "engine/core/ActionFactory.h"
#include "engine/core/ScriptActionServices.h"
#include "engine/core/ScriptGlobals.h"
#include "foundation/EncryptedStream.h"
#include "script/library/ScriptLibrary.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"
#include "tests/script/ScriptTestSupport.h"
#include "tests/script/TestScriptAction.h"

using scripttest::makeTestScript;
using scripttest::saved;
using testsupport::LogCapture;

namespace {

// Each test gets a fresh gp. Actions receive its address, so it has to outlive them: those held in
// test locals are gone before the fixture is, and those held by a derived fixture are destroyed
// before this base part.
class Definition : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    ActionFactory::instance().init();  // answers MainUI::getScriptCode
  }
  GlobalParameters gp;
};

// ---- Round trips: read, save, compare the bytes; the saved text reads back to itself ----

struct RoundTrip {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* element;
  // The exact text expected from a save, line breaks and indentation included.
  const char* written;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one inherited through Definition.
class DefinitionRoundTrip : public Definition, public testing::WithParamInterface<RoundTrip> {};

// The element may be untidy, the saved text may not: the first save has to match the table byte
// for byte, and reading that text and saving it again must change nothing. All tidying therefore
// has to be finished after one pass.
TEST_P(DefinitionRoundTrip, WritesTheExpectedTextAndReadsItBack) {
  const auto a = makeTestScript(QString::fromUtf8(GetParam().element), &gp);
  const QString text = saved(a.get());
  EXPECT_EQ(text, QString::fromUtf8(GetParam().written));
  const auto b = makeTestScript(text, &gp);
  EXPECT_EQ(saved(b.get()), text);
}

// What the first save changes, by example: nPinIn 5 is cut to the maximum 3, 'Sort  Merge' becomes
// 'sort merge', revision 2.345 becomes 2.35 and isVariableNPinOut 7 becomes 1. An orignalId equal
// to the id is left out, while 'o' beside 's' stays. Column names lose outer blanks, so 'b ' is
// written as 'b'. A onecolumn parameter without meta gets 0. A parameter of unknown type keeps its
// element but loses its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionRoundTrip,
    testing::Values(
        RoundTrip{"Defaults", "<TestScript idx='1' id='s'><Script>ab</Script></TestScript>",
                  "<TestScript idx='1' id='s'\n  longName=''\n  image=''\n  author=''\n  revision='0.01'>\n"
                  "<Description>\n\n</Description>\n<Script>\nab\n</Script>\n</TestScript>\n"},
        RoundTrip{"PinsKeywordsColourRevision",
                  "<TestScript idx='2' id='s' orignalId='s' nPinIn='5' nPinInMax='3' nPinInMin='2' keywords='Sort  Merge'"
                  " color='#FF8000' revision='1' meta='nf' tags='900_User Defined'><Script>ab</Script></TestScript>",
                  "<TestScript idx='2' id='s'\n  longName=''\n  nPinIn='3'\n  nPinInMin='2'\n  nPinInMax='3'\n"
                  "  color='#ff8000'\n  keywords='sort merge'\n  image=''\n  author=''\n  revision='1.00'>\n"
                  "<Description>\n\n</Description>\n<Script>\nab\n</Script>\n</TestScript>\n"},
        RoundTrip{"EveryAttribute",
                  "<TestScript idx='3' v='4.2' id='s' orignalId='o' deprecated='1' longName='Long &amp; name' nPinOut='2'"
                  " isVariableNPinIn='1' isVariableNPinOut='7' nPinOutMin='0' nPinOutMax='4' pinSeparator='5' le='-9'"
                  " abortOnMissingColumn='0' shape='2' color='#ffffff' author='me' revision='2.345' meta='Fr:out.csv'"
                  " tags='100_Mine' pdf='p.pdf' pdfDestination='d'><Description>Says &lt;what&gt;</Description>"
                  "<Script>a &lt; b &amp;&amp; c</Script></TestScript>",
                  "<TestScript idx='3' v='4.2' id='s'\n  orignalId='o'\n deprecated='1'\n  longName='Long &amp; name'\n"
                  "  nPinOut='2'\n  isVariableNPinIn='1'\n  isVariableNPinOut='1'\n  nPinOutMin='0'\n  nPinOutMax='4'\n"
                  "  pinSeparator='5'\n  le='-9'\n  abortOnMissingColumn='0'\n  shape='2'\n  image=''\n  author='me'\n"
                  "  revision='2.35'\n  meta='Fr:out.csv'\n  tags='100_Mine'\n  pdf='p.pdf'\n  pdfDestination='d'>\n"
                  "<Description>\nSays &lt;what&gt;\n</Description>\n<Script>\na &lt; b &amp;&amp; c\n</Script>\n"
                  "</TestScript>\n"},
        RoundTrip{"Parameters",
                  "<TestScript idx='4' id='s'><Parameters>"
                  "<Parameter id='s1' text='T' type='string'>&#32;a&#9;</Parameter>"
                  "<Parameter id='s2' type='string'><data>x</data><meta>kept</meta></Parameter>"
                  "<Parameter id='d' type='double'>3.14159265</Parameter>"
                  "<Parameter id='d2' type='double'>2.5</Parameter>"
                  "<Parameter id='b' type='bool'>1</Parameter>"
                  "<Parameter id='cb' type='combobox'><data>2</data></Parameter>"
                  "<Parameter id='oc' type='onecolumn'><data> c</data></Parameter>"
                  "<Parameter id='mc' type='manycolumns'><meta>1</meta><data><c>a</c><c>b </c></data></Parameter>"
                  "<Parameter id='g' type='globalparam'>X</Parameter>"
                  "<Parameter id='ac' type='allcolumns'>all</Parameter>"
                  "<Parameter id='col' type='color'>#123456</Parameter>"
                  "<Parameter id='u' type='unknownType'>lost</Parameter>"
                  "</Parameters><Script>ab</Script></TestScript>",
                  "<TestScript idx='4' id='s'\n  longName=''\n  image=''\n  author=''\n  revision='0.01'>\n"
                  "<Description>\n\n</Description>\n<Parameters>\n"
                  "  <Parameter id='s1' text='T' type='string'>&#32;a&#9;</Parameter>\n"
                  "  <Parameter id='s2' text='' type='string'><data>x</data><meta>kept</meta></Parameter>\n"
                  "  <Parameter id='d' text='' type='double'>3.14159265</Parameter>\n"
                  "  <Parameter id='d2' text='' type='double'>2.5</Parameter>\n"
                  "  <Parameter id='b' text='' type='bool'>1</Parameter>\n"
                  "  <Parameter id='cb' text='' type='combobox'><meta>&lt;i&gt;+&lt;/i&gt;&lt;i&gt;-&lt;/i&gt;</meta>"
                  "<data>2</data></Parameter>\n"
                  "  <Parameter id='oc' text='' type='onecolumn'><meta>0</meta><data>c</data></Parameter>\n"
                  "  <Parameter id='mc' text='' type='manycolumns'><meta>1</meta><data><c>a</c><c>b</c></data></Parameter>\n"
                  "  <Parameter id='g' text='' type='globalparam'>X</Parameter>\n"
                  "  <Parameter id='ac' text='' type='allcolumns'>all</Parameter>\n"
                  "  <Parameter id='col' text='' type='color'>#123456</Parameter>\n"
                  "  <Parameter id='u' text='' type='unknownType'></Parameter>\n"
                  "</Parameters>\n<Script>\nab\n</Script>\n</TestScript>\n"}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// The space and the tab at the ends of the string travel as character references, and the doubles
// are compared with exact equality, so their text must carry enough digits to give back the same
// value, not just a close one.
TEST_F(Definition, ValuesReadBackEqual) {
  const auto a = makeTestScript(QStringLiteral("<TestScript id='s'><Parameters>"
                                               "<Parameter id='s1' type='string'>&#32;a&#9;</Parameter>"
                                               "<Parameter id='d' type='double'>3.14159265</Parameter>"
                                               "<Parameter id='e' type='double'>0.1</Parameter>"
                                               "</Parameters><Script>ab</Script></TestScript>"),
                                &gp);
  // Stops the test here if a parameter was dropped, since the lines below index the list.
  ASSERT_EQ(a->parameters.size(), 3);
  EXPECT_EQ(a->parameters[0]->value.toString(), QStringLiteral(" a\t"));
  const auto b = makeTestScript(saved(a.get()), &gp);
  EXPECT_EQ(b->parameters[0]->value.toString(), QStringLiteral(" a\t"));
  EXPECT_EQ(b->parameters[1]->value.toDouble(), 3.14159265);
  EXPECT_EQ(b->parameters[2]->value.toDouble(), 0.1);
  // One third has no finite decimal form, so this passes only if enough significant digits are
  // written to identify the double.
  EXPECT_EQ(doubleToParameterText(1.0 / 3.0).toDouble(), 1.0 / 3.0);
  // The exponent is padded to three digits, e+020 and not e+20; saved files depend on this
  // spelling.
  EXPECT_EQ(doubleToParameterText(1e20), QStringLiteral("1e+020"));
}

TEST_F(Definition, PinsAndFlagsComeFromTheDefinition) {
  const auto a = makeTestScript(QStringLiteral("<TestScript id='s' nPinIn='5' nPinInMax='3' nPinOut='2' deprecated='1'"
                                               " isVariableNPinOut='1' color='#0a0B0c' shape='3' pinSeparator='4'>"
                                               "<Script>ab</Script></TestScript>"),
                                &gp);
  // The definition asks for 5 input pins but allows at most 3, so 3 is what the action gets. The
  // per-pin state checked at the end follows the limited count, not the requested one.
  EXPECT_EQ(a->nPinIn, 3);
  EXPECT_EQ(a->nPinOut, 2);
  EXPECT_EQ(a->displayKind, 3);
  EXPECT_TRUE(a->isVariableNPinOut);
  EXPECT_FALSE(a->isVariableNPinIn);
  // The six digits are read without regard to case and the top byte is filled with FF: #0a0B0c
  // gives 0xFF0A0B0C.
  EXPECT_EQ(uint(a->color), 0xFF0A0B0Cu);
  EXPECT_EQ(a->shape, 3);
  EXPECT_EQ(a->d->pinSeparator, 4);
  EXPECT_EQ(a->getScriptId(), QStringLiteral("s"));
  EXPECT_EQ(scriptIdOfAction(a.get()), QStringLiteral("s"));
  // A null action is allowed and has the empty id.
  EXPECT_EQ(scriptIdOfAction(nullptr), QString());
  EXPECT_EQ(a->getScriptKind(), 98);
  EXPECT_EQ(a->inputReadState.size(), 3);
}

// The predicate answers true for the inlineTable element as well, so it cannot be used to find out
// whether an action is a script action. False singles out a script action that ended up without
// text, here one with no Script element and an id that yields none.
TEST_F(Definition, TheRegistryKeepsOnlyScriptActionsThatHaveAScript) {
  const auto with = makeTestScript(QStringLiteral("<TestScript id='s'><Script>ab</Script></TestScript>"), &gp);
  const auto without = makeTestScript(QStringLiteral("<TestScript id='no library has this'/>"), &gp);
  const auto other = scripttest::makeAction(QStringLiteral("<inlineTable idx='5'/>"), &gp);
  EXPECT_TRUE(ScriptActionServices::hasScriptText(with.get()));
  EXPECT_FALSE(ScriptActionServices::hasScriptText(without.get()));
  EXPECT_TRUE(ScriptActionServices::hasScriptText(other.get()));
}

TEST(ScriptTexts, ColoursAndParameterEscapes) {
  EXPECT_EQ(uint(colorFromText(QStringLiteral("#FF8000"))), 0xFFFF8000u);
  // White is 0xFFFFFFFF, which as a signed int is -1, the same value that the malformed texts
  // below give. White and "no colour" therefore cannot be told apart, and a definition with
  // color='#ffffff' is saved without that attribute.
  EXPECT_EQ(colorFromText(QStringLiteral("#ffffff")), -1);
  EXPECT_EQ(colorFromText(QStringLiteral("#12345g")), -1);
  EXPECT_EQ(colorFromText(QStringLiteral("#12 456")), -1);
  EXPECT_EQ(colorFromText(QStringLiteral("FF8000")), -1);
  EXPECT_EQ(colorFromText(QString()), -1);
  EXPECT_EQ(colorToText(int(0xFFFF8000u)), QStringLiteral("#ff8000"));
  // The result has six digits with leading zeros and no top byte: 0x0000ab gives #0000ab, and
  // 0xFFFF8000 above loses its FF.
  EXPECT_EQ(colorToText(0x0000ab), QStringLiteral("#0000ab"));
  // White space is turned into a character reference only at the two ends of the text; < and & are
  // escaped wherever they stand.
  EXPECT_EQ(escapeParameterText(QStringLiteral(" a<&b\t")), QStringLiteral("&#32;a&lt;&amp;b&#9;"));
  EXPECT_EQ(escapeParameterText(QStringLiteral("\ra\n")), QStringLiteral("&#13;a&#10;"));
  // Just the outermost character is replaced, so the second blank stays as it is.
  EXPECT_EQ(escapeParameterText(QStringLiteral("  a")), QStringLiteral("&#32; a"));
  // Here the first and the last character are the same one, and it must be escaped once, not
  // twice.
  EXPECT_EQ(escapeParameterText(QStringLiteral(" ")), QStringLiteral("&#32;"));
}

// ---- Secrets ----

QString base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

TEST_F(Definition, AnEncipheredScriptReadsAsItsPlainTwinAndIsWrittenEnciphered) {
  const QString code = QStringLiteral("function run() { return a < b && c; }");
  // Header and code are enciphered as one text with two tabs between them. Reading splits it
  // there: "my header" goes to source.header, the rest to source.script, and the tabs belong to
  // neither.
  const QString cipher = base64(encryptScriptText(QStringLiteral("my header\t\t") + code));
  // The plain twin needs its <, & and & escaped as XML. The cipher is base64 and needs no
  // escaping, yet both must end in the same source.script.
  const auto plain = makeTestScript(QStringLiteral("<TestScript id='s'><Script>%1</Script></TestScript>")
                                        .arg(QStringLiteral("function run() { return a &lt; b &amp;&amp; c; }")),
                                    &gp);
  const auto crypted =
      makeTestScript(QStringLiteral("<TestScript id='s' crypted='1'><Script>%1</Script></TestScript>").arg(cipher), &gp);
  EXPECT_EQ(plain->source.script, code);
  EXPECT_EQ(crypted->source.script, code);
  EXPECT_EQ(crypted->source.header, QStringLiteral("my header"));
  // The save has to encipher again and set the crypted attribute, with no readable piece of the
  // code left in the text. Reading that text back then proves that both header and code went into
  // the new cipher.
  const QString text = saved(crypted.get());
  EXPECT_TRUE(text.contains(QStringLiteral(" crypted='1'\n")));
  EXPECT_FALSE(text.contains(QStringLiteral("function")));
  const auto again = makeTestScript(text, &gp);
  EXPECT_EQ(again->source.script, code);
  EXPECT_EQ(again->source.header, QStringLiteral("my header"));
}

// The text is valid base64, but its bytes do not decipher. The script is then empty in memory,
// while the save writes the original base64 back; writing the empty script instead would destroy
// the content for good just by opening and saving the graph.
TEST_F(Definition, ADamagedCipherKeepsItsBytesThroughSave) {
  const QString damaged = base64(QByteArray("not a stream of ours, not at all"));
  const auto a = makeTestScript(
      QStringLiteral("<TestScript id='damagedCipher' crypted='1'><Script>%1</Script></TestScript>").arg(damaged), &gp);
  EXPECT_TRUE(a->source.script.isEmpty());
  EXPECT_TRUE(saved(a.get()).contains(QStringLiteral("<Script>\n") + damaged + QStringLiteral("\n</Script>\n")));
}

TEST_F(Definition, PasswordsAreWrittenEncipheredInPlainGraphsOnly) {
  // ep='0' marks a value as plain text. Without it, a password in a graph that is not crypted is
  // taken as enciphered, which is how the saved text further down is read back.
  const auto a = makeTestScript(
      QStringLiteral("<TestScript id='s'><Parameters><Parameter id='p' type='password' ep='0'>s3cret</Parameter>"
                     "<Parameter id='q' type='password' ep='0'>&gt;getEnv('X')</Parameter></Parameters>"
                     "<Script>ab</Script></TestScript>"),
      &gp);
  EXPECT_EQ(a->parameters[0]->value.toString(), QStringLiteral("s3cret"));
  const QString text = saved(a.get());
  EXPECT_FALSE(text.contains(QStringLiteral("s3cret")));
  // The saved s3cret is enciphered, so the ep='0' that came with the input must not be written;
  // otherwise the next read would take the cipher for the password itself.
  EXPECT_FALSE(text.contains(QStringLiteral(" ep=")));
  // A value that starts with > is an expression, not a secret. It is written readable, escaped for
  // XML only, and also without ep, so reading has to recognise it by its first character.
  EXPECT_TRUE(text.contains(QStringLiteral("type='password'>&gt;getEnv(&apos;X&apos;)</Parameter>")));
  const auto b = makeTestScript(text, &gp);
  EXPECT_EQ(b->parameters[0]->value.toString(), QStringLiteral("s3cret"));
  EXPECT_EQ(b->parameters[1]->value.toString(), QStringLiteral(">getEnv('X')"));

  // With crypted set the rule turns round: a password without ep is read as plain text and is
  // written as plain text. The same markup thus means different things depending on gp, and an
  // action must be read and saved with matching settings.
  GlobalParameters crypted;
  crypted.crypted = true;
  const auto c = makeTestScript(
      QStringLiteral("<TestScript id='s'><Parameters><Parameter id='p' type='password'>s3cret</Parameter></Parameters>"
                     "<Script>ab</Script></TestScript>"),
      &crypted);
  EXPECT_EQ(c->parameters[0]->value.toString(), QStringLiteral("s3cret"));
  EXPECT_TRUE(saved(c.get()).contains(QStringLiteral("type='password'>s3cret</Parameter>")));
}

TEST_F(Definition, AnUndecipherablePasswordWarnsAndSurvivesASave) {
  const QString stored = base64(QByteArray("cipher made elsewhere, 32 bytes."));
  // The capture has to exist before the action is made, because the warning is logged while the
  // definition is being read.
  LogCapture log;
  const auto a = makeTestScript(QStringLiteral("<TestScript id='s'><Parameters><Parameter id='p' type='password'>%1"
                                               "</Parameter></Parameters><Script>ab</Script></TestScript>")
                                    .arg(stored),
                                &gp);
  // The parameter's value is empty, not the stored cipher, so the script never gets cipher text as
  // a password.
  EXPECT_EQ(a->parameters[0]->value.toString(), QString());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Warning);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("Warning: the password parameter 'p' of script 's' cannot be deciphered"));
  // The warning is only logged; it does not mark the action itself.
  EXPECT_FALSE(a->warningFlag);
  // The stored text is kept beside the empty value and written back unchanged, so a graph whose
  // password cannot be deciphered here can be saved without losing it.
  const QString text = saved(a.get());
  EXPECT_TRUE(text.contains(QStringLiteral("type='password'>") + stored + QStringLiteral("</Parameter>")));
  // A clone has to carry the stored cipher too, or saving a copied action would write an empty
  // password.
  const std::unique_ptr<ActionItem> copy(a->clone(nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(saved(copy.get()).contains(stored));
}

TEST_F(Definition, FileParametersInsideTheGraphFolderAreWrittenRelativeAndKept) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("graphdir"));
  // The folder of graphFile is the base that ':' stands for, so both settings are in place before
  // the action is read and saved.
  gp.graphFile = dir + QStringLiteral("/g.tarvelin");
  gp.graphRelativePaths = true;
  const auto a = makeTestScript(
      QStringLiteral("<TestScript id='s'><Parameters>"
                     "<Parameter id='f' type='onefileopen'><data>%1/in/x.csv</data></Parameter>"
                     "<Parameter id='m' type='manyfilesopen'><data><c>%1/a.csv</c><c>/elsewhere/b.csv</c></data></Parameter>"
                     "<Parameter id='o' type='onedir'><data>%1/out</data></Parameter>"
                     "</Parameters><Script>ab</Script></TestScript>")
          .arg(dir),
      &gp);
  // The definition gives no meta, so the file parameter receives this filter as its default, and
  // the save writes it out.
  EXPECT_EQ(a->parameters[0]->meta, QStringLiteral("All files (*.*)"));
  const QString text = saved(a.get());
  // The folder is replaced by ':', so dir + "/in/x.csv" becomes ":/in/x.csv". A path outside the
  // folder, such as /elsewhere/b.csv, stays absolute, and each entry of a list is treated on its
  // own.
  EXPECT_TRUE(text.contains(QStringLiteral("<meta>All files (*.*)</meta><data>:/in/x.csv</data>"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("<data><c>:/a.csv</c><c>/elsewhere/b.csv</c></data>")));
  EXPECT_TRUE(text.contains(QStringLiteral("<data>:/out</data>")));
  // After the save the values in memory have the ':' form as well. Code that uses them later must
  // resolve the prefix and cannot expect the absolute path that was read.
  EXPECT_EQ(a->parameters[0]->value.toString(), QStringLiteral(":/in/x.csv"));
  EXPECT_EQ(a->parameters[1]->value.toStringList(), (QStringList{QStringLiteral(":/a.csv"), QStringLiteral("/elsewhere/b.csv")}));
  EXPECT_EQ(a->parameters[2]->value.toString(), QStringLiteral(":/out"));
}

TEST_F(Definition, ResetParametersEmptiesTheValuesOfColumnsFilesAndSecrets) {
  const auto a = makeTestScript(
      QStringLiteral("<TestScript id='s' idx='9' keyHD='5' forceHDBuffering='1'><Parameters>"
                     "<Parameter id='c' type='onecolumn'><data>x</data></Parameter>"
                     "<Parameter id='m' type='manycolumns'><data><c>a</c></data></Parameter>"
                     "<Parameter id='s' type='string'>kept</Parameter>"
                     "</Parameters><Script>ab</Script></TestScript>"),
      &gp);
  // The parameters stay in the list and only values are emptied: the column parameters lose
  // theirs, the plain string keeps "kept". The index and the buffering settings go back to 0 and
  // false, so nothing that tied the action to its former place remains.
  a->resetParameters();
  EXPECT_EQ(a->getIdx(), 0);
  EXPECT_EQ(a->d->keyHD, 0u);
  EXPECT_FALSE(a->d->forceHDBuffering);
  EXPECT_EQ(a->parameters[0]->value.toString(), QString());
  EXPECT_TRUE(a->parameters[1]->value.toStringList().isEmpty());
  EXPECT_EQ(a->parameters[2]->value.toString(), QStringLiteral("kept"));
}

// ---- The compile check ----

TEST_F(Definition, ASyntaxErrorOrATopLevelExceptionStopsTheRun) {
  const auto a = makeTestScript(QStringLiteral("<TestScript id='broken'><Script>ab</Script></TestScript>"), &gp);
  // A known state before the call, so that the change to Error, or its absence, can be put down to
  // precompileScript.
  gp.runningState = GlobalParameters::InInit;
  QScriptEngine engine;
  // The return value tells whether to stop: false means that the script compiled and ran through
  // its top level.
  EXPECT_FALSE(a->precompileScript(&engine, QStringLiteral("var x = 1;")));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::InInit);
  // The first text fails while it is parsed; the second parses and fails only when its top level
  // runs. Both have to be reported in the same way.
  for (const char* script : {"function (", "throw 'top level';"}) {
    SCOPED_TRACE(script);
    LogCapture log;
    // The previous pass left the state at Error and errorFlag set; without this reset the second
    // pass would succeed on leftovers.
    gp.runningState = GlobalParameters::InInit;
    a->errorFlag = false;
    EXPECT_TRUE(a->precompileScript(&engine, QString::fromLatin1(script)));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, MainUI::Error);
    // Only the opening is compared, because the details after it come from the script engine.
    EXPECT_TRUE(log.lines()[0].text.startsWith(
        QStringLiteral("An error occurred while initializing (precompiling) the script 'broken'\n")));
    EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
    EXPECT_TRUE(a->errorFlag);
    // The exception has to be cleared from the engine, which goes on to be used: a leftover one
    // would look like a failure of the next script.
    EXPECT_FALSE(engine.hasUncaughtException());
  }
}

// ---- Parameter variables against an upstream action ----

class ParameterVariables : public Definition {
 protected:
  // Builds a source with three columns, c0 to c2, linked to input pin 0 of the action. rows = 0
  // gives a connected pin that delivers nothing. The script globals are installed last, once the
  // action is prepared and linked, and the state is set to Running so that a test can see whether
  // a call stopped the run.
  void build(const QString& parameters, int rows = 3, int nPinIn = 1) {
    source = std::make_unique<fakes::FakeSource>(fakes::parseElement(QStringLiteral("<FakeSource rows='%1' cols='3'/>").arg(rows)), &gp);
    action = makeTestScript(QStringLiteral("<TestScript id='sc' nPinIn='%1'><Parameters>%2</Parameters><Script>ab</Script>"
                                           "</TestScript>")
                                .arg(nPinIn)
                                .arg(parameters),
                            &gp);
    fakes::prepare(source.get());
    fakes::prepare(action.get());
    fakes::link(source.get(), 0, action.get(), 0);
    gp.runningState = GlobalParameters::Running;
    installScriptGlobals(action.get(), &gp, &engine);
  }
  // Initialises parameter i; the variable's value as the script sees it (typeof, then text).
  QString variable(int i, bool namesOnly = false, bool abort = false, bool* failed = nullptr) {
    // True means that the initialisation failed and the caller has to stop.
    const bool f = action->initParameterVariables(action->parameters[i], &engine, namesOnly, abort);
    if (failed) *failed = f;
    // The type in front separates values that print alike: the index 2 gives "number:2", the text
    // gives "string:2". A list shows as "object:2,0" and null as "object:null". The variable must
    // exist, because reading an undeclared name throws.
    return scripttest::eval(engine, QStringLiteral("typeof %1 + ':' + %1").arg(action->parameters[i]->id));
  }
  // Members are destroyed from the last to the first: the engine goes before the action whose
  // variables it holds, and the action before the source that feeds it.
  std::unique_ptr<fakes::FakeSource> source;
  std::unique_ptr<scripttest::TestScript> action;
  QScriptEngine engine;
};

TEST_F(ParameterVariables, ColumnParametersGiveNamesTextsOrIndexes) {
  // The meta of a column parameter selects what the script gets: -1 the name as it stands, -2 the
  // result of the expression, 0 and up the column's index on that input pin. Column c2 on pin 0
  // thus becomes the number 2.
  build(QStringLiteral("<Parameter id='n' type='onecolumn'><meta>-1</meta><data>c1</data></Parameter>"
                       "<Parameter id='x' type='onecolumn'><meta>-2</meta><data>&gt;'a'+'b'</data></Parameter>"
                       "<Parameter id='i' type='onecolumn'><meta>0</meta><data>c2</data></Parameter>"
                       "<Parameter id='e' type='onecolumn'><meta>0</meta><data></data></Parameter>"
                       "<Parameter id='m' type='manycolumns'><data><c>c2</c><c>c0</c></data></Parameter>"
                       "<Parameter id='mn' type='manycolumns'><meta>-1</meta><data><c>c2</c></data></Parameter>"));
  EXPECT_EQ(variable(0), QStringLiteral("string:c1"));
  EXPECT_EQ(variable(1), QStringLiteral("string:ab"));
  // Names and expressions need no columns, so nothing has been pulled from the source up to here.
  // The first index lookup below fetches one row, because the columns are known only from a row.
  EXPECT_EQ(source->produced, 0);
  EXPECT_EQ(variable(2), QStringLiteral("number:2"));
  EXPECT_EQ(action->inputReadState[0], 1);
  EXPECT_EQ(action->lastColumnCount[0], 3);
  EXPECT_EQ(source->produced, 1);
  // An empty column name gives -1 without a warning, unlike a name that is not found; warningFlag
  // is checked at the end.
  EXPECT_EQ(variable(3), QStringLiteral("number:-1"));
  EXPECT_EQ(variable(4), QStringLiteral("object:2,0"));
  EXPECT_EQ(source->produced, 1);  // the row fetched ahead serves every parameter
  EXPECT_EQ(variable(5), QStringLiteral("object:c2"));
  // With namesOnly set, the parameter that gave the index 2 above gives its column name instead,
  // although its meta is a pin number.
  EXPECT_EQ(variable(2, true), QStringLiteral("string:c2"));
  EXPECT_FALSE(action->warningFlag);
  EXPECT_FALSE(action->errorFlag);
}

TEST_F(ParameterVariables, AMissingColumnWarnsOrStopsTheRun) {
  build(QStringLiteral("<Parameter id='p' type='onecolumn'><meta>0</meta><data>zz</data></Parameter>"));
  {
    LogCapture log;
    // Starts with the opposite of the expected result, so the check fails if the value is never
    // assigned.
    bool failed = true;
    EXPECT_EQ(variable(0, false, false, &failed), QStringLiteral("number:-1"));
    EXPECT_FALSE(failed);
    ASSERT_EQ(log.lines().size(), 1u);
    // The level is Error although the text says Warning. That the run may go on shows in
    // warningFlag and the untouched running state, not in the level.
    EXPECT_EQ(log.lines()[0].level, MainUI::Error);
    EXPECT_EQ(log.lines()[0].text, QStringLiteral("Warning: While initializing the script 'sc': The column 'zz' is missing on "
                                                  "input pin 0' (it's required to initialize the parameter 'p').\n"));
    EXPECT_TRUE(action->warningFlag);
    EXPECT_FALSE(action->errorFlag);
    EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
  }
  // The first capture ended with its block, so this one counts only the line of the aborting call.
  LogCapture log;
  bool failed = false;
  // The returned text is ignored, since a failed initialisation promises no variable to read.
  variable(0, false, true, &failed);
  EXPECT_TRUE(failed);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("An error occurred while initializing the script 'sc': The column 'zz' is "
                                                "missing on input pin 0: Initialization of parameter variable 'p' failed.\n"));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  EXPECT_TRUE(action->errorFlag);
}

TEST_F(ParameterVariables, NoRowsOnThePinWarnOrStopTheRun) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    // Building anew in each pass gives an action with clear flags and sets the state back to
    // Running, which the aborting pass needs as its starting point. The 0 is the number of rows.
    build(QStringLiteral("<Parameter id='p' type='onecolumn'><meta>0</meta><data>c1</data></Parameter>"), 0);
    LogCapture log;
    bool failed = false;
    const QString v = variable(0, false, abort, &failed);
    EXPECT_EQ(failed, abort);
    // The value -1 is promised only when the run goes on.
    if (!abort) EXPECT_EQ(v, QStringLiteral("number:-1"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, MainUI::Error);
    EXPECT_EQ(log.lines()[0].text,
              QStringLiteral("%1: While initializing the script 'sc': There are no rows available on input pin 0 to "
                             "initialize the parameter variable 'p'.\n")
                  .arg(abort ? QStringLiteral("ERROR") : QStringLiteral("WARNING")));
    EXPECT_EQ(action->warningFlag, !abort);
    EXPECT_EQ(action->errorFlag, abort);
    EXPECT_EQ(gp.runningState.load(), abort ? GlobalParameters::Error : GlobalParameters::Running);
  }
}

TEST_F(ParameterVariables, APinBeyondTheInputsGivesMinusOneSilently) {
  // The action has one input, so pin 0 is the only valid one. The third meta, 99999999999, does
  // not fit into 32 bits; it has to count as out of range as well and must not wrap round to a pin
  // that exists.
  build(QStringLiteral("<Parameter id='p' type='onecolumn'><meta>1</meta><data>c1</data></Parameter>"
                       "<Parameter id='m' type='manycolumns'><data></data></Parameter>"
                       "<Parameter id='h' type='onecolumn'><meta>99999999999</meta><data>c1</data></Parameter>"));
  LogCapture log;
  EXPECT_EQ(variable(0), QStringLiteral("number:-1"));
  EXPECT_EQ(variable(2), QStringLiteral("number:-1"));
  bool failed = false;
  variable(0, false, true, &failed);
  // Here abort yields a failure by return value alone: nothing is logged and the state stays
  // Running. A caller that looks only at the running state would miss it.
  EXPECT_TRUE(failed);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
  // An empty list pulls no row.
  EXPECT_EQ(variable(1), QStringLiteral("object:"));
  // "object:" is also what a list holding one empty text would print, so the length is needed to
  // show that the list has no entries.
  EXPECT_EQ(scripttest::eval(engine, QStringLiteral("m.length")), QStringLiteral("0"));
  EXPECT_EQ(source->produced, 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(action->warningFlag);
}

TEST_F(ParameterVariables, GlobalParametersBecomeNumbersOrTexts) {
  gp.addParam(QStringLiteral("rate"), QStringLiteral("7"), false);
  // The name is now present twice, as 7 and as 12.5, to show which entry a parameter picks.
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("rate"), QStringLiteral("12.5")));
  gp.addParam(QStringLiteral("name"), QStringLiteral("abc"), false);
  // The two parameters with >1+1 differ in their meta: without one the expression is evaluated and
  // its result handed over as the text "2", with 'raw' the text reaches the script unchanged.
  build(QStringLiteral("<Parameter id='r' type='globalparam'>rate</Parameter>"
                       "<Parameter id='n' type='globalparam'>name</Parameter>"
                       "<Parameter id='u' type='globalparam'>nothere</Parameter>"
                       "<Parameter id='s' type='string'>&gt;1+1</Parameter>"
                       "<Parameter id='k' type='string'><data>&gt;1+1</data><meta>raw</meta></Parameter>"
                       "<Parameter id='b' type='bool'>1</Parameter>"
                       "<Parameter id='d' type='double'>2.5</Parameter>"
                       "<Parameter id='c' type='combobox'><data>3</data></Parameter>"
                       "<Parameter id='a' type='allcolumns'>x</Parameter>"));
  EXPECT_EQ(variable(0), QStringLiteral("number:12.5"));  // the last of that name
  EXPECT_EQ(variable(1), QStringLiteral("string:abc"));
  LogCapture log;
  bool failed = false;
  variable(2, false, false, &failed);
  // It fails although abort was false: a missing global parameter has no substitute value like the
  // -1 of a missing column.
  EXPECT_TRUE(failed);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("An error occurred while initializing the script 'sc'\nThe global parameter "
                                                "'nothere' is missing: Initialization of local parameter variable 'u' "
                                                "failed.\n"));
  EXPECT_TRUE(action->errorFlag);
  // The failure before does not block later calls; each parameter is initialised on its own.
  EXPECT_EQ(variable(3), QStringLiteral("string:2"));
  EXPECT_EQ(variable(4), QStringLiteral("string:>1+1"));
  EXPECT_EQ(variable(5), QStringLiteral("boolean:true"));
  EXPECT_EQ(variable(6), QStringLiteral("number:2.5"));
  EXPECT_EQ(variable(7), QStringLiteral("number:3"));
  // An allcolumns parameter succeeds without creating a variable. The call is made directly
  // because variable() would read the undeclared name; typeof alone may be applied to it.
  EXPECT_FALSE(action->initParameterVariables(action->parameters[8], &engine, false, false));
  EXPECT_EQ(scripttest::eval(engine, QStringLiteral("typeof a")), QStringLiteral("undefined"));
}

TEST_F(ParameterVariables, NumbersWithoutAScriptNumberGiveNullOrNaN) {
  // "NULL" parses as the missing float, which has no script number: the variable is null, as
  // a missing float cell reads. Every other NaN, whatever its bits, is NaN.
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("LIMIT"), QStringLiteral("NULL")));
  // The blanks around nan do not keep it from being read as a number; otherwise the result would
  // be a string.
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("N"), QStringLiteral(" nan ")));
  build(QStringLiteral("<Parameter id='l' type='globalparam'>LIMIT</Parameter>"
                       "<Parameter id='n' type='globalparam'>N</Parameter>"
                       "<Parameter id='d' type='double'>-nan(0x7000000000005)</Parameter>"
                       "<Parameter id='e' type='double'>nan(0x6000000000005)</Parameter>"
                       "<Parameter id='m' type='double'>-nan(0xfffffffffffff)</Parameter>"));
  EXPECT_EQ(variable(0), QStringLiteral("object:null"));
  // The text "object:null" would also fit a list holding the text null; strict comparison rules
  // that out.
  EXPECT_EQ(scripttest::eval(engine, QStringLiteral("l === null")), QStringLiteral("true"));
  EXPECT_EQ(variable(1), QStringLiteral("number:NaN"));
  // The bits 0xFFFF000000000005, 0x7FFE000000000005 (negated: 0xFFFE000000000005) and all ones.
  EXPECT_EQ(variable(2), QStringLiteral("number:NaN"));
  EXPECT_EQ(variable(3), QStringLiteral("number:NaN"));
  // Negating flips only the sign bit, so the script itself produces a NaN with other bits, and
  // that one too must still behave as a number.
  EXPECT_EQ(scripttest::eval(engine, QStringLiteral("String(-e) + ' ' + isNaN(-e)")), QStringLiteral("NaN true"));
  // Sign, exponent and all 52 payload bits are set. It gives null as LIMIT does, so a missing
  // float is recognised when it is spelled as a NaN too.
  EXPECT_EQ(variable(4), QStringLiteral("object:null"));
}

}  // namespace
