/*
 * Gives scripts file access in two forms: free functions, and an object made by tarvelinFile whose
 * methods do similar work on one YrimFileInfo it keeps. In both forms an operation checks its
 * argument count, expands the script's path through the graph of its action, and passes the work
 * to YrimFileInfo, a byte stream or QDir. The free functions find the action in their function
 * data at each call, while the object stores the pointer it was created with.
 * registerFileScriptGlobals must have run for the functions and listing constants to be in the
 * script globals table.
 */
#include "script/classes/ScriptFileFunctions.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstdint>
#include <limits>

#include "engine/core/ActionItem.h"
#include "engine/core/Expansion.h"
#include "fileaccess/MyReadFile.h"
#include "fileaccess/MyWriteFile.h"
#include "script/classes/ScriptArguments.h"
#include "script/engine/GeneralScriptFunctions.h"
#include "script/engine/ScriptEngineSetup.h"

using GeneralScriptFunctions::lacksArguments;

namespace {

constexpr int64_t kMaxBytes = std::numeric_limits<int>::max();

// The cast is unchecked, so what is stored with these functions must be an ActionItem or null.
// Null is tolerated: graphOf then passes on a null graph.
const ActionItem* boundAction(QScriptContext* context) {
  return static_cast<const ActionItem*>(scriptFunctionData(context));
}

GlobalParameters* graphOf(const ActionItem* action) { return action ? action->gp : nullptr; }

// A path a script passes: data, so only the graph-relative rule applies.
QString resolvedPath(const ActionItem* action, const QScriptValue& value) {
  return expandDataPath(graphOf(action), scriptTextArgument(value));
}

// n counts bytes and two of them make one character, so an odd last byte is dropped: 5 bytes give
// 2 characters.
QString utf16Text(const char* bytes, int n) {
  return QString(reinterpret_cast<const QChar*>(bytes), n / 2);
}

// The text of a file's bytes: a mark (FF FE, also EF FF, or EF BB BF) wins over the encoding.
QString decodeFileBytes(const QByteArray& bytes, int encoding) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
  const int n = bytes.size();
  // The length tests come first so that a very short file is not read past its end. The mark is
  // left out of the text: the 4 bytes FF FE 41 00 leave 41 00, the letter A.
  if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xEF && b[1] == 0xFF)))
    return utf16Text(bytes.constData() + 2, n - 2);
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return QString::fromUtf8(bytes.constData() + 3, n - 3);
  // Without a mark the caller's number decides: 0 is UTF-16, 1 is UTF-8, and any other value is
  // read as ANSI, including the -1 that fileLoad uses when the script names no encoding.
  switch (encoding) {
    case 0:
      return utf16Text(bytes.constData(), n);
    case 1:
      // Every byte counts: the overload for an array would end the text at its first NUL.
      return QString::fromUtf8(bytes.constData(), n);
    default:
      return textFromAnsiBytes(bytes.constData(), n);
  }
}

// ---- Listings ----

QScriptValue utcLabelled(QScriptEngine* engine, const QDateTime& local) {
  // The local file time with its fields labelled UTC.
  if (!local.isValid()) return engine->newDate(QDateTime());
  // The clock fields are kept and only the zone is replaced, with no conversion. A file changed at
  // 14:30 local time, two hours ahead of UTC, gives a Date whose UTC time is 14:30 and not 12:30,
  // so scripts read local file times with the UTC getters.
  return engine->newDate(QDateTime(local.date(), local.time(), Qt::UTC));
}

QScriptValue listingEntry(QScriptEngine* engine, const QFileInfo& fi, bool withSize) {
  QScriptValue entry = engine->newObject();
  const auto set = [&](const char* name, const QScriptValue& value) {
    entry.setProperty(QString::fromLatin1(name), value, QScriptValue::KeepExistingFlags);
  };
  set("absolutePath", QScriptValue(engine, fi.absolutePath()));
  set("fileName", QScriptValue(engine, fi.fileName()));
  // Some file systems record no birth time. The time of the last metadata change then stands in,
  // so created may be later than modified.
  const QDateTime born = fi.birthTime();
  set("created", utcLabelled(engine, born.isValid() ? born : fi.metadataChangeTime()));
  set("modified", utcLabelled(engine, fi.lastModified()));
  set("lastRead", utcLabelled(engine, fi.lastRead()));
  set("isDir", QScriptValue(engine, fi.isDir()));
  set("isFile", QScriptValue(engine, fi.isFile()));
  set("isHidden", QScriptValue(engine, fi.isHidden()));
  set("isReadable", QScriptValue(engine, fi.isReadable()));
  set("isWritable", QScriptValue(engine, fi.isWritable()));
  set("isExecutable", QScriptValue(engine, fi.isExecutable()));
  // When the size is not asked for, the property is absent, not 0, and a script reads undefined.
  if (withSize) set("size", QScriptValue(engine, double(fi.size())));
  return entry;
}

