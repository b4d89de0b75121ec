// The file functions of scripts run for an action: loading and saving texts with their marks
// and encodings, tests, moves, copies, deletes, folders, listings and the TarvelinFile class,
// on a temporary folder and against the S3 test server.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScriptEngine>
#include <QSettings>

#include <unistd.h>

#include <memory>

#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptGlobals.h"
#include "platform/Settings.h"
#include "tests/common/S3DriveTest.h"
#include "tests/common/TestSupport.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// The explicit length keeps NUL bytes inside the data; building a QByteArray from a bare literal
// would stop at the first one, so "a\0b\0c" would shrink to a single byte.
QByteArray bytes(const char* b, int n) { return QByteArray(b, n); }

// gtest builds a new fixture object for each test, so script variables and changes to gp do not
// carry over from one test to the next. Settings and the current folder belong to the process or
// the installation, so a test that changes them has to put them back itself.
class ScriptFiles : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    dir = testsupport::makeTempDir(QStringLiteral("files"));
    // Putting the graph file in the temporary folder makes that folder the base for script paths
    // starting with ":/", as long as graphRelativePaths is on.
    gp.graphFile = dir + QStringLiteral("/g.tarvelin");
    gp.graphRelativePaths = true;
    action = scripttest::makeAction(QStringLiteral("<inlineTable idx='5'/>"), &gp);
    installScriptGlobals(action.get(), &gp, &engine);
    // T holds the folder without a trailing slash, which is why scripts write T + '/name'.
    engine.globalObject().setProperty(QStringLiteral("T"), QScriptValue(&engine, dir));
  }
  QString at(const QString& name) const { return dir + QLatin1Char('/') + name; }
  // Results are compared as text. Checks for null are therefore made inside the script with ===,
  // where null and an empty string stay distinct.
  QString js(const QString& code) { return eval(engine, code); }

  QString dir;
  GlobalParameters gp;
  std::unique_ptr<ActionItem> action;
  // Declared last so that it is destroyed first: the globals installed in it were given pointers
  // to action and gp, which must still exist while the engine goes away.
  QScriptEngine engine;
};

// Changes the current folder for one test and back.
class CurrentDir {
 public:
  // The old folder is saved in the initializer, before the body changes it. The destructor
  // restores it on each way out of the scope, including the early return of a failed ASSERT;
  // otherwise later relative paths in the process would resolve in the wrong folder.
  explicit CurrentDir(const QString& dir) : old_(QDir::currentPath()) { QDir::setCurrent(dir); }
  ~CurrentDir() { QDir::setCurrent(old_); }

 private:
  QString old_;
};

