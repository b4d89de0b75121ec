/*
 * Gives scripts a byte buffer that they can create from text or from part of a file, then hash,
 * encode, extend or append to a file. byteArray and wrapBinaryArray each put the bytes in a new
 * YrimBinaryArray and attach its members; fileBinaryLoad reads its bytes first and goes through
 * wrapBinaryArray. The methods get back to the native buffer with ScriptObjectCast. The script's
 * size property is a separate copy of the length, so code that changes the bytes must also call
 * setSize.
 */
#include "script/classes/YrimBinaryArray.h"

#include <QFile>

#include <cstdint>
#include <limits>
#include <memory>

#include "engine/core/ActionItem.h"
#include "engine/core/Expansion.h"
#include "fileaccess/MyReadFile.h"
#include "foundation/Digests.h"
#include "script/classes/ScriptArguments.h"
#include "script/engine/GeneralScriptFunctions.h"
#include "script/engine/ScriptEngineSetup.h"

using GeneralScriptFunctions::lacksArguments;

namespace {

constexpr int64_t kMaxBytes = std::numeric_limits<int>::max();

void setSize(QScriptValue& object, QScriptEngine* engine, int size) {
  object.setProperty(QStringLiteral("size"), QScriptValue(engine, uint(size)), QScriptValue::KeepExistingFlags);
}

QScriptValue s3HashCode(QScriptContext* context, QScriptEngine* engine) {
  const YrimBinaryArray* array = ScriptObjectCast<YrimBinaryArray>(context);
  if (!array) return engine->undefinedValue();
  Sha256Context ctx;
  sha256Init(&ctx);
  sha256Update(&ctx, array->bytes.constData(), uint64_t(array->bytes.size()));
  unsigned char digest[32];
  sha256Final(&ctx, digest);
  // The 32 digest bytes become 64 lower-case hex characters.
  return QScriptValue(engine, QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 32).toHex()));
}

QScriptValue md5HashCode(QScriptContext* context, QScriptEngine* engine) {
  const YrimBinaryArray* array = ScriptObjectCast<YrimBinaryArray>(context);
  if (!array) return engine->undefinedValue();
  char16_t hex[32];
  compute_MD5Hex(reinterpret_cast<const unsigned char*>(array->bytes.constData()), array->bytes.size(), hex);
  // The buffer has no terminating zero, so the length 32 must be given.
  return QScriptValue(engine, QString(reinterpret_cast<const QChar*>(hex), 32));
}

QScriptValue base64(QScriptContext* context, QScriptEngine* engine) {
  const YrimBinaryArray* array = ScriptObjectCast<YrimBinaryArray>(context);
  if (!array) return engine->undefinedValue();
  return QScriptValue(engine, QString::fromLatin1(array->bytes.toBase64()));
}

QScriptValue appendFile(QScriptContext* context, QScriptEngine* engine) {
  const YrimBinaryArray* array = ScriptObjectCast<YrimBinaryArray>(context);
  if (!array) return engine->undefinedValue();
  if (lacksArguments(context, 1, "Append Binary File: no parameter?")) return engine->undefinedValue();
  // An empty array counts as success without opening the path, so no file is created.
  if (array->bytes.isEmpty()) return QScriptValue(engine, 0);
  // The path as given: relative to the current folder.
  QFile file(scriptTextArgument(context->argument(0)));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return QScriptValue(engine, 1);
  // QFile buffers its writes, so a full disk may show up only at the flush. That is why both
  // results count, along with the error state after closing. Code 1 means the file did not open, 2
  // that writing failed; bytes already written are not taken back.
  const bool complete = file.write(array->bytes) == array->bytes.size();
  const bool flushed = file.flush();
  file.close();
  return QScriptValue(engine, complete && flushed && file.error() == QFileDevice::NoError ? 0 : 2);
}

QScriptValue append(QScriptContext* context, QScriptEngine* engine) {
  YrimBinaryArray* array = ScriptObjectCast<YrimBinaryArray>(context);
  if (!array) return engine->undefinedValue();
  if (lacksArguments(context, 1, "Append Binary Array: no parameter?")) return engine->undefinedValue();
  // The contents are taken before anything changes, so an array appended to itself doubles.
  QList<QByteArray> parts;
  // Arguments that are not binary arrays are skipped without an error. The sum is 64-bit so that
  // several large arrays cannot overflow it before the limit is tested. A 4-byte array appended to
  // itself twice in one call has a total of 8 and ends with 12 bytes.
  int64_t total = 0;
  for (int i = 0; i < context->argumentCount(); ++i) {
    if (const YrimBinaryArray* other = ScriptObjectCast<YrimBinaryArray>(context->argument(i))) {
      parts << other->bytes;
      total += other->bytes.size();
    }
  }
  if (total == 0) return engine->undefinedValue();
  // The limit is tested before the buffer is touched, so after the exception both the bytes and
  // size are as before.
  if (array->bytes.size() + total > kMaxBytes) {
    context->throwError(QStringLiteral("Append Binary Array: the array would exceed 2 GiB"));
    return engine->undefinedValue();
  }
  array->bytes.reserve(int(array->bytes.size() + total));
  for (const QByteArray& part : parts) array->bytes.append(part);
  QScriptValue self = context->thisObject();
  setSize(self, engine, array->bytes.size());
  return engine->undefinedValue();
}


