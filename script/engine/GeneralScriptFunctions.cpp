/*
 * Holds the general functions scripts can call: text and number conversion, Base64, hashes,
 * logging, environment, settings, sleeping and ending the process. Most follow one pattern:
 * lacksArguments checks the count, the arguments become text or bytes, a helper from another
 * module does the work, and the result is wrapped for the engine. Which bytes a text turns into,
 * Latin-1 or UTF-8, differs between functions and decides the hash or code that comes out.
 * Registry-style keys are served from QSettings files through openRegistryKey.
 */
#include "script/engine/GeneralScriptFunctions.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QtGlobal>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "engine/core/CommandLine.h"
#include "foundation/Bcrypt.h"
#include "foundation/Digests.h"
#include "foundation/EncryptedStream.h"
#include "foundation/MainUI.h"
#include "foundation/TextEscapes.h"
#include "foundation/TextNumbers.h"
#include "platform/ProcessExit.h"
#include "script/engine/ScriptNumber.h"

namespace GeneralScriptFunctions {

// On true a script exception is already pending, so the caller must return at once and leave the
// arguments alone. Arguments beyond n are not an error.
bool lacksArguments(QScriptContext* context, int n, const char* message) {
  if (context->argumentCount() >= n) return false;
  context->throwError(QString::fromLatin1(message));
  return true;
}

namespace {

// Null and undefined give no text; every other value its text.
QString textOrNone(const QScriptValue& value) {
  if (value.isNull() || value.isUndefined()) return QString();
  return value.toString();
}

QScriptValue textOrNull(QScriptEngine* engine, const QString& text) {
  return text.isNull() ? engine->nullValue() : QScriptValue(engine, text);
}

// One byte per character. Characters up to 255 keep their value, which lets a text carry binary
// data; characters above that cannot be represented and are lost.
QByteArray latin1(const QScriptValue& value) { return value.toString().toLatin1(); }

QScriptValue hexText(QScriptEngine* engine, const unsigned char* bytes, int n) {
  return QScriptValue(engine, QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), n).toHex()));
}

}  // namespace

QScriptValue trim(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "trim(): Missing argument")) return engine->undefinedValue();
  const QString text = textOrNone(context->argument(0));
  // A null QString stands for a null or undefined argument and goes back to the script as null,
  // not as an empty text.
  return textOrNull(engine, text.isNull() ? text : text.trimmed());
}

QScriptValue atob64(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "atob64(): Missing argument")) return engine->undefinedValue();
  const QString text = textOrNone(context->argument(0));
  if (text.isNull()) return engine->nullValue();
  // This direction encodes, and it does so from UTF-8: é becomes the bytes C3 A9 and then w6k=.
  // b64Encode starts from Latin-1 and gives 6Q== for the same letter.
  return QScriptValue(engine, QString::fromLatin1(text.toUtf8().toBase64()));
}

QScriptValue b64toa(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "b64toa(): Missing argument")) return engine->undefinedValue();
  const QString text = textOrNone(context->argument(0));
  if (text.isNull()) return engine->nullValue();
  // Every byte, zero bytes included.
  const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
  // Each decoded byte becomes one character and UTF-8 is not put together again, so w6k= gives two
  // characters. The explicit size is what carries the text past a zero byte.
  return QScriptValue(engine, QString::fromLatin1(bytes.constData(), bytes.size()));
}

QScriptValue print(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "print(): Missing argument")) return engine->undefinedValue();
  MainUI::addLog(MainUI::Message, context->argument(0).toString());
  return engine->undefinedValue();
}

QScriptValue isNumber(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "IsNumber(): Missing argument")) return engine->undefinedValue();
  const QString text = textOrNone(context->argument(0));
  // Strict is the default; a script has to pass a false second argument to relax the test.
  const bool strict = context->argumentCount() < 2 || context->argument(1).toBool();
  return QScriptValue(engine, textIsNumber(text.constData(), text.size(), strict, u'.', u','));
}