TEST_F(ScriptFiles, FileLoadLetsTheMarkWinAndReadsWhatTheEncodingSays) {
  struct Case {
    // Serves as trace label and as file name in the temporary folder. Do not call a case
    // "missing", because the check after the loop expects no file of that name.
    const char* name;
    QByteArray content;
    // arg() replaces each occurrence of %1, so a case may call fileLoad twice on the same file, as
    // "nulrest" does.
    const char* code;  // %1: the file's path, quoted
    const char* expected;
  };
  const Case cases[] = {
      {"ff", bytes("\xFF\xFE\x41\x00", 4), "fileLoad(%1)", "A"},
      {"ff1", bytes("\xFF\xFE\x41\x00", 4), "fileLoad(%1, 1)", "A"},
      {"ffonly", bytes("\xFF\xFE", 2), "fileLoad(%1) === ''", "true"},
      {"bomonly", bytes("\xEF\xBB\xBF", 3), "fileLoad(%1, 0) === ''", "true"},
      {"efff", bytes("\xEF\xFF\x42\x00", 4), "fileLoad(%1, 1)", "B"},
      {"utf8bom", bytes("\xEF\xBB\xBF\x68\xC3\xA9", 6), "fileLoad(%1, 0)", "h\u00e9"},
      {"empty", QByteArray(), "fileLoad(%1) === null", "true"},
      {"five", QByteArray("abcde"), "fileLoad(%1, 0).length", "2"},
      {"five16", bytes("a\0b\0c", 5), "fileLoad(%1, 0)", "ab"},
      // A NUL is a character like any other: the text goes on after it.
      {"nul", bytes("ab\0cd", 5), "fileLoad(%1, 1).length", "5"},
      {"nulrest", bytes("ab\0cd", 5), "fileLoad(%1, 1).substr(3) + fileLoad(%1, 1).charCodeAt(2)", "cd0"},
      {"zeros", bytes("\0\0\0\0", 4), "fileLoad(%1, 1).length", "4"},
      {"limit", QByteArray("h\xC3\xA9llo"), "fileLoad(%1, 1, 3)", "h\u00e9"},
      {"limit0", QByteArray("h\xC3\xA9llo"), "fileLoad(%1, 1, 0)", "h\u00e9llo"},
      {"limitneg", QByteArray("h\xC3\xA9llo"), "fileLoad(%1, 1, -5)", "h\u00e9llo"},
      {"limitbig", QByteArray("h\xC3\xA9llo"), "fileLoad(%1, 1, 1e12)", "h\u00e9llo"},
      // The installation's 8-bit code page (1252 by default): 0x80 is the euro sign.
      {"ansi", QByteArray("\xE9\x80"), "fileLoad(%1, 2)", "\u00e9\u20ac"},
      {"ansidefault", QByteArray("\xE9\x80"), "fileLoad(%1)", "\u00e9\u20ac"},
      {"ansiother", QByteArray("\xE9"), "fileLoad(%1, 9)", "\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = at(QString::fromLatin1(c.name));
    // ASSERT leaves the whole test, not just this case, since a script result for a file that was
    // not written would mean nothing.
    ASSERT_TRUE(writeFile(path, c.content));
    // The path goes between single quotes without escaping, so the temporary folder's name must
    // not contain a quote or a backslash.
    EXPECT_EQ(js(QString::fromLatin1(c.code).arg(QLatin1Char('\'') + path + QLatin1Char('\''))),
              QString::fromUtf8(c.expected));
  }
  // A missing file and a folder both answer null instead of throwing, unlike fileSave on a path it
  // cannot open.
  EXPECT_EQ(js(QStringLiteral("fileLoad(T + '/missing') === null")), QStringLiteral("true"));
  EXPECT_EQ(js(QStringLiteral("fileLoad(T) === null")), QStringLiteral("true"));
}

TEST_F(ScriptFiles, PathsAreDataWithOnlyTheGraphRelativeRule) {
  ASSERT_TRUE(writeFile(at(QStringLiteral("x.txt")), QByteArray("graph folder")));
  EXPECT_EQ(js(QStringLiteral("fileLoad(':/x.txt', 1)")), QStringLiteral("graph folder"));
  // Four backslashes here are two in the script source and one in the script's string, so the path
  // tested is :\x.txt.
  EXPECT_EQ(js(QStringLiteral("fileLoad(':\\\\x.txt', 1)")), QStringLiteral("graph folder"));
  // A ">" text is a file name, not an expression.
  EXPECT_EQ(js(QStringLiteral("fileLoad('>1+1') === null")), QStringLiteral("true"));
  // Created after the null check above, and in the temporary folder, so that the next block can
  // find the same name literally.
  ASSERT_TRUE(writeFile(at(QStringLiteral(">1+1")), QByteArray("literal")));
  {
    // A name without ":/" is resolved against the current folder, not the graph's, so the process
    // has to stand in the temporary folder for this lookup.
    const CurrentDir inside(dir);
    EXPECT_EQ(js(QStringLiteral("fileLoad('>1+1', 1)")), QStringLiteral("literal"));
    // 1 means an existing file, and 7 is the byte count of "literal".
    EXPECT_EQ(js(QStringLiteral("fileExist('>1+1') + ',' + fileSize('>1+1')")), QStringLiteral("1,7"));
  }
  // Saving follows the same ":/" rule as loading. Encoding 2 writes no mark, so the file must hold
  // exactly the one byte.
  EXPECT_EQ(js(QStringLiteral("fileSave(':/saved.txt', 'v', 2)")), QStringLiteral("0"));
  EXPECT_EQ(readFile(at(QStringLiteral("saved.txt"))), QByteArray("v"));
}

TEST_F(ScriptFiles, FileSaveWritesTheMarkAndTheBytesOfItsEncoding) {
  struct Case {
    const char* name;
    const char* code;  // %1: the file's path, quoted
    QByteArray written;
  };
  const Case cases[] = {
      {"a", "fileSave(%1, '', 0)", bytes("\xFF\xFE", 2)},
      {"u", "fileSave(%1, 'h\u00e9', 1)", bytes("\xEF\xBB\xBF\x68\xC3\xA9", 6)},
      {"d", "fileSave(%1, 'h\u00e9')", bytes("\xFF\xFE\x68\x00\xE9\x00", 6)},
      {"n", "fileSave(%1, 'h\u00e9', 2)", bytes("\x68\xC3\xA9", 3)},
      {"c", "fileSave(%1, '\u00e9\u20ac', 3)", bytes("\xE9\x80", 2)},
      {"l", "fileSave(%1, '\u00e9', 4)", bytes("\xE9", 1)},
      {"nul", "fileSave(%1, null, 2)", QByteArray("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = at(QString::fromLatin1(c.name));
    // fromUtf8 is needed because these scripts contain non-ASCII characters; fromLatin1 would turn
    // each of their UTF-8 bytes into a separate character.
    EXPECT_EQ(js(QString::fromUtf8(c.code).arg(QLatin1Char('\'') + path + QLatin1Char('\''))), QStringLiteral("0"));
    // The raw bytes are read without fileLoad, which would strip the mark and hide a matching
    // mistake in both directions.
    EXPECT_EQ(readFile(path), c.written);
  }
  // The size counts bytes on disk, mark included: 3 for the mark, 1 for "h" and 2 for the accented
  // letter.
  EXPECT_EQ(js(QStringLiteral("fileSize(T + '/u')")), QStringLiteral("6"));
  // An encoding it does not know changes nothing and says so.
  EXPECT_EQ(js(QStringLiteral("fileSave(T + '/u', 'x', 7)")), QStringLiteral("1"));
  // The encoding must be checked before the file is opened for writing, since opening would
  // already have emptied it. For the same reason the call with -1 must not leave a new file
  // behind.
  EXPECT_EQ(readFile(at(QStringLiteral("u"))), bytes("\xEF\xBB\xBF\x68\xC3\xA9", 6));
  EXPECT_EQ(js(QStringLiteral("fileSave(T + '/never', 'x', -1)")), QStringLiteral("1"));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("never"))));
  // An existing file is replaced.
  EXPECT_EQ(js(QStringLiteral("fileSave(T + '/u', 'z', 2) + fileLoad(T + '/u', 1)")), QStringLiteral("0z"));
  // A write that fails is reported, the mark's too.
  if (QFile::exists(QStringLiteral("/dev/full"))) {
    // On Linux this device opens normally but refuses each write as if the disk were full. The
    // second call has an empty text, so its mark is the one thing that can fail.
    EXPECT_EQ(js(QStringLiteral("fileSave('/dev/full', 'x', 2) + ',' + fileSave('/dev/full', '', 1)")),
              QStringLiteral("1,1"));
  }
  // A file that cannot be created throws.
  EXPECT_EQ(scripttest::thrownMessage(engine, QStringLiteral("fileSave(T + '/no/such/folder/x', 'a')")),
            QStringLiteral("Save File: cannot open file '%1' for write").arg(at(QStringLiteral("no/such/folder/x"))));
}