// ---- TarvelinFile methods ----

YrmScriptYrimFileInfo* fileObject(QScriptContext* context) { return ScriptObjectCast<YrmScriptYrimFileInfo>(context); }

// copy and move take the same arguments (source, destination[, force]) and differ in the call.
QScriptValue copyOrMove(QScriptContext* context, QScriptEngine* engine, const char* missingArguments,
                        char (YrimFileInfo::*operation)(const QString&, const QString&, bool)) {
  YrmScriptYrimFileInfo* f = fileObject(context);
  if (!f) return engine->undefinedValue();
  if (lacksArguments(context, 2, missingArguments)) return engine->undefinedValue();
  const QString source = resolvedPath(f->action, context->argument(0));
  const QString destination = resolvedPath(f->action, context->argument(1));
  const bool force = context->argumentCount() >= 3 && context->argument(2).toBool();
  // The order flips here: scripts pass the source first, YrimFileInfo takes the destination first.
  // The char result is widened to int so that the script gets a number, where fileCopy and
  // fileMove turn the same code into a boolean.
  return QScriptValue(engine, int((f->info.*operation)(destination, source, force)));
}

QScriptValue methodCopy(QScriptContext* context, QScriptEngine* engine) {
  return copyOrMove(context, engine, "File Copy Error: must give 2 parameters:(source,dest)", &YrimFileInfo::copyFiles);
}

QScriptValue methodMove(QScriptContext* context, QScriptEngine* engine) {
  return copyOrMove(context, engine, "File Move Error: must give 2 parameters:(source,dest)", &YrimFileInfo::moveFiles);
}

QScriptValue methodDeleteFile(QScriptContext* context, QScriptEngine* engine) {
  YrmScriptYrimFileInfo* f = fileObject(context);
  if (!f) return engine->undefinedValue();
  if (lacksArguments(context, 1, "File Delete error: no parameter?")) return engine->undefinedValue();
  const QString path = resolvedPath(f->action, context->argument(0));
  const bool force = context->argumentCount() >= 2 && context->argument(1).toBool();
  return QScriptValue(engine, int(f->info.deleteFiles(QStringList{path}, force)));
}

QScriptValue methodMkDir(QScriptContext* context, QScriptEngine* engine) {
  YrmScriptYrimFileInfo* f = fileObject(context);
  if (!f) return engine->undefinedValue();
  if (lacksArguments(context, 1, "mkDir(): no parameter?")) return engine->undefinedValue();
  return QScriptValue(engine, int(f->info.mkdir(resolvedPath(f->action, context->argument(0)))));
}

QScriptValue methodSize(QScriptContext* context, QScriptEngine* engine) {
  YrmScriptYrimFileInfo* f = fileObject(context);
  if (!f) return engine->undefinedValue();
  if (lacksArguments(context, 1, "File size: no parameter?")) return engine->undefinedValue();
  // setFile changes the info kept in the object, so this path stays set after the call. It has to
  // precede size(), which takes no path itself.
  f->info.setFile(resolvedPath(f->action, context->argument(0)));
  return QScriptValue(engine, double(f->info.size()));
}

QScriptValue methodExist(QScriptContext* context, QScriptEngine* engine) {
  YrmScriptYrimFileInfo* f = fileObject(context);
  if (!f) return engine->undefinedValue();
  if (lacksArguments(context, 1, "File Exists: no parameter?")) return engine->undefinedValue();
  f->info.setFile(resolvedPath(f->action, context->argument(0)));
  // The answer is 0 for nothing there, 2 for a folder and 1 for anything else. Both questions
  // concern the path set just above.
  if (f->info.exists() == 0) return QScriptValue(engine, 0);
  return QScriptValue(engine, f->info.isDir() ? 2 : 1);
}

void fileMembers(QScriptEngine* engine, QScriptValue& object, YrmScriptYrimFileInfo*) {
  setScriptMethod(engine, object, "copy", methodCopy, 2);
  setScriptMethod(engine, object, "move", methodMove, 2);
  setScriptMethod(engine, object, "deleteFile", methodDeleteFile, 0);
  setScriptMethod(engine, object, "mkDir", methodMkDir, 0);
  setScriptMethod(engine, object, "size", methodSize, 0);
  setScriptMethod(engine, object, "exist", methodExist, 0);
}