QScriptValue toNumber(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "ToNumber(): Missing argument")) return engine->undefinedValue();
  const QString text = textOrNone(context->argument(0));
  bool ok = false;
  const double value = parseDouble(text.constData(), &ok, text.size());
  // "null" parses as the missing float, which has no script number: it gives null too.
  return ok ? scriptNumber(engine, value) : engine->nullValue();
}

QScriptValue nearUniqueRandomID(QScriptContext*, QScriptEngine* engine) {
  return QScriptValue(engine, static_cast<double>(MainUI::getNearUniqueRandomID()));
}

QScriptValue getEnv(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "getEnv(): Missing argument")) return engine->undefinedValue();
  const QString name = textOrNone(context->argument(0));
  if (name.isEmpty()) return QScriptValue(engine, QString(""));
  // An unset variable gives an empty text, just like one that is set but empty, so a script cannot
  // tell the two apart.
  return QScriptValue(engine, qEnvironmentVariable(name.toLocal8Bit().constData(), QString("")));
}

// Turns a script value into an exit code so that only a real zero, or a fraction that truncates to
// it, reports success. 3.9 gives 3 and -2.7 gives -2; a blank text, null or undefined gives 1 with
// a warning in the log.
int scriptExitCode(const QScriptValue& argument) {
  const double number = argument.toNumber();
  // ToNumber makes 0 of null and of a blank text: neither names a code.
  const bool blank = argument.isNull() || (argument.isString() && argument.toString().trimmed().isEmpty());
  if (blank || !std::isfinite(number)) {
    // NaN, Infinity, texts that are not numbers, null, undefined: not a success.
    MainUI::addLog(MainUI::Warning,
                   QStringLiteral("Exit code %1 is not a number: ending with 1").arg(argument.toString()));
    return 1;
  }
  // Whole numbers beyond an int stay outside 0-255 (the exit path makes them 255) instead of
  // wrapping round, maybe to 0.
  const double whole = std::trunc(number);
  // The range is tested while the value is still a double, because converting one that does not
  // fit an int is undefined behaviour. 4294967296 becomes INT_MAX here.
  if (whole > double(INT_MAX)) return INT_MAX;
  if (whole < double(INT_MIN)) return INT_MIN;
  return int(whole);
}

QScriptValue exit(QScriptContext* context, QScriptEngine*) {
  // No argument at all means 0, but an argument that is present and undefined goes through
  // scriptExitCode and gives 1.
  const int code = context->argumentCount() >= 1 ? scriptExitCode(context->argument(0)) : 0;
  MainUI::cleanHDCache();
  // Flushes the log sinks and the trace file and ends the children first.
  ProcessExit::exitProcess(code);
}

QScriptValue clearLog(QScriptContext*, QScriptEngine* engine) {
  MainUI::clearLog();
  return engine->undefinedValue();
}

QScriptValue isInteractiveRun(QScriptContext*, QScriptEngine* engine) {
  return QScriptValue(engine, !MainUI::isBatchExecution());
}

QScriptValue tarvelinID(QScriptContext*, QScriptEngine* engine) { return QScriptValue(engine, MainUI::tarvelinID()); }

QScriptValue isLinux(QScriptContext*, QScriptEngine* engine) { return QScriptValue(engine, true); }

QScriptValue commandLineToArray(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "commandLineToArray(): Missing argument")) return engine->undefinedValue();
  const QStringList tokens = commandLineToSL(context->argument(0).toString());
  QScriptValue array = engine->newArray(static_cast<uint>(tokens.size()));
  for (int i = 0; i < tokens.size(); ++i) array.setProperty(static_cast<quint32>(i), QScriptValue(engine, tokens[i]));
  return array;
}

QScriptValue computeS3HashCode(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "missing parameter")) return engine->undefinedValue();
  const QByteArray data = latin1(context->argument(0));
  Sha256Context ctx;
  sha256Init(&ctx);
  sha256Update(&ctx, data.constData(), static_cast<uint64_t>(data.size()));
  unsigned char digest[32];
  sha256Final(&ctx, digest);
  return hexText(engine, digest, 32);
}