TEST_F(ScriptFiles, TheEightBitCodePageIsTheInstallationSetting) {
  // The setting outlives this test, so it has to be removed again below. The checks in between are
  // EXPECTs, which let the test run on to that removal.
  ASSERT_TRUE(Settings::setValue("ansiCodePage", "1251"));
  EXPECT_EQ(js(QStringLiteral("fileSave(T + '/cyr', '\u0416', 3)")), QStringLiteral("0"));
  // U+0416 is the single byte C6 in code page 1251.
  EXPECT_EQ(readFile(at(QStringLiteral("cyr"))), bytes("\xC6", 1));
  EXPECT_EQ(js(QStringLiteral("fileLoad(T + '/cyr', 2) == '\u0416'")), QStringLiteral("true"));
  auto settings = Settings::open();
  settings->remove(QStringLiteral("ansiCodePage"));
  // Writes the removal out, so that the next fileLoad, which looks the setting up through its own
  // access, sees it gone.
  settings->sync();
  // The file is unchanged, but its byte C6 is now read as 1252, giving U+00C6. This also shows
  // that the code page is looked up per call and not kept from the first use.
  EXPECT_EQ(js(QStringLiteral("fileLoad(T + '/cyr', 2)")), QStringLiteral("\u00c6"));
}

TEST_F(ScriptFiles, MissingArgumentsThrowTheirMessages) {
  // The methods of TarvelinFile must throw the same texts as the global functions. For functions
  // with two required arguments, giving just one counts as missing.
  const std::pair<const char*, const char*> cases[] = {
      {"fileLoad()", "Load File: no parameter?"},
      {"fileSave(T + '/x')", "Save File: no parameter?"},
      {"fileExist()", "File Exists: no parameter?"},
      {"fileSize()", "File size: no parameter?"},
      {"fileMove(T)", "File Move Error: must give 2 parameters:(source,dest)"},
      {"fileCopy(T)", "File Copy Error: must give 2 parameters:(source,dest)"},
      {"fileDelete()", "File Delete error: no parameter?"},
      {"mkDir()", "mkDir(): no parameter?"},
      {"dirList()", "QDir: no parameter?"},
      {"TarvelinFile().copy(T)", "File Copy Error: must give 2 parameters:(source,dest)"},
      {"TarvelinFile().move(T)", "File Move Error: must give 2 parameters:(source,dest)"},
      {"TarvelinFile().deleteFile()", "File Delete error: no parameter?"},
      {"TarvelinFile().mkDir()", "mkDir(): no parameter?"},
      {"TarvelinFile().size()", "File size: no parameter?"},
      {"TarvelinFile().exist()", "File Exists: no parameter?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(scripttest::thrownMessage(engine, QString::fromLatin1(c.first)), QString::fromLatin1(c.second));
  }
  // The fileSave case named this path but gave no text; it must throw before creating the file.
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("x"))));
}

