// The stateless global functions of every engine, through scripts.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QScriptEngine>

#include <climits>

#include "engine/core/CommandLine.h"
#include "engine/core/ScriptGlobals.h"
#include "foundation/Bcrypt.h"
#include "foundation/EncryptedStream.h"
#include "script/engine/GeneralScriptFunctions.h"
#include "tests/common/TestSupport.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;
using scripttest::thrownMessage;

namespace {

// Runs script snippets against the functions that installScriptGlobals puts into an engine, and
// compares the result, the thrown message, the log or the written files with fixed expectations.
// The fixture prepares a fresh engine for a test, and run() evaluates a snippet in it and yields
// the result as text. The parameterised suites reuse that fixture with tables of snippets, so a
// new case is usually a new table row. The tests of exit() stand apart: the call ends the process,
// so they need a child process with its own engine. The registry tests work on files below
// XDG_CONFIG_HOME, which the environment must set.
class GeneralFunctions : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    installScriptGlobals(nullptr, nullptr, &engine);
  }
  QString run(const QString& code) { return eval(engine, code); }
  QScriptEngine engine;
};

// ---- commandLineToSL, the splitter behind commandLineToArray ----

struct SplitCase {
  // Written as a C++ literal, so one level of backslashes is gone before the splitter sees the
  // text.
  const char* input;
  // An empty list differs from a list with one empty text: an input of two quotes gives one empty
  // token, an empty input gives none.
  std::vector<const char*> tokens;
};

class CommandLineSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplit, GivesTheTokens) {
  // Compared as a whole list, so the number of tokens and their order count as well as their
  // texts.
  QStringList expected;
  for (const char* t : GetParam().tokens) expected << QString::fromUtf8(t);
  EXPECT_EQ(commandLineToSL(QString::fromUtf8(GetParam().input)), expected);
}

// Quotes group words only when they open a token: ab"c d" splits at the blank and keeps both
// quotes. Inside a quoted token a doubled or backslashed quote stands for one quote, and a closing
// quote followed directly by text stays as text. Two backslashes before a quote become one, while
// a backslash before another character is kept, as in C:\dir. A quote left open runs to the end of
// the input, so a lone quote at the end still gives an empty token.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineSplit,
    testing::Values(SplitCase{"a b  c", {"a", "b", "c"}}, SplitCase{"\"a b\" c", {"a b", "c"}},
                    SplitCase{"\"abc\"def", {"abc\"def"}}, SplitCase{"ab\"c d\"", {"ab\"c", "d\""}},
                    SplitCase{"\"a\"\"b\"", {"a\"b"}}, SplitCase{"\"a\\\"b\"", {"a\"b"}},
                    SplitCase{"a\\\\\"b c", {"a\\b", "c"}}, SplitCase{"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
                    SplitCase{"\"\"", {""}}, SplitCase{"\"a\\\\\\\"b\"", {"a\\\"b"}},
                    SplitCase{"\"a b", {"a b"}}, SplitCase{"x \"", {"x", ""}}, SplitCase{"", {}},
                    SplitCase{" \t\r\n", {}}));

TEST_F(GeneralFunctions, CommandLineToArrayHandsTheTokensToTheScript) {
  // The count in front tells three tokens from a single token that happens to contain the
  // separator.
  EXPECT_EQ(run(QStringLiteral("var t = commandLineToArray('a \"b c\" d'); t.length + ':' + t.join('|')")),
            QStringLiteral("3:a|b c|d"));
  // Blanks alone give an empty array and not null, so a script can read length without a check.
  EXPECT_EQ(run(QStringLiteral("commandLineToArray('   ').length")), QStringLiteral("0"));
}

// ---- Missing arguments ----

struct MissingCase {
  const char* call;
  // The exact exception text; an empty text means that the snippet must not throw.
  const char* message;
};

// Takes the parameter through WithParamInterface because the fixture is already a testing::Test;
// TestWithParam would bring in a second one.
class MissingArguments : public GeneralFunctions, public testing::WithParamInterface<MissingCase> {};

TEST_P(MissingArguments, ThrowTheFunctionsOwnMessage) {
  EXPECT_EQ(thrownMessage(engine, QString::fromUtf8(GetParam().call)), QString::fromUtf8(GetParam().message));
}