// Computes HMAC-SHA256 of the first argument with the second as key. A true third argument gives
// 64 hex characters; a false one gives 32 characters that latin1 turns back into exactly the same
// 32 bytes, so calls can be chained to derive keys. Converting through UTF-8 would break this, as
// bytes above 7F would become two.
QScriptValue computeS3Hmac(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 3, "missing parameter")) return engine->undefinedValue();
  const QByteArray data = latin1(context->argument(0));
  const QByteArray key = latin1(context->argument(1));
  unsigned char digest[32];
  hmacSha256(digest, data.constData(), static_cast<size_t>(data.size()), key.constData(),
             static_cast<size_t>(key.size()));
  if (context->argument(2).toBool()) return hexText(engine, digest, 32);
  // One character per digest byte, so that the result can serve as the next key.
  return QScriptValue(engine, QString::fromLatin1(reinterpret_cast<const char*>(digest), 32));
}

QScriptValue computeAzureHmac(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 2, "missing parameter")) return engine->undefinedValue();
  const QByteArray data = latin1(context->argument(0));
  // The key arrives as Base64 and must be decoded first; computeS3Hmac takes its key as raw
  // characters. The 32 digest bytes leave as 44 Base64 characters.
  const QByteArray key = QByteArray::fromBase64(latin1(context->argument(1)));
  unsigned char digest[32];
  hmacSha256(digest, data.constData(), static_cast<size_t>(data.size()), key.constData(),
             static_cast<size_t>(key.size()));
  return QScriptValue(engine, QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 32).toBase64()));
}

QScriptValue computeHuaweiHmac(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 2, "missing parameter")) return engine->undefinedValue();
  // Here the data is UTF-8 while the key is Latin-1, so non-ASCII data gives other bytes than in
  // the two functions above. HMAC-SHA1 makes 20 bytes, or 28 Base64 characters.
  const QByteArray data = context->argument(0).toString().toUtf8();
  const QByteArray key = latin1(context->argument(1));
  unsigned char digest[20];
  HmacSha1 hmac;
  hmac.compute(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<uint32_t>(data.size()),
               reinterpret_cast<const unsigned char*>(key.constData()), key.size(), digest);
  return QScriptValue(engine, QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 20).toBase64()));
}

QScriptValue computeSHA1(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "missing parameter")) return engine->undefinedValue();
  const QByteArray data = latin1(context->argument(0));
  Sha1 sha;
  sha.update(data.constData(), static_cast<uint32_t>(data.size()));
  // The digest can be fetched only after final has closed the computation.
  sha.final();
  unsigned char digest[20];
  sha.getHash(digest);
  return hexText(engine, digest, 20);
}

QScriptValue computeBCrypt(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "missing parameter")) return engine->undefinedValue();
  QByteArray key = latin1(context->argument(0));
  // The terminating zero is part of the key, so a 5-character password is hashed with length 6.
  // The length is 16-bit, and without the cap below a key of 65536 bytes would wrap to length 0.
  key.append('\0');
  // Only the first 72 key bytes take part in the hash.
  const uint16_t length = static_cast<uint16_t>(std::min(key.size(), 0xFFFF));
  char hash[61];
  bcryptHash(reinterpret_cast<const unsigned char*>(key.constData()), length, hash);
  // The conversion stops at the terminating zero, the 61st place of the buffer after the 60
  // characters of a bcrypt hash.
  return QScriptValue(engine, QString::fromLatin1(hash));
}

QScriptValue computeACrypt(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "missing parameter")) return engine->undefinedValue();
  return QScriptValue(engine, QString::fromLatin1(encryptText(context->argument(0).toString()).toBase64()));
}

QScriptValue getRegistry(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 2, "missing parameter")) return engine->undefinedValue();
  const std::unique_ptr<QSettings> settings = openRegistryKey(context->argument(0).toString());
  // A key that openRegistryKey refuses and a value that does not exist both give an empty text, so
  // a script sees no difference.
  if (!settings) return QScriptValue(engine, QString(""));
  return QScriptValue(engine, settings->value(context->argument(1).toString(), QString("")).toString());
}