TEST_F(ScriptFiles, TestsAndTheTarvelinFileClass) {
  ASSERT_TRUE(writeFile(at(QStringLiteral("f.txt")), QByteArray("123456")));
  // The answer is a kind, not a boolean: 2 for a folder, 1 for a file and 0 for nothing there or
  // an empty path.
  EXPECT_EQ(js(QStringLiteral("[fileExist(T), fileExist(T + '/f.txt'), fileExist(T + '/none'), fileExist('')].join()")),
            QStringLiteral("2,1,0,0"));
  // A missing file has a negative size, which keeps it apart from an empty file's 0. The exact
  // negative number is left open.
  EXPECT_EQ(js(QStringLiteral("fileSize(T + '/f.txt') + ',' + (fileSize(T + '/none') < 0)")), QStringLiteral("6,true"));
  // TarvelinFile works with and without new and ignores its arguments. The variable f stays in the
  // engine's global object, and the checks below depend on it.
  EXPECT_EQ(js(QStringLiteral("var f = TarvelinFile(), g = new TarvelinFile(1, 2);"
                              "Object.keys(f).join() + '|' + Object.keys(g).join()")),
            QStringLiteral("copy,move,deleteFile,mkDir,size,exist|copy,move,deleteFile,mkDir,size,exist"));
  EXPECT_EQ(js(QStringLiteral("[f.copy.length, f.move.length, f.deleteFile.length, f.mkDir.length, f.size.length,"
                              " f.exist.length].join()")),
            QStringLiteral("2,2,0,0,0,0"));
  EXPECT_EQ(js(QStringLiteral("[f.exist(T), f.exist(T + '/f.txt'), f.exist(T + '/none'), f.size(T + '/f.txt')].join()")),
            QStringLiteral("2,1,0,6"));
  // A method on a foreign `this` does nothing.
  EXPECT_EQ(js(QStringLiteral("[f.exist.call({}, T), f.mkDir.call(5, T + '/made'), f.size.call(ByteArray('a'), T)]"
                              ".every(function(v){ return v === undefined; })")),
            QStringLiteral("true"));
  // The mkDir call with 5 as its this value returned undefined; this confirms that it had no
  // effect on disk either.
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("made"))));
  // 0 means success. Missing parent folders are made along the way, and a folder that already
  // exists is a success as well.
  EXPECT_EQ(js(QStringLiteral("mkDir(T + '/d1/d2') + ',' + f.mkDir(T + '/d3') + ',' + mkDir(T + '/d1')")),
            QStringLiteral("0,0,0"));
  EXPECT_TRUE(QFileInfo(at(QStringLiteral("d1/d2"))).isDir());
  EXPECT_TRUE(QFileInfo(at(QStringLiteral("d3"))).isDir());
  // f.txt is a file, so nothing can be created below it and the answer is 1.
  EXPECT_EQ(js(QStringLiteral("mkDir(T + '/f.txt/sub')")), QStringLiteral("1"));
}