// DirSort_* then DirFilter_*, in their order of installation: QDir's own values.
const ScriptGlobalConstant listingConstants[] = {
    {"DirSort_ByName", 0},         {"DirSort_ByTime", 1},          {"DirSort_BySize", 2},
    {"DirSort_ByExtension", 128},  {"DirSort_DoNotSort", 3},       {"DirSort_DirsFirst", 4},
    {"DirSort_DirsLast", 32},      {"DirSort_Reversed", 8},        {"DirSort_IgnoreCase", 16},
    {"DirSort_LocaleAware", 64},   {"DirFilter_Dirs", 1},          {"DirFilter_AllDirs", 1024},
    {"DirFilter_Files", 2},        {"DirFilter_Drives", 4},        {"DirFilter_NoSymLinks", 8},
    {"DirFilter_NoDotAndDotDot", 4096}, {"DirFilter_NoDot", 8192}, {"DirFilter_NoDotDot", 16384},
    {"DirFilter_AllEntries", 7},   {"DirFilter_Readable", 16},     {"DirFilter_Writable", 32},
    {"DirFilter_Executable", 64},  {"DirFilter_Modified", 128},    {"DirFilter_Hidden", 256},
    {"DirFilter_System", 512},     {"DirFilter_CaseSensitive", 2048},
};
// A row added to or dropped from the table stops the build here until the count of 26 is changed
// with it.
static_assert(sizeof listingConstants / sizeof listingConstants[0] == 26, "ten sort and sixteen filter flags");

}  // namespace

namespace ScriptFileFunctions {

QScriptValue fileLoad(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "Load File: no parameter?")) return engine->undefinedValue();
  const ActionItem* action = boundAction(context);
  const QString path = resolvedPath(action, context->argument(0));
  const int encoding = context->argumentCount() >= 2 ? context->argument(1).toInt32() : -1;
  const int64_t limit = context->argumentCount() >= 3 ? scriptInteger64(context->argument(2)) : 0;

  std::unique_ptr<MyReadFile> file(MyReadFile::newMyReadFile(graphOf(action), path, false, true));
  if (!file || !file->isOpen()) return engine->nullValue();
  QScriptValue result = engine->nullValue();
  const int64_t size = file->size();
  // The limit counts bytes, a mark included, and 0 or a negative value means the whole file. With
  // a size of 100, a limit of 40 gives 40 and a limit of 500 stays at 100. The cut may fall inside
  // a multi-byte character.
  int64_t count = size;
  if (limit > 0 && limit < count) count = limit;
  // Texts hold fewer than 2^31 bytes: a larger count gives null, never a truncated one.
  if (size > 0 && count <= kMaxBytes) {
    QByteArray bytes(int(count), Qt::Uninitialized);
    int64_t got = 0;
    // A read may deliver less than asked, so the next one continues behind it. A result of 0 ends
    // the loop early; got then stays below count and the script receives null, not a partial text.
    while (got < count) {
      const uint64_t n = file->read(bytes.data() + got, uint32_t(count - got));
      if (n == 0) break;
      got += int64_t(n);
    }
    if (got == count) result = QScriptValue(engine, decodeFileBytes(bytes, encoding));
  }
  file->close();
  return result;
}