QScriptValue setRegistry(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 3, "missing parameter")) return engine->undefinedValue();
  const std::unique_ptr<QSettings> settings = openRegistryKey(context->argument(0).toString());
  // A refused key is ignored without an exception, so the script is not told that nothing was
  // stored.
  if (!settings) return engine->undefinedValue();
  settings->setValue(context->argument(1).toString(), context->argument(2).toString());
  settings->sync();  // written before the call returns
  return engine->undefinedValue();
}

QScriptValue sleep(QScriptContext* context, QScriptEngine* engine) {
  const int ms = context->argumentCount() >= 1 ? context->argument(0).toInt32() : 0;
  // Blocks the calling thread for the whole time. Zero, negative and missing values return at
  // once.
  if (ms > 0) QThread::msleep(static_cast<unsigned long>(ms));
  return engine->undefinedValue();
}

QScriptValue urlEncode(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "URLEncode: missing parameter")) return engine->undefinedValue();
  // The argument goes through toString directly, so undefined is encoded as the word undefined;
  // xmlEncode and jsonEncode do the same.
  return QScriptValue(engine, urlEncodeText(context->argument(0).toString()));
}

QScriptValue xmlEncode(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "XMLEncode: missing parameter")) return engine->undefinedValue();
  return QScriptValue(engine, xmlEscapeText(context->argument(0).toString()));
}

QScriptValue jsonEncode(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "JsonEncode: missing parameter")) return engine->undefinedValue();
  // Control characters are escaped too: the result must be valid inside a JSON string.
  return QScriptValue(engine, jsonEscapeText(context->argument(0).toString()));
}

QScriptValue b64Encode(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "B64Encode: missing parameter")) return engine->undefinedValue();
  return QScriptValue(engine, QString::fromLatin1(latin1(context->argument(0)).toBase64()));
}

QScriptValue b64Decode(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "B64Decode: missing parameter")) return engine->undefinedValue();
  QByteArray bytes = QByteArray::fromBase64(latin1(context->argument(0)));
  // The text ends at the first zero byte, unlike in b64toa. QQBC decodes to 41 00 42 and gives
  // only A here, but three characters there.
  const int zero = bytes.indexOf('\0');
  if (zero >= 0) bytes.truncate(zero);
  return QScriptValue(engine, QString::fromLatin1(bytes));
}

}  // namespace GeneralScriptFunctions

namespace {

// The names become the folder and file name of the settings file, so path separators must not get
// through. A lone dot or double dot is made of allowed characters and needs its own test. The
// pattern ends in \z because $ would also accept a trailing line break.
bool isSafeSettingsName(const QString& name) {
  static const QRegularExpression allowed(QStringLiteral("\\A[A-Za-z0-9 _.-]+\\z"));
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         allowed.match(name).hasMatch();
}

}  // namespace

// Maps a registry-style key to an INI file of the current user. Either slash separates the parts,
// and four are required: the root, Software, and two names for organisation and application.
// HKCU\Software\Org\App\Window\Pos opens the settings of Org and App inside the group Window/Pos.
// Other roots give null, and so does a doubled separator among the first parts, because it leaves
// an empty part.
std::unique_ptr<QSettings> openRegistryKey(const QString& key) {
  const QStringList parts = key.split(QRegularExpression(QStringLiteral("[\\\\/]")));
  if (parts.size() < 4) return nullptr;
  const QString root = parts[0];
  if (root.compare(QLatin1String("HKEY_CURRENT_USER"), Qt::CaseInsensitive) != 0 &&
      root.compare(QLatin1String("HKCU"), Qt::CaseInsensitive) != 0)
    return nullptr;
  if (parts[1].compare(QLatin1String("Software"), Qt::CaseInsensitive) != 0) return nullptr;
  if (!isSafeSettingsName(parts[2]) || !isSafeSettingsName(parts[3])) return nullptr;
  auto settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, parts[2], parts[3]);
  // The groups nest and stay open, so value names used by getRegistry and setRegistry are relative
  // to the innermost one. Empty parts, as after a trailing slash, are skipped.
  for (int i = 4; i < parts.size(); ++i)
    if (!parts[i].isEmpty()) settings->beginGroup(parts[i]);
  return settings;
}