TEST_F(ScriptFiles, MoveCopyAndDeleteAnswerTrueOrFalseAndTheMethodsZeroOrNot) {
  ASSERT_TRUE(writeFile(at(QStringLiteral("src/a.csv")), QByteArray("new a")));
  ASSERT_TRUE(writeFile(at(QStringLiteral("src/b.csv")), QByteArray("new b")));
  ASSERT_TRUE(writeFile(at(QStringLiteral("src/c.txt")), QByteArray("c")));
  // Different contents under the same name show which of the two files survives each copy.
  ASSERT_TRUE(writeFile(at(QStringLiteral("dst/a.csv")), QByteArray("old a")));
  // Without the third argument same-named files are kept; with true they are replaced.
  EXPECT_EQ(js(QStringLiteral("fileCopy(T + '/src/*.csv', T + '/dst')")), QStringLiteral("true"));
  // The copy above answered true although this file was skipped: keeping an existing file does not
  // count as a failure.
  EXPECT_EQ(readFile(at(QStringLiteral("dst/a.csv"))), QByteArray("old a"));
  EXPECT_EQ(readFile(at(QStringLiteral("dst/b.csv"))), QByteArray("new b"));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("dst/c.txt"))));
  EXPECT_EQ(js(QStringLiteral("fileCopy(T + '/src/*.csv', T + '/dst', true)")), QStringLiteral("true"));
  EXPECT_EQ(readFile(at(QStringLiteral("dst/a.csv"))), QByteArray("new a"));
  // A pattern that matches no file is a failure, not an empty success.
  EXPECT_EQ(js(QStringLiteral("fileCopy(T + '/src/*.xls', T + '/dst')")), QStringLiteral("false"));
  EXPECT_EQ(js(QStringLiteral("TarvelinFile().copy(T + '/src/c.txt', T + '/dst/c2.txt')")), QStringLiteral("0"));
  EXPECT_EQ(readFile(at(QStringLiteral("dst/c2.txt"))), QByteArray("c"));

  // The same move answers true from the global and 0 from the method.
  ASSERT_TRUE(writeFile(at(QStringLiteral("m1")), QByteArray("m")));
  // The three moves depend on each other: m1 becomes m2 here, then m2 becomes m3 through the
  // method.
  EXPECT_EQ(js(QStringLiteral("fileMove(T + '/m1', T + '/m2')")), QStringLiteral("true"));
  EXPECT_EQ(js(QStringLiteral("TarvelinFile().move(T + '/m2', T + '/m3')")), QStringLiteral("0"));
  EXPECT_EQ(readFile(at(QStringLiteral("m3"))), QByteArray("m"));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("m2"))));
  EXPECT_EQ(js(QStringLiteral("fileMove(T + '/none', T + '/m4')")), QStringLiteral("false"));
  // The method returns a number where 0 is success, so truth tests read the opposite way from the
  // global function. Which nonzero number a failure gives is not fixed here.
  EXPECT_NE(js(QStringLiteral("TarvelinFile().move(T + '/none', T + '/m4')")), QStringLiteral("0"));

  // A wildcard delete removes only the matching files.
  ASSERT_TRUE(writeFile(at(QStringLiteral("del/x.tmp")), QByteArray("1")));
  ASSERT_TRUE(writeFile(at(QStringLiteral("del/y.tmp")), QByteArray("2")));
  ASSERT_TRUE(writeFile(at(QStringLiteral("del/z.csv")), QByteArray("3")));
  EXPECT_EQ(js(QStringLiteral("fileDelete(T + '/del/*.tmp')")), QStringLiteral("true"));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("del/x.tmp"))));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("del/y.tmp"))));
  EXPECT_TRUE(QFile::exists(at(QStringLiteral("del/z.csv"))));
  EXPECT_EQ(js(QStringLiteral("TarvelinFile().deleteFile(T + '/del/z.csv')")), QStringLiteral("0"));
  EXPECT_FALSE(QFile::exists(at(QStringLiteral("del/z.csv"))));
  // A folder with contents goes only with force.
  ASSERT_TRUE(writeFile(at(QStringLiteral("full/f")), QByteArray("f")));
  // The refused delete must leave the folder for the forced one on the next line.
  EXPECT_EQ(js(QStringLiteral("fileDelete(T + '/full')")), QStringLiteral("false"));
  EXPECT_EQ(js(QStringLiteral("fileDelete(T + '/full', true)")), QStringLiteral("true"));
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("full"))));
}

