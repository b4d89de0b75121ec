#pragma once
// The stateless global functions of every script engine: text trimming and number parsing,
// encoders, digests and HMACs, the installation's cipher, the environment and the settings
// store, a pause, the end of the process and the splitting of command lines. None carries
// function data. Each checks its argument count first and throws its own message when
// arguments lack.

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QString>

#include <memory>

class QSettings;

namespace GeneralScriptFunctions {

// Throws message into the script when fewer than n arguments were given; true then.
bool lacksArguments(QScriptContext* context, int n, const char* message);

QScriptValue trim(QScriptContext* context, QScriptEngine* engine);
QScriptValue atob64(QScriptContext* context, QScriptEngine* engine);
QScriptValue b64toa(QScriptContext* context, QScriptEngine* engine);
QScriptValue print(QScriptContext* context, QScriptEngine* engine);
QScriptValue isNumber(QScriptContext* context, QScriptEngine* engine);
QScriptValue toNumber(QScriptContext* context, QScriptEngine* engine);
QScriptValue nearUniqueRandomID(QScriptContext* context, QScriptEngine* engine);
QScriptValue getEnv(QScriptContext* context, QScriptEngine* engine);
// The code exit(argument) ends with: the whole part of its number, kept within the range of an
// int; 1, after the line "Exit code <text> is not a number: ending with 1", when that number is
// NaN or infinite (texts that are not numbers, undefined), and for null and a blank text, which
// ToNumber would make 0.
int scriptExitCode(const QScriptValue& argument);
// Removes the run's cache files, then ends the process with the code (0-255, else 255; no
// argument: 0).
QScriptValue exit(QScriptContext* context, QScriptEngine* engine);
QScriptValue clearLog(QScriptContext* context, QScriptEngine* engine);
QScriptValue isInteractiveRun(QScriptContext* context, QScriptEngine* engine);
QScriptValue tarvelinID(QScriptContext* context, QScriptEngine* engine);
QScriptValue isLinux(QScriptContext* context, QScriptEngine* engine);
QScriptValue commandLineToArray(QScriptContext* context, QScriptEngine* engine);
QScriptValue computeS3HashCode(QScriptContext* context, QScriptEngine* engine);
QScriptValue computeS3Hmac(QScriptContext* context, QScriptEngine* engine);
QScriptValue computeAzureHmac(QScriptContext* context, QScriptEngine* engine);
QScriptValue computeHuaweiHmac(QScriptContext* context, QScriptEngine* engine);
QScriptValue computeSHA1(QScriptContext* context, QScriptEngine* engine);
QScriptValue computeBCrypt(QScriptContext* context, QScriptEngine* engine);
QScriptValue computeACrypt(QScriptContext* context, QScriptEngine* engine);
QScriptValue getRegistry(QScriptContext* context, QScriptEngine* engine);
QScriptValue setRegistry(QScriptContext* context, QScriptEngine* engine);
QScriptValue sleep(QScriptContext* context, QScriptEngine* engine);
QScriptValue urlEncode(QScriptContext* context, QScriptEngine* engine);
QScriptValue xmlEncode(QScriptContext* context, QScriptEngine* engine);
QScriptValue jsonEncode(QScriptContext* context, QScriptEngine* engine);
QScriptValue b64Encode(QScriptContext* context, QScriptEngine* engine);
QScriptValue b64Decode(QScriptContext* context, QScriptEngine* engine);

}  // namespace GeneralScriptFunctions

// The settings store behind a registry key of a script:
// "HKEY_CURRENT_USER\Software\<org>\<app>[\<group>...]" (or "HKCU\..."; "\" and "/" both
// separate) is the INI file of <org>/<app> under the user's configuration folder, with the
// groups nested. Null for any other root, and for an org or app name that is empty, "." or
// "..", or holds a character outside [A-Za-z0-9 _.-], so that a key cannot reach a file outside
// the configuration folder. The groups are entered.
std::unique_ptr<QSettings> openRegistryKey(const QString& key);
