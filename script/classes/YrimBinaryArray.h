#pragma once
// Byte buffers of scripts: the class behind ByteArray, fileBinaryLoad and the byte output of
// the process runner. An object carries its `size` (a snapshot that append refreshes) and the
// methods S3HashCode, md5HashCode, appendFile, append and base64. A buffer never passes
// 2 GiB.

#include <QByteArray>
#include <QMetaType>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>

#include "script/engine/ScriptClass.h"

struct YrimBinaryArray : ScriptNative<YrimBinaryArray> {
  static constexpr const char* metaTypeName = "YrimBinaryArray";
  QByteArray bytes;
};
Q_DECLARE_METATYPE(ScriptClassHandle<YrimBinaryArray>)

// The methods an array object receives; `size` always comes first.
enum BinaryArrayMethod : unsigned {
  BinaryS3HashCode = 1,
  BinaryMd5HashCode = 2,
  BinaryAppendFile = 4,
  BinaryAppend = 8,
  BinaryBase64 = 16,
  BinaryAllMethods = 31
};

// A new array object holding bytes, with `size` and the methods of the mask, in their order.
QScriptValue wrapBinaryArray(QScriptEngine* engine, const QByteArray& bytes, unsigned methods);

namespace BinaryArrayFunctions {
QScriptValue byteArray(QScriptContext* context, QScriptEngine* engine);
// Bound to an action: its path gets the graph-relative rule only.
QScriptValue fileBinaryLoad(QScriptContext* context, QScriptEngine* engine);
}  // namespace BinaryArrayFunctions

// Fills the ByteArray and fileBinaryLoad rows of the script globals table.
void registerBinaryArrayScriptGlobals();