// Adds a small tree to the temporary folder. The contents are 1, 2 and 3 bytes long so that sizes
// can tell the files apart, and .h is a hidden folder whose file should not turn up in recursive
// listings.
class ScriptDirList : public ScriptFiles {
 protected:
  void SetUp() override {
    // Must come first, because at() needs the folder and the helper below needs the engine.
    ScriptFiles::SetUp();
    ASSERT_TRUE(writeFile(at(QStringLiteral("A.csv")), QByteArray("a")));
    ASSERT_TRUE(writeFile(at(QStringLiteral("b.csv")), QByteArray("bb")));
    ASSERT_TRUE(writeFile(at(QStringLiteral("sub/c.csv")), QByteArray("ccc")));
    ASSERT_TRUE(writeFile(at(QStringLiteral(".h/d.csv")), QByteArray("d")));
    // A link back to the top: a listing that followed it would never end.
    ASSERT_EQ(symlink(QFile::encodeName(dir).constData(), QFile::encodeName(at(QStringLiteral("sub/up"))).constData()), 0);
    // Reduces a listing to its file names in order. It calls map, so dirList has to return a real
    // script array.
    eval(engine, QStringLiteral("function names(l) { return l.map(function(e){ return e.fileName; }).join(); }"));
  }
};

TEST_F(ScriptDirList, RecursivePatternsListTheFolderFirstThenItsVisibleSubFolders) {
  // "**" descends into sub folders, with a folder's own files ahead of theirs. d.csv is absent
  // because .h is hidden, and the files do not repeat through the link sub/up.
  EXPECT_EQ(js(QStringLiteral("names(dirList(T + '/', '**.csv'))")), QStringLiteral("A.csv,b.csv,c.csv"));
  // absolutePath is the folder that contains the entry, not the entry's full path; index 2 is
  // c.csv, found in sub.
  EXPECT_EQ(js(QStringLiteral("dirList(T, '**.csv')[2].absolutePath")), dir + QStringLiteral("/sub"));
  EXPECT_EQ(js(QStringLiteral("dirList(T, '**.csv')[0].absolutePath")), dir);
  EXPECT_EQ(js(QStringLiteral("names(dirList(T, '*.csv'))")), QStringLiteral("A.csv,b.csv"));
  // A pattern is one wildcard, not a list.
  EXPECT_EQ(js(QStringLiteral("dirList(T, '*.csv;*.txt').length")), QStringLiteral("0"));
  EXPECT_EQ(js(QStringLiteral("names(dirList(T, '[Ab].csv'))")), QStringLiteral("A.csv,b.csv"));
}

