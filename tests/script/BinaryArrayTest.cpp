// Byte arrays of scripts: ByteArray's encodings, digests and Base64, fileBinaryLoad's offsets
// and limits, append and appendFile, and the wrapper the process runner shares.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QScriptEngine>

#include <memory>

#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptGlobals.h"
#include "script/classes/YrimBinaryArray.h"
#include "tests/common/TestSupport.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// The tests on this fixture run scripts in an engine of their own, whose globals are tied to a
// temporary folder. SetUp gives scripts the folder's path as T and a function hex that shows an
// array's bytes, and js returns a script's result as text for the comparison. Variables a script
// declares stay in the engine, so later js calls of the same test go on using them.
class BinaryArrays : public testing::Test {
 protected:
  // The script function hex gathers six bits per Base64 character and writes two digits as soon as
  // eight bits are held. For 'a' the text is YQ==, with the values 24 and 16: (24 << 6 | 16) >> 4
  // is 97, written 61, and the four bits left over are padding.
  void SetUp() override {
    scripttest::registerRuntime();
    dir = testsupport::makeTempDir(QStringLiteral("bytes"));
    // The graph path is set without writing a file there. Its folder is where fileBinaryLoad is
    // expected to find ':/ten'.
    gp.graphFile = dir + QStringLiteral("/g.tarvelin");
    gp.graphRelativePaths = true;
    action = scripttest::makeAction(QStringLiteral("<inlineTable idx='8'/>"), &gp);
    installScriptGlobals(action.get(), &gp, &engine);
    engine.globalObject().setProperty(QStringLiteral("T"), QScriptValue(&engine, dir));
    // The bytes of an array, as hexadecimal text, through its Base64 form.
    eval(engine, QStringLiteral("function hex(a) { var s = a.base64(), t = '', k ="
                                " 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', bits = 0, n = 0;"
                                " for (var i = 0; i < s.length && s[i] != '='; ++i) { bits = (bits << 6) | k.indexOf(s[i]);"
                                " n += 6; if (n >= 8) { n -= 8; var b = (bits >> n) & 255; t += (b < 16 ? '0' : '') +"
                                " b.toString(16); } } return t; }"));
  }
  QString at(const QString& name) const { return dir + QLatin1Char('/') + name; }
  QString js(const QString& code) { return eval(engine, code); }

  QString dir;
  GlobalParameters gp;
  std::unique_ptr<ActionItem> action;
  // Declared last and so destroyed first, while the action and parameters whose addresses it was
  // given still exist.
  QScriptEngine engine;
};

// The second argument picks the encoding: 2 gives two bytes per character, low byte first, and 1
// gives UTF-8. Code 0 turns the euro sign into the single byte 80. An unknown code such as 9 or -1
// gives an empty array, not an error. A first argument that is no string is turned into text, so
// undefined becomes nine bytes.
TEST_F(BinaryArrays, ByteArrayHoldsTheTextInItsEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"hex(ByteArray('abc', 2))", "610062006300"},
      {"hex(ByteArray('abc'))", "616263"},
      {"hex(ByteArray('abc', 1))", "616263"},
      {"ByteArray('abc', 9).size + ',' + ByteArray('abc', -1).size", "0,0"},
      {"hex(ByteArray('\u00e9\u20ac', 0))", "e980"},
      {"hex(ByteArray('\u00e9', 1))", "c3a9"},
      {"hex(ByteArray('\u00e9', 3))", "e9"},
      {"hex(ByteArray(5)) + ',' + ByteArray(undefined).size", "35,9"},
      {"ByteArray('abc', 2).size", "6"},
      {"new ByteArray('abcd').size", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The script is decoded as UTF-8 because the accented characters take several bytes in a
    // narrow literal; Latin-1 would split them into separate characters.
    EXPECT_EQ(js(QString::fromUtf8(c.first)), QString::fromLatin1(c.second));
  }
}