// Refusals based on the arguments come before the writer is created, so they leave the target
// untouched. The script sees 0 for a saved file, 1 for a refusal or failed write, and an exception
// when there is no writer.
QScriptValue fileSave(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 2, "Save File: no parameter?")) return engine->undefinedValue();
  const ActionItem* action = boundAction(context);
  const QString path = resolvedPath(action, context->argument(0));
  const QString text = scriptTextArgument(context->argument(1));
  const int encoding = context->argumentCount() >= 3 ? context->argument(2).toInt32() : 0;
  // An encoding it does not know leaves the file as it was: no empty file reported as saved.
  if (encoding < 0 || encoding > 4) return QScriptValue(engine, 1);
  // Nor a text whose bytes could not be counted in 32 bits.
  const int perUnit = encoding == 0 ? 2 : (encoding <= 2 ? 3 : 1);
  // This bounds the size before anything is encoded. UTF-8 needs at most 3 bytes per UTF-16 unit,
  // since a surrogate pair takes 4 for its two units, and the added 3 covers the longest mark.
  // With encoding 0, 1073741822 units make 2147483644 + 3 = 2147483647 and pass; one unit more is
  // refused.
  if (int64_t(text.size()) * perUnit + 3 > kMaxBytes) return QScriptValue(engine, 1);
  QByteArray mark, bytes;
  // The numbers are not those of fileLoad: here 0 is UTF-16 and 1 is UTF-8, both with a mark, 2 is
  // UTF-8 without one, 3 is ANSI and 4 is Latin-1. Text saved with 2 has to be loaded with 1 to be
  // read as UTF-8.
  switch (encoding) {
    case 0:
      mark = QByteArray("\xFF\xFE", 2);
      bytes = QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
      break;
    case 1:
      mark = QByteArray("\xEF\xBB\xBF", 3);
      bytes = text.toUtf8();
      break;
    case 2:
      bytes = text.toUtf8();
      break;
    case 3:
      bytes = ansiBytesFromText(text);
      break;
    default:
      bytes = text.toLatin1();
      break;
  }
  std::unique_ptr<MyWriteFile> file(MyWriteFile::newMyWriteFile(graphOf(action), path, false));
  if (!file) {
    context->throwError(QStringLiteral("Save File: cannot open file '%1' for write").arg(path));
    return engine->undefinedValue();
  }
  // The mark must be written before the text, which goes out as the final block given to close. A
  // failed mark is only remembered, so that close still runs and the file does not stay open.
  const bool markFailed = !mark.isEmpty() && file->write(mark) != 0;
  const char closed = file->close(bytes.constData(), uint32_t(bytes.size()));
  return QScriptValue(engine, markFailed || closed != 0 ? 1 : 0);
}

QScriptValue fileExist(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "File Exists: no parameter?")) return engine->undefinedValue();
  const ActionItem* action = boundAction(context);
  YrimFileInfo info(graphOf(action), resolvedPath(action, context->argument(0)));
  return QScriptValue(engine, int(info.exists()));
}

QScriptValue fileSize(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "File size: no parameter?")) return engine->undefinedValue();
  const ActionItem* action = boundAction(context);
  YrimFileInfo info(graphOf(action), resolvedPath(action, context->argument(0)));
  return QScriptValue(engine, double(info.size()));
}

QScriptValue fileMove(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 2, "File Move Error: must give 2 parameters:(source,dest)"))
    return engine->undefinedValue();
  const ActionItem* action = boundAction(context);
  const QString source = resolvedPath(action, context->argument(0));
  const QString destination = resolvedPath(action, context->argument(1));
  const bool force = context->argumentCount() >= 3 && context->argument(2).toBool();
  YrimFileInfo info(graphOf(action), QString());
  // The info is built without a path because moveFiles receives both as arguments, destination
  // first. Its result 0 becomes true for the script.
  return QScriptValue(engine, info.moveFiles(destination, source, force) == 0);
}

QScriptValue fileCopy(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 2, "File Copy Error: must give 2 parameters:(source,dest)"))
    return engine->undefinedValue();
  const ActionItem* action = boundAction(context);
  const QString source = resolvedPath(action, context->argument(0));
  const QString destination = resolvedPath(action, context->argument(1));
  const bool force = context->argumentCount() >= 3 && context->argument(2).toBool();
  YrimFileInfo info(graphOf(action), QString());
  return QScriptValue(engine, info.copyFiles(destination, source, force) == 0);
}

QScriptValue fileDelete(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "File Delete error: no parameter?")) return engine->undefinedValue();
  const ActionItem* action = boundAction(context);
  const QString path = resolvedPath(action, context->argument(0));
  const bool force = context->argumentCount() >= 2 && context->argument(1).toBool();
  YrimFileInfo info(graphOf(action), QString());
  return QScriptValue(engine, info.deleteFiles(QStringList{path}, force) == 0);
}

QScriptValue mkDir(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "mkDir(): no parameter?")) return engine->undefinedValue();
  const ActionItem* action = boundAction(context);
  YrimFileInfo info(graphOf(action), QString());
  // The raw number goes to the script, as in the object's mkDir method, not a boolean as in
  // fileDelete.
  return QScriptValue(engine, int(info.mkdir(resolvedPath(action, context->argument(0)))));
}