TEST_F(ScriptDirList, DefaultsKeepTheSpecialEntriesAndSortByNameIgnoringCase) {
  // With no pattern or filter, "." and ".." are listed while the hidden .h is not.
  EXPECT_EQ(js(QStringLiteral("names(dirList(T))")), QStringLiteral(".,..,A.csv,b.csv,sub"));
  EXPECT_EQ(js(QStringLiteral("names(dirList(T + '/'))")), js(QStringLiteral("names(dirList(T))")));
  EXPECT_EQ(js(QStringLiteral("names(dirList(T, '', DirSort_Reversed, DirFilter_Files))")), QStringLiteral("b.csv,A.csv"));
  // The filters are bits joined with |, here 7 | 256 | 4096 = 4359. Hidden brings in .h, and
  // NoDotAndDotDot takes out the two special entries.
  EXPECT_EQ(js(QStringLiteral("names(dirList(T, '*', 0, DirFilter_AllEntries | DirFilter_Hidden | DirFilter_NoDotAndDotDot))")),
            QStringLiteral(".h,A.csv,b.csv,sub"));
  // Drives and system entries select nothing more here.
  EXPECT_EQ(js(QStringLiteral("names(dirList(T, '*', 0, DirFilter_Files | DirFilter_System | DirFilter_Drives))")),
            QStringLiteral("A.csv,b.csv"));
  // A missing folder gives an empty array, not null, so scripts can loop over the result without a
  // check.
  EXPECT_EQ(js(QStringLiteral("dirList(T + '/missing').length + ',' + Array.isArray(dirList(T + '/missing'))")),
            QStringLiteral("0,true"));
}

TEST_F(ScriptDirList, EntriesCarryTheirPropertiesInOrderAndTheSizeOnlyWhenAsked) {
  // The literal 2 is DirFilter_Files, and the fifth argument 1 asks for sizes.
  EXPECT_EQ(js(QStringLiteral("names(dirList(T, '*', 0, 2, 1))")), QStringLiteral("A.csv,b.csv"));
  EXPECT_EQ(js(QStringLiteral("Object.keys(dirList(T, '*', 0, 2, 1)[1]).join()")),
            QStringLiteral("absolutePath,fileName,created,modified,lastRead,isDir,isFile,isHidden,isReadable,"
                           "isWritable,isExecutable,size"));
  EXPECT_EQ(js(QStringLiteral("dirList(T, '*', 0, 2, 1).map(function(e){ return e.size; }).join()")),
            QStringLiteral("1,2"));
  // Without the fifth argument the property is absent altogether. The "in" test proves that, where
  // reading it would give undefined in either case.
  EXPECT_EQ(js(QStringLiteral("'size' in dirList(T, '*', 0, 2)[0]")), QStringLiteral("false"));
  EXPECT_EQ(js(QStringLiteral("var e = dirList(T, 'sub', 0, 1)[0]; [e.isDir, e.isFile, e.isHidden].join()")),
            QStringLiteral("true,false,false"));
  // 1 | 256 is DirFilter_Dirs with DirFilter_Hidden; without the second bit the list would be
  // empty and h undefined.
  EXPECT_EQ(js(QStringLiteral("var h = dirList(T, '.h', 0, 1 | 256)[0]; h.isHidden")), QStringLiteral("true"));
  // The local file time, labelled UTC.
  const QDateTime local = QFileInfo(at(QStringLiteral("b.csv"))).lastModified();
  // Keeps the local clock reading but declares it UTC. In a zone two hours ahead, a file changed
  // at 14:30 local time (12:30 UTC) is reported as 14:30 UTC, so getTime() is two hours later than
  // the real instant.
  const qint64 labelled = QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
  EXPECT_EQ(js(QStringLiteral("dirList(T, 'b.csv')[0].modified.getTime()")), QString::number(labelled));
  // Just the type is checked, since the creation time a file system records varies.
  EXPECT_EQ(js(QStringLiteral("dirList(T, 'b.csv')[0].created instanceof Date")), QStringLiteral("true"));
}