TEST_F(BinaryArrays, DigestsAndBase64) {
  EXPECT_EQ(js(QStringLiteral("ByteArray('abc').S3HashCode()")),
            QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // An empty array still has a digest, the one defined for zero bytes of input.
  EXPECT_EQ(js(QStringLiteral("ByteArray('').S3HashCode()")),
            QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(js(QStringLiteral("ByteArray('abc').md5HashCode()")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(js(QStringLiteral("ByteArray('').md5HashCode()")), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
  // The bytes ff fe make the six-bit groups 63, 63 and 56, the last filled up with two zero bits,
  // hence two slashes, a 4 and one padding sign.
  EXPECT_EQ(js(QStringLiteral("ByteArray('\u00ff\u00fe', 3).base64()")), QStringLiteral("//4="));
  EXPECT_EQ(js(QStringLiteral("ByteArray('').base64() === ''")), QStringLiteral("true"));
}

TEST_F(BinaryArrays, TheObjectFollowsTheClassPattern) {
  EXPECT_EQ(js(QStringLiteral("var a = ByteArray('ab'), b = new ByteArray('ab');"
                              "Object.keys(a).join() + '|' + Object.keys(b).join()")),
            QStringLiteral("size,S3HashCode,md5HashCode,appendFile,append,base64|"
                           "size,S3HashCode,md5HashCode,appendFile,append,base64"));
  EXPECT_EQ(js(QStringLiteral("[a.S3HashCode.length, a.md5HashCode.length, a.appendFile.length, a.append.length,"
                              " a.base64.length].join()")),
            QStringLiteral("0,0,1,1,0"));
  // The methods are separate function objects for each array, not shared between them.
  EXPECT_EQ(js(QStringLiteral("a.append === b.append")), QStringLiteral("false"));
  // A method on a foreign `this` does nothing.
  EXPECT_EQ(js(QStringLiteral("[a.S3HashCode.call({}), a.md5HashCode.call(5), a.base64.call(TarvelinFile()),"
                              " a.append.call({}, a), a.appendFile.call({}, T + '/foreign')]"
                              ".every(function(v){ return v === undefined; }) + ',' + a.size")),
            QStringLiteral("true,2"));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("foreign"))));
  // size is a snapshot a script may overwrite without touching the bytes.
  EXPECT_EQ(js(QStringLiteral("a.size = 99; hex(a)")), QStringLiteral("6162"));
  // A missing argument throws, whereas an unsuitable one is skipped by append or answered with
  // null by fileBinaryLoad.
  EXPECT_EQ(scripttest::thrownMessage(engine, QStringLiteral("ByteArray()")), QStringLiteral("'ByteArray' error in constructor"));
  EXPECT_EQ(scripttest::thrownMessage(engine, QStringLiteral("a.append()")), QStringLiteral("Append Binary Array: no parameter?"));
  EXPECT_EQ(scripttest::thrownMessage(engine, QStringLiteral("a.appendFile()")), QStringLiteral("Append Binary File: no parameter?"));
  EXPECT_EQ(scripttest::thrownMessage(engine, QStringLiteral("fileBinaryLoad()")), QStringLiteral("Load Binary File: no parameter?"));
}

TEST_F(BinaryArrays, AppendTakesTheSizesFirstAndSkipsWhatIsNoArray) {
  // An array appended to itself adds the two bytes it had before the call, so the copy ends at
  // four.
  EXPECT_EQ(js(QStringLiteral("var a = ByteArray('ab'); a.append(a); a.size + ':' + hex(a)")), QStringLiteral("4:61626162"));
  EXPECT_EQ(js(QStringLiteral("a.append(5, 'x', {}); a.size + ':' + hex(a)")), QStringLiteral("4:61626162"));
  // The array has 4 bytes here. It gains 1 for 'c', nothing for 5, 4 for itself and 2 for 'de',
  // which makes 11. Its own share is 4 and not 5, because its size is taken before 'c' is added.
  EXPECT_EQ(js(QStringLiteral("a.append(ByteArray('c'), 5, a, ByteArray('de')); a.size + ':' + hex(a)")),
            QStringLiteral("11:6162616263616261626465"));
  EXPECT_EQ(js(QStringLiteral("var e = ByteArray(''); e.append(e, ByteArray('', 9)); e.size")), QStringLiteral("0"));
}

TEST_F(BinaryArrays, FileBinaryLoadReadsAPartOrNull) {
  ASSERT_TRUE(writeFile(at(QStringLiteral("ten")), QByteArray("0123456789")));
  ASSERT_TRUE(writeFile(at(QStringLiteral("empty")), QByteArray()));
  // The arguments after the path are an offset and a length. An offset that is negative or not
  // below the file size gives null, which is also why the empty file does. A length of 0 gives an
  // empty array, a negative one reads to the end (10 - 2 = 8), and one too long is cut (10 - 9 =
  // 1).
  const std::pair<const char*, const char*> cases[] = {
      {"hex(fileBinaryLoad(T + '/ten'))", "30313233343536373839"},
      {"fileBinaryLoad(T + '/ten', 10) === null", "true"},
      {"fileBinaryLoad(T + '/ten', -1) === null", "true"},
      {"hex(fileBinaryLoad(T + '/ten', 2, 3))", "323334"},
      {"fileBinaryLoad(T + '/ten', 2, 0).size", "0"},
      {"fileBinaryLoad(T + '/ten', 2, -1).size", "8"},
      {"fileBinaryLoad(T + '/ten', 9, 100).size", "1"},
      {"fileBinaryLoad(T + '/empty') === null", "true"},
      {"fileBinaryLoad(T + '/missing') === null", "true"},
      {"fileBinaryLoad(T) === null", "true"},
      {"fileBinaryLoad(':/ten', 8).size", "2"},
      {"fileBinaryLoad('>1+1') === null", "true"},
      {"Object.keys(fileBinaryLoad(T + '/ten')).join()", "size,S3HashCode,md5HashCode,appendFile,append,base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(js(QString::fromLatin1(c.first)), QString::fromLatin1(c.second));
  }
}

TEST_F(BinaryArrays, AppendFileAddsTheBytesAtTheEndOfThePathAsGiven) {
  // Appending nothing counts as success and does not create the file.
  EXPECT_EQ(js(QStringLiteral("ByteArray('').appendFile(T + '/none.bin')")), QStringLiteral("0"));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("none.bin"))));
  // The sum is 0 because both calls succeed: the first creates the file, the second writes behind
  // its bytes.
  EXPECT_EQ(js(QStringLiteral("var a = ByteArray('ab'); a.appendFile(T + '/ap.bin') + a.appendFile(T + '/ap.bin')")),
            QStringLiteral("0"));
  EXPECT_EQ(readFile(at(QStringLiteral("ap.bin"))), QByteArray("abab"));
  // Missing parent folders are not created; a file that cannot be opened gives 1.
  EXPECT_EQ(js(QStringLiteral("a.appendFile(T + '/no/such/x')")), QStringLiteral("1"));
  // Bytes that do not reach the file are reported.
  if (QFile::exists(QStringLiteral("/dev/full"))) {
    // This Linux device can be opened but refuses writes as if the disk were full, so the result
    // is 2, not the 1 of a failed open.
    EXPECT_EQ(js(QStringLiteral("a.appendFile('/dev/full')")), QStringLiteral("2"));
  }
  // Relative to the current folder, without the graph-relative rule.
  const QString old = QDir::currentPath();
  // The current folder belongs to the whole process, so it is put back below. The check in between
  // does not leave the test when it fails, so the restore is still reached.
  ASSERT_TRUE(QDir::setCurrent(testsupport::makeTempDir(QStringLiteral("cwd"))));
  const QString cwd = QDir::currentPath();
  // The ':/' prefix that fileBinaryLoad resolves against the graph's folder has no such meaning
  // here, and the call fails with 1.
  EXPECT_EQ(js(QStringLiteral("a.appendFile('rel.bin') + ',' + a.appendFile(':/rel.bin')")), QStringLiteral("0,1"));
  QDir::setCurrent(old);
  EXPECT_EQ(readFile(cwd + QStringLiteral("/rel.bin")), QByteArray("ab"));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("rel.bin"))));
}

TEST_F(BinaryArrays, TheWrapperGivesOnlyTheMethodsAsked) {
  // The flags are combined bit by bit and select the methods; size is present without a flag of
  // its own.
  QScriptValue wrapped = wrapBinaryArray(&engine, QByteArray("xyz"), BinaryS3HashCode | BinaryAppendFile);
  engine.globalObject().setProperty(QStringLiteral("w"), wrapped);
  EXPECT_EQ(js(QStringLiteral("Object.keys(w).join() + ':' + w.size")), QStringLiteral("size,S3HashCode,appendFile:3"));
  EXPECT_EQ(js(QStringLiteral("w.S3HashCode() == ByteArray('xyz').S3HashCode()")), QStringLiteral("true"));
  // The wrapped array has no append method itself, yet append accepts it as an argument.
  EXPECT_EQ(js(QStringLiteral("var b = ByteArray('-'); b.append(w); hex(b)")), QStringLiteral("2d78797a"));
}

}  // namespace