// Texts are compared exactly, so the spelling belongs to the contract: isNumber() reports itself
// as IsNumber(). Functions with several required arguments are called with too few: two of three
// for computeS3Hmac and setRegistry, one of two for computeAzureHmac and getRegistry. Backslashes
// in the registry keys pass two levels of escaping, so four here are one in the key.
INSTANTIATE_TEST_SUITE_P(
    Messages, MissingArguments,
    testing::Values(MissingCase{"trim()", "trim(): Missing argument"}, MissingCase{"atob64()", "atob64(): Missing argument"},
                    MissingCase{"b64toa()", "b64toa(): Missing argument"}, MissingCase{"print()", "print(): Missing argument"},
                    MissingCase{"isNumber()", "IsNumber(): Missing argument"},
                    MissingCase{"toNumber()", "ToNumber(): Missing argument"},
                    MissingCase{"getEnv()", "getEnv(): Missing argument"},
                    MissingCase{"commandLineToArray()", "commandLineToArray(): Missing argument"},
                    MissingCase{"computeS3HashCode()", "missing parameter"},
                    MissingCase{"computeS3Hmac('a', 'b')", "missing parameter"},
                    MissingCase{"computeAzureHmac('a')", "missing parameter"},
                    MissingCase{"computeHuaweiHmac('a')", "missing parameter"},
                    MissingCase{"computeSHA1()", "missing parameter"}, MissingCase{"computeBCrypt()", "missing parameter"},
                    MissingCase{"computeACrypt()", "missing parameter"},
                    MissingCase{"getRegistry('HKCU\\\\Software\\\\Acme\\\\Tool')", "missing parameter"},
                    MissingCase{"setRegistry('HKCU\\\\Software\\\\Acme\\\\Tool', 'k')", "missing parameter"},
                    MissingCase{"urlEncode()", "URLEncode: missing parameter"},
                    MissingCase{"xmlEncode()", "XMLEncode: missing parameter"},
                    MissingCase{"jsonEncode()", "JsonEncode: missing parameter"},
                    MissingCase{"b64Encode()", "B64Encode: missing parameter"},
                    MissingCase{"b64Decode()", "B64Decode: missing parameter"},
                    // Functions without a message do not check.
                    MissingCase{"sleep(); sleep(-5); clearLog(); nearUniqueRandomID()", ""}));

// ---- Text and numbers ----

struct ValueCase {
  const char* code;
  // The result after conversion to text. Where null must be told from an empty text, the snippet
  // compares with === itself and the expected result is "true".
  const char* result;
};

// Instantiated twice, for texts and for digests; the prefix of the instantiation keeps the test
// names apart.
class Values : public GeneralFunctions, public testing::WithParamInterface<ValueCase> {};

TEST_P(Values, Give) { EXPECT_EQ(run(QString::fromUtf8(GetParam().code)), QString::fromUtf8(GetParam().result)); }

// isNumber() wants the whole text to be a number unless its second argument is false, when the
// leading 12 of 12ab is enough. The encoders differ in how they take characters: atob64 turns é
// into its UTF-8 bytes C3 A9, giving w6k=, while b64Encode takes U+00FF as the single byte FF,
// giving YWL/. b64Decode skips characters outside the alphabet, so YW*Jj reads like YWJj.
// xmlEncode replaces blanks at the two ends by &#32;.
INSTANTIATE_TEST_SUITE_P(
    Texts, Values,
    testing::Values(
        ValueCase{"trim(null) === null && trim(undefined) === null", "true"}, ValueCase{"'[' + trim('  a b \\t') + ']'", "[a b]"},
        ValueCase{"isNumber('12ab')", "false"}, ValueCase{"isNumber('12ab', false)", "true"},
        ValueCase{"isNumber('1,5')", "false"}, ValueCase{"isNumber(' -1.5e3 ')", "true"},
        ValueCase{"isNumber(null)", "false"}, ValueCase{"isNumber('')", "false"},
        ValueCase{"toNumber(' 7.5')", "7.5"}, ValueCase{"toNumber('') === null", "true"},
        ValueCase{"toNumber('abc') === null", "true"}, ValueCase{"toNumber(undefined) === null", "true"},
        ValueCase{"typeof toNumber('3')", "number"},
        // "null" parses as the missing float, which has no script number; "nan" is a number.
        ValueCase{"toNumber('NULL') === null && toNumber('null') === null", "true"},
        ValueCase{"String(toNumber('NULL'))", "null"},
        ValueCase{"typeof toNumber('nan') + ' ' + isNaN(toNumber('nan')) + ' ' + -toNumber('nan') + ' ' + toNumber('-inf')",
                  "number true NaN -Infinity"},
        ValueCase{"atob64('é')", "w6k="},
        ValueCase{"atob64(null) === null && b64toa(null) === null", "true"},
        ValueCase{"b64toa(atob64('plain'))", "plain"},
        // "ab", a zero byte, "cd": b64Decode stops at the zero, b64toa keeps every byte.
        ValueCase{"b64Decode('YWIAY2Q=')", "ab"}, ValueCase{"b64toa('YWIAY2Q=').length", "5"},
        ValueCase{"b64toa('YWIAY2Q=').charCodeAt(2)", "0"}, ValueCase{"b64Encode('ab\\u00ff')", "YWL/"},
        ValueCase{"b64Decode('YW*Jj')", "abc"}, ValueCase{"urlEncode('a b~é/')", "a+b~%C3%A9%2F"},
        ValueCase{"xmlEncode(' a<&b ')", "&#32;a&lt;&amp;b&#32;"},
        ValueCase{"jsonEncode('q\"b\\\\\\n\\u0001')", "q\\\"b\\\\\\n\\u0001"},
        ValueCase{"isLinux() + ',' + isInteractiveRun()", "true,false"},
        ValueCase{"tarvelinID().indexOf('Tarvelin v4.20 - released ')", "0"},
        ValueCase{"getEnv('TARVELIN_SURELY_NOT_SET') === ''", "true"}, ValueCase{"getEnv(null) === ''", "true"},
        ValueCase{"typeof nearUniqueRandomID()", "number"}));