TEST_F(ScriptFiles, TheListingConstantsAreQtsFlags) {
  // Scripts may pass the bare numbers, so these values must not change. DoNotSort is 3, the same
  // bits as ByTime | BySize, and therefore not an independent flag.
  EXPECT_EQ(js(QStringLiteral("[DirSort_ByName, DirSort_ByTime, DirSort_BySize, DirSort_ByExtension, DirSort_DoNotSort,"
                              " DirSort_DirsFirst, DirSort_DirsLast, DirSort_Reversed, DirSort_IgnoreCase,"
                              " DirSort_LocaleAware].join()")),
            QStringLiteral("0,1,2,128,3,4,32,8,16,64"));
  // AllEntries is 1 | 2 | 4 = 7. NoDotAndDotDot has a bit of its own, 4096, and is not the sum of
  // NoDot and NoDotDot, 8192 + 16384 = 24576.
  EXPECT_EQ(js(QStringLiteral("[DirFilter_Dirs, DirFilter_AllDirs, DirFilter_Files, DirFilter_Drives,"
                              " DirFilter_NoSymLinks, DirFilter_NoDotAndDotDot, DirFilter_NoDot, DirFilter_NoDotDot,"
                              " DirFilter_AllEntries, DirFilter_Readable, DirFilter_Writable, DirFilter_Executable,"
                              " DirFilter_Modified, DirFilter_Hidden, DirFilter_System, DirFilter_CaseSensitive].join()")),
            QStringLiteral("1,1024,2,4,8,4096,8192,16384,7,16,32,64,128,256,512,2048"));
}

// ---- Against the S3 test server ----

class ScriptFilesS3 : public testsupport::S3DriveTest {
 protected:
  void SetUp() override {
    S3DriveTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the setup would carry on with no usable server.
    if (HasFatalFailure()) return;
    scripttest::registerRuntime();
    action = scripttest::makeAction(QStringLiteral("<inlineTable idx='6'/>"), &gp);
    installScriptGlobals(action.get(), &gp, &engine);
    // The path has no bucket in it: s3:/k.txt stands for the key k.txt in the bucket the base
    // fixture provides.
    engine.globalObject().setProperty(QStringLiteral("K"), QScriptValue(&engine, QStringLiteral("s3:/k.txt")));
  }
  // As in the local fixture, action comes before the engine so that it outlives it; gp is a member
  // of the base class and outlives both.
  std::unique_ptr<ActionItem> action;
  QScriptEngine engine;
};

// The steps build on each other: the object saved first is what the later calls read, measure and
// finally delete.
TEST_F(ScriptFilesS3, SaveLoadTestAndDeleteAnObject) {
  EXPECT_EQ(eval(engine, QStringLiteral("fileSave(K, 'v', 2)")), QStringLiteral("0"));
  QByteArray stored;
  // Asks the server directly, so that a mistake shared by fileSave and fileLoad cannot cancel out.
  // Encoding 2 adds no mark, which is why the object is exactly one byte.
  ASSERT_TRUE(server().getObject(bucket(), QStringLiteral("k.txt"), &stored));
  EXPECT_EQ(stored, QByteArray("v"));
  EXPECT_EQ(eval(engine, QStringLiteral("fileLoad(K)")), QStringLiteral("v"));
  EXPECT_EQ(eval(engine, QStringLiteral("fileExist(K) + ',' + fileSize(K)")), QStringLiteral("1,1"));
  // The byte of "v" is 76 hex, whose base64 form is "dg==".
  EXPECT_EQ(eval(engine, QStringLiteral("fileBinaryLoad(K).base64()")), QStringLiteral("dg=="));
  EXPECT_EQ(eval(engine, QStringLiteral("fileDelete(K)")), QStringLiteral("true"));
  EXPECT_FALSE(server().objectExists(bucket(), QStringLiteral("k.txt")));
  // After the delete, a missing object behaves like a missing local file: fileExist gives 0 and
  // fileLoad gives null, with nothing thrown.
  EXPECT_EQ(eval(engine, QStringLiteral("fileExist(K) + ',' + (fileLoad(K) === null)")), QStringLiteral("0,true"));
}

}  // namespace
