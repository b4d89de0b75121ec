#pragma once
// Conversions of script arguments shared by the script classes, and the installation's 8-bit
// code page ("ansiCodePage", default 1252) for script texts, so that files read and written
// by scripts mean the same bytes on every installation.

#include <QByteArray>
#include <QScriptValue>
#include <QString>

#include <cstdint>

// Undefined and null count as the empty text; any other value gives its script text.
QString scriptTextArgument(const QScriptValue& value);

// ECMAScript ToInteger into a signed 64-bit count: NaN gives 0, values beyond the range are
// clamped to it.
int64_t scriptInteger64(const QScriptValue& value);

// The text in the installation's 8-bit code page; what it cannot hold becomes "?".
QByteArray ansiBytesFromText(const QString& text);
// Bytes of the installation's 8-bit code page as text; an invalid byte is skipped.
QString textFromAnsiBytes(const char* bytes, int n);