TEST_F(GeneralFunctions, GetEnvReadsTheProcessEnvironment) {
  // Two UTF-8 bytes for é, which must come back as one character and not as two.
  qputenv("TARVELIN_SCRIPT_TEST_VALUE", "v\xc3\xa9");
  EXPECT_EQ(run(QStringLiteral("getEnv('TARVELIN_SCRIPT_TEST_VALUE')")), QStringLiteral("v\u00e9"));
  // The environment belongs to the whole test process, so the variable is removed for the tests
  // that follow.
  qunsetenv("TARVELIN_SCRIPT_TEST_VALUE");
}

TEST_F(GeneralFunctions, PrintLogsAtLevelMessage) {
  // Must exist before the snippet runs, since the line is logged during the call.
  testsupport::LogCapture log;
  EXPECT_EQ(run(QStringLiteral("print('hello ' + 1)")), QStringLiteral("undefined"));
  // Ends the test on a wrong count, because the next checks index the first line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Message);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("hello 1"));
}

// ---- Digests and HMACs ----

INSTANTIATE_TEST_SUITE_P(
    Digests, Values,
    testing::Values(
        ValueCase{"computeSHA1('')", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        ValueCase{"computeS3HashCode('')", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // RFC 4231, cases 1 and 2.
        ValueCase{"var k = ''; for (var i = 0; i < 20; ++i) k += String.fromCharCode(11); computeS3Hmac('Hi There', k, true)",
                  "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        ValueCase{"computeS3Hmac('what do ya want for nothing?', 'Jefe', true)",
                  "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        ValueCase{"computeS3Hmac('what do ya want for nothing?', 'Jefe', false).length", "32"},
        // The signing key of AWS Signature Version 4's published example: each raw result is the next key.
        ValueCase{"var k = computeS3Hmac('20120215', 'AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY', false);"
                  "k = computeS3Hmac('us-east-1', k, false); k = computeS3Hmac('iam', k, false);"
                  "computeS3Hmac('aws4_request', k, true)",
                  "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"},
        ValueCase{"computeAzureHmac('GET\\n/x', 'YXp1cmUta2V5LWJ5dGVz')", "b6VH1ljagok9HZhh0dWb9CZkBoccpJBsUPjJ2sONUoA="},
        // RFC 2202, HMAC-SHA1 case 2, as Base64; the data is taken as UTF-8.
        ValueCase{"computeHuaweiHmac('what do ya want for nothing?', 'Jefe')", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
        ValueCase{"computeHuaweiHmac('é', 'k')", "YbzQERSz72q35aeK+dEiJrlS8f4="}));

TEST_F(GeneralFunctions, BCryptIsTheFoundationsHashOfTheTextAndItsZero) {
  // 60 characters of hash and the terminating zero, which fromLatin1 below needs to find the end.
  char expected[61];
  // Length 2 covers the x and its terminating zero, so the hashed bytes are 78 00. Comparing two
  // separate calls requires that both give the same salt, which is part of the text.
  bcryptHash(reinterpret_cast<const unsigned char*>("x"), 2, expected);
  const QString hash = run(QStringLiteral("computeBCrypt('x')"));
  // The prefix names the bcrypt variant 2a and the cost 10.
  EXPECT_TRUE(hash.startsWith(QStringLiteral("$2a$10$")));
  EXPECT_EQ(hash.size(), 60);
  EXPECT_EQ(hash, QString::fromLatin1(expected));
}

TEST_F(GeneralFunctions, ACryptIsTheGeneralCipherOfTheText) {
  const QString b64 = run(QStringLiteral("computeACrypt('secret é')"));
  const QByteArray bytes = QByteArray::fromBase64(b64.toLatin1());
  QString text;
  // Zero means success. The text is compared only after that, so a failed decryption shows as such
  // and not as a wrong text.
  ASSERT_EQ(decryptText(bytes.constData(), bytes.size(), &text), 0);
  EXPECT_EQ(text, QStringLiteral("secret \u00e9"));
}

// ---- Registry keys ----

QStringList filesUnder(const QString& dir) {
  QStringList files;
  // Hidden files and subdirectories are included, so that a file created at any depth changes the
  // list.
  QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  // QDirIterator promises no order, and the lists are compared element by element.
  files.sort();
  return files;
}

// The parts of a key map to a file and a group: after the root and Software come the directory
// Acme, the file Tool.ini and the group g, which holds the value k.
TEST_F(GeneralFunctions, RegistryKeysOfTheCurrentUserAreSettingsFilesOfTheirApplication) {
  const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // Without the variable the settings would land in the real configuration of the user who runs
  // the tests.
  ASSERT_FALSE(config.isEmpty());
  EXPECT_EQ(run(QStringLiteral("setRegistry('HKEY_CURRENT_USER\\\\Software\\\\Acme\\\\Tool\\\\g', 'k', 'v');"
                               "getRegistry('HKEY_CURRENT_USER\\\\Software\\\\Acme\\\\Tool\\\\g', 'k')")),
            QStringLiteral("v"));
  EXPECT_TRUE(QFileInfo::exists(config + QStringLiteral("/Acme/Tool.ini")));
  // The short root and "/" reach the same value; another group does not have it.
  EXPECT_EQ(run(QStringLiteral("getRegistry('HKCU/Software/Acme/Tool/g', 'k')")), QStringLiteral("v"));
  // The value was written in group g, so the same file read without a group does not show it.
  EXPECT_EQ(run(QStringLiteral("getRegistry('HKCU\\\\Software\\\\Acme\\\\Tool', 'k')")), QString());
  // Compared inside the script, to show that a missing value is an empty text and not null or
  // undefined.
  EXPECT_EQ(run(QStringLiteral("getRegistry('HKCU\\\\Software\\\\Acme\\\\Tool\\\\g', 'missing') === ''")),
            QStringLiteral("true"));
}

TEST_F(GeneralFunctions, RefusedRegistryKeysReadNothingAndWriteNothing) {
  // The directory above the configuration is watched, so that a key climbing out with .. would
  // show up as a new file.
  const QString root = QFileInfo(qEnvironmentVariable("XDG_CONFIG_HOME")).absolutePath();
  // Earlier tests may have left files here, so the list taken now is the reference and not an
  // empty one.
  const QStringList before = filesUnder(root);
  // Reasons for a refusal: a part that is .. or ., an empty part, a * in a name, another root, a
  // second part other than Software, and a key that ends before the application.
  const char* keys[] = {"HKCU\\\\Software\\\\..\\\\..\\\\x", "HKCU\\\\Software\\\\.\\\\x", "HKCU\\\\Software\\\\\\\\x",
                        "HKCU\\\\Software\\\\Acme\\\\..", "HKCU\\\\Software\\\\Ac*e\\\\Tool",
                        "HKEY_LOCAL_MACHINE\\\\Software\\\\Acme\\\\Tool", "HKCU\\\\Other\\\\Acme\\\\Tool",
                        "HKCU\\\\Software\\\\Acme", "/tmp/x/y/z"};
  for (const char* key : keys) {
    // Names the key in the failure output, since the keys share one expectation.
    SCOPED_TRACE(key);
    // Both places of %1 get the same key. A refusal is quiet: the script goes on after
    // setRegistry, and getRegistry gives an empty text.
    EXPECT_EQ(run(QStringLiteral("setRegistry('%1', 'k', 'v'); getRegistry('%1', 'k') === ''").arg(QLatin1String(key))),
              QStringLiteral("true"));
  }
  EXPECT_EQ(filesUnder(root), before);
}

// ---- Ending the process ----

void evaluateInFreshEngine(const char* code) {
  // Created inside the death test's child process. If exit() came back, this function would return
  // and EXPECT_EXIT would report that the process did not end.
  QScriptEngine engine;
  installScriptGlobals(nullptr, nullptr, &engine);
  engine.evaluate(QString::fromLatin1(code));
}

TEST(ScriptExit, EndsTheProcessWithTheCodeAndA255ForCodesLinuxCannotCarry) {
  scripttest::registerRuntime();
  // The empty pattern matches whatever the child writes to its error output.
  EXPECT_EXIT(evaluateInFreshEngine("exit(3)"), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(evaluateInFreshEngine("exit()"), testing::ExitedWithCode(0), "");
  // Linux keeps the low eight bits of an exit code: 300 would arrive as 44, hence the fixed 255.
  EXPECT_EXIT(evaluateInFreshEngine("exit(300)"), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(evaluateInFreshEngine("exit(-1)"), testing::ExitedWithCode(255), "");
  // Neither a number that is not one nor one too large for an int ends as a success.
  EXPECT_EXIT(evaluateInFreshEngine("exit(NaN)"), testing::ExitedWithCode(1), "");
  // Cut to 32 bits, this number would be 0 and look like a success. It is held at INT_MAX first
  // and then becomes 255.
  EXPECT_EXIT(evaluateInFreshEngine("exit(4294967296)"), testing::ExitedWithCode(255), "");
}

struct ExitCodeCase {
  const char* argument;  // a script expression
  // The code as a full int. Fitting it to what Linux can carry comes later, in exit(): 4294967296
  // gives INT_MAX here but 255 in the test above.
  int code;
  const char* line;      // the line logged, or null
};

class ScriptExitCode : public testing::TestWithParam<ExitCodeCase> {};

TEST_P(ScriptExitCode, IsTheWholeNumberOrOneForWhatIsNoNumber) {
  const ExitCodeCase& c = GetParam();
  QScriptEngine engine;
  // Evaluated before the log is captured, so that the log holds the lines of the conversion alone.
  const QScriptValue argument = engine.evaluate(QString::fromUtf8(c.argument));
  testsupport::LogCapture log;
  EXPECT_EQ(GeneralScriptFunctions::scriptExitCode(argument), c.code);
  if (c.line == nullptr) {
    EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
  } else {
    EXPECT_TRUE(log.contains(QString::fromUtf8(c.line))) << log.all().toStdString();
  }
}

// Fractions are cut towards zero, so -2.5 gives -2, and finite numbers beyond an int are held at
// its limits. Infinity is refused instead of held. null and a blank text would convert to 0 in
// JavaScript, which as an exit code means success; here they end with 1 and a logged line.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ScriptExitCode,
    testing::Values(ExitCodeCase{"3", 3, nullptr}, ExitCodeCase{"3.9", 3, nullptr}, ExitCodeCase{"-2.5", -2, nullptr},
                    ExitCodeCase{"'12'", 12, nullptr}, ExitCodeCase{"true", 1, nullptr}, ExitCodeCase{"' 7 '", 7, nullptr},
                    ExitCodeCase{"4294967296", INT_MAX, nullptr}, ExitCodeCase{"-1e12", INT_MIN, nullptr},
                    ExitCodeCase{"NaN", 1, "Exit code NaN is not a number: ending with 1"},
                    ExitCodeCase{"'abc'", 1, "Exit code abc is not a number: ending with 1"},
                    ExitCodeCase{"null", 1, "Exit code null is not a number: ending with 1"},
                    ExitCodeCase{"undefined", 1, "Exit code undefined is not a number: ending with 1"},
                    ExitCodeCase{"Infinity", 1, "Exit code Infinity is not a number: ending with 1"},
                    ExitCodeCase{"' '", 1, "Exit code   is not a number: ending with 1"},
                    ExitCodeCase{"({})", 1, "Exit code [object Object] is not a number: ending with 1"}));

}  // namespace