// The mask picks the methods: 17, for example, is 1 + 16 and gives S3HashCode and base64. The size
// property is set whatever the mask says.
void setMembers(QScriptEngine* engine, QScriptValue& object, YrimBinaryArray* array, unsigned methods) {
  setSize(object, engine, array->bytes.size());
  if (methods & BinaryS3HashCode) setScriptMethod(engine, object, "S3HashCode", s3HashCode, 0);
  if (methods & BinaryMd5HashCode) setScriptMethod(engine, object, "md5HashCode", md5HashCode, 0);
  if (methods & BinaryAppendFile) setScriptMethod(engine, object, "appendFile", appendFile, 1);
  if (methods & BinaryAppend) setScriptMethod(engine, object, "append", append, 1);
  if (methods & BinaryBase64) setScriptMethod(engine, object, "base64", base64, 0);
}

void allMembers(QScriptEngine* engine, QScriptValue& object, YrimBinaryArray* array) {
  setMembers(engine, object, array, BinaryAllMethods);
}

// No mark is written in any encoding, and an unknown number gives an empty array, not an error.
// The numbering differs from fileSave: here 0 is ANSI, 1 UTF-8, 2 UTF-16 and 3 Latin-1.
QByteArray encodeText(const QString& text, int encoding) {
  switch (encoding) {
    case 0:
      return ansiBytesFromText(text);
    case 1:
      return text.toUtf8();
    case 2:
      return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    case 3:
      return text.toLatin1();
    default:
      return QByteArray();
  }
}

}  // namespace

QScriptValue wrapBinaryArray(QScriptEngine* engine, const QByteArray& bytes, unsigned methods) {
  // The refusal comes before the native object is allocated, so there is nothing to release.
  if (refuseObjectWhenLow(engine)) return engine->undefinedValue();
  auto* native = new YrimBinaryArray;
  native->bytes = bytes;
  ScriptClassHandle<YrimBinaryArray> handle(native);
  ScriptClassMeta<YrimBinaryArray>::ensureRegistered();
  QScriptValue object = engine->newVariant(QVariant::fromValue(handle));
  setMembers(engine, object, native, methods);
  return object;
}

namespace BinaryArrayFunctions {

QScriptValue byteArray(QScriptContext* context, QScriptEngine* engine) {
  // Before the arguments too: reading them makes an object of the runtime's.
  if (refuseObjectWhenLow(engine)) return engine->undefinedValue();
  if (lacksArguments(context, 1, "'ByteArray' error in constructor")) return engine->undefinedValue();
  const QString text = context->argument(0).toString();
  const int encoding = context->argumentCount() >= 2 ? context->argument(1).toInt32() : 1;
  const int perUnit = encoding == 2 ? 2 : (encoding == 1 ? 3 : 1);
  // The worst case is tested before encoding: UTF-8, the default, may need 3 bytes per unit. A
  // text of 715827882 units makes 2147483646 and passes; one unit more makes 2147483649 and
  // throws.
  if (int64_t(text.size()) * perUnit > kMaxBytes) {
    context->throwError(QStringLiteral("'ByteArray' error: the array would exceed 2 GiB"));
    return engine->undefinedValue();
  }
  auto* native = new YrimBinaryArray;
  native->bytes = encodeText(text, encoding);
  return newScriptObject<YrimBinaryArray>(context, engine, native, allMembers);
}

QScriptValue fileBinaryLoad(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "Load Binary File: no parameter?")) return engine->undefinedValue();
  const auto* action = static_cast<const ActionItem*>(scriptFunctionData(context));
  GlobalParameters* gp = action ? action->gp : nullptr;
  const QString path = expandDataPath(gp, scriptTextArgument(context->argument(0)));
  const int64_t offset = context->argumentCount() >= 2 ? scriptInteger64(context->argument(1)) : 0;
  const bool limited = context->argumentCount() >= 3;
  const uint64_t limit = limited ? uint64_t(scriptInteger64(context->argument(2))) : 0;

  std::unique_ptr<MyReadFile> file(MyReadFile::newMyReadFile(gp, path, false, true));
  if (!file || !file->isOpen()) return engine->nullValue();
  QScriptValue result = engine->nullValue();
  const int64_t size = file->size();
  // An offset that is negative or at the end or beyond gives null, and so does an empty file. With
  // size 10, offset 4 and limit 3, count goes from 6 to 3 and bytes 4 to 6 are loaded. A limit of
  // 0 gives an empty array, whereas in fileLoad 0 means no limit.
  if (offset >= 0 && offset < size) {
    uint64_t count = uint64_t(size - offset);
    // A negative limit compares as a huge unsigned count: no limit.
    if (limited && limit < count) count = limit;
    if (count <= uint64_t(kMaxBytes) && (offset == 0 || file->seek(uint64_t(offset)) == 0)) {
      QByteArray bytes(int(count), Qt::Uninitialized);
      uint64_t got = 0;
      while (got < count) {
        const uint64_t n = file->read(bytes.data() + got, uint32_t(count - got));
        if (n == 0) break;
        got += n;
      }
      // A read that ended early leaves the tail of the buffer uninitialized, so only a complete
      // one is wrapped.
      if (got == count) result = wrapBinaryArray(engine, bytes, BinaryAllMethods);
    }
  }
  file->close();
  return result;
}

}  // namespace BinaryArrayFunctions

void registerBinaryArrayScriptGlobals() {
  fillScriptGlobal("ByteArray", BinaryArrayFunctions::byteArray);
  fillScriptGlobal("fileBinaryLoad", BinaryArrayFunctions::fileBinaryLoad);
}