QScriptValue dirList(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "QDir: no parameter?")) return engine->undefinedValue();
  const int n = context->argumentCount();
  const ActionItem* action = boundAction(context);
  QString folder = resolvedPath(action, context->argument(0));
  if (folder.endsWith(QLatin1Char('/'))) folder.chop(1);
  QString pattern = n >= 2 ? scriptTextArgument(context->argument(1)) : QString();
  if (pattern.isEmpty()) pattern = QStringLiteral("*");
  // The double star is only the switch for descending, so it must be looked for before it is
  // reduced to one star. The pattern **.txt thus lists the names matching *.txt in the whole tree.
  const bool recursive = pattern.contains(QLatin1String("**"));
  pattern.replace(QLatin1String("**"), QLatin1String("*"));
  const QDir::SortFlags sort(n >= 3 ? context->argument(2).toInt32() : 16);
  int filterBits = n >= 4 ? context->argument(3).toInt32() : 7;
  // This test has to come before the bit tests below, because -1 has all bits set and would match
  // each of them. It becomes 2 + 256 = 258, files with hidden ones included. The default 7 loses
  // its drive bit further down and ends as 3, folders and files.
  if (filterBits == -1) filterBits = QDir::Files | QDir::Hidden;
  // Scripts name "no . and .." 4096, as the flags always had it; QDir spells it NoDot | NoDotDot.
  if (filterBits & 4096) filterBits = (filterBits & ~4096) | QDir::NoDotAndDotDot;
  // Drives and system entries have no meaning on this system: they select nothing more.
  filterBits &= ~int(QDir::Drives | QDir::System);
  // For example 4098, files without the dot entries, arrives here as 2 + 8192 + 16384 = 24578.
  const QDir::Filters filter(filterBits);
  const bool withSize = n >= 5 && context->argument(4).toBool();

  QList<QFileInfo> found;
  QStringList pending;  // folders still to list, relative to folder
  QString current;      // the relative prefix of the folder being listed
  bool first = true;
  // The first pass lists the starting folder, with relative and current still empty. Without
  // recursion pending stays empty and the loop ends after that pass.
  while (first || !pending.isEmpty()) {
    QString relative;
    if (!first) {
      relative = pending.takeFirst();
      current = relative + QLatin1Char('/');
    }
    first = false;
    const QDir dir(relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative);
    if (recursive) {
      // Sub-folders in name order ahead of those pending; never through a link (a link to an
      // ancestor would never end).
      const QStringList subs =
          dir.entryList(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
      // Putting new sub-folders before the waiting ones makes the walk depth-first: if the folder
      // holds a and b, and a holds x, the order is folder, a, a/x, b. The walk's filter lacks
      // Hidden, so hidden folders are not entered, whatever filter the script gave.
      QStringList ahead;
      for (const QString& name : subs) ahead << current + name;
      pending = ahead + pending;
    }
    // The sort applies within one folder; the results of different folders follow each other in
    // the order of the walk.
    found << dir.entryInfoList(QStringList{pattern}, filter, sort);
  }
  QScriptValue array = engine->newArray(uint(found.size()));
  for (int i = 0; i < found.size(); ++i) array.setProperty(quint32(i), listingEntry(engine, found[i], withSize));
  return array;
}

// The object keeps the action pointer without owning it, and its methods resolve their paths
// through it later, so the action must outlive every use of the object.
QScriptValue tarvelinFile(QScriptContext* context, QScriptEngine* engine) {
  const ActionItem* action = boundAction(context);
  return newScriptObject<YrmScriptYrimFileInfo>(context, engine, new YrmScriptYrimFileInfo(graphOf(action), action),
                                               fileMembers);
}

}  // namespace ScriptFileFunctions

// The text in each row is the name scripts use, so renaming one breaks existing scripts even
// though the C++ still builds.
void registerFileScriptGlobals() {
  namespace F = ScriptFileFunctions;
  fillScriptGlobalConstants("DirSort_ByName", listingConstants,
                            int(sizeof listingConstants / sizeof listingConstants[0]));
  fillScriptGlobal("dirList", F::dirList);
  fillScriptGlobal("fileExist", F::fileExist);
  fillScriptGlobal("fileSize", F::fileSize);
  fillScriptGlobal("fileMove", F::fileMove);
  fillScriptGlobal("fileCopy", F::fileCopy);
  fillScriptGlobal("fileDelete", F::fileDelete);
  fillScriptGlobal("mkDir", F::mkDir);
  fillScriptGlobal("TarvelinFile", F::tarvelinFile);
  fillScriptGlobal("fileLoad", F::fileLoad);
  fillScriptGlobal("fileSave", F::fileSave);
}
