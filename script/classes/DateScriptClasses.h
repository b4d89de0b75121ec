#pragma once
// Dates and elapsed times for scripts: the date globals (DateUTC, weekNumber, nDaysInMonth,
// dateAdd, the dateDiffIn... functions, getTimeOfDay, getDayMonthYear), the date parser class
// behind DateTool and the elapsed-time class behind ETTool with its ETUnit_* constants.
//
// Every computation is in UTC: a script date is read at its UTC fields, a number given for a
// date is milliseconds since the epoch truncated toward zero, and every date handed back is
// made from a UTC date-time. Calendar arithmetic is QDate's (Gregorian). Names of months and
// days come from the system locale (LANG / LC_ALL / LC_TIME) unless a parser is set to English.
//
// The objects belong to the engine that made them and are used on its thread only.

#include <QLocale>
#include <QMetaType>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QString>

#include <cstdint>

#include "script/engine/ScriptClass.h"

// The native object of a DateTool: one fixed format, parsed and printed.
struct YrmDateParser : ScriptNative<YrmDateParser> {
  static constexpr const char* metaTypeName = "YrmDateParser";
  QString format;
  bool twoDigitYear = false;  // "yy" without "yyyy": years read below 1969 move 100 years on
  QLocale englishLocale{QLocale::English};
  bool englishNames = false;  // set by setEnglish
};
Q_DECLARE_METATYPE(ScriptClassHandle<YrmDateParser>)

// The native object of an ETTool: elapsed times as whole units since a reference.
struct YrmETTool : ScriptNative<YrmETTool> {
  static constexpr const char* metaTypeName = "YrmETTool";
  int32_t unit = 0;        // 0 second .. 4 week; any other value converts nothing
  int64_t reference = 0;   // milliseconds since 1970-01-01T00:00:00 UTC
};
Q_DECLARE_METATYPE(ScriptClassHandle<YrmETTool>)

namespace DateScriptFunctions {

QScriptValue dateUTC(QScriptContext* context, QScriptEngine* engine);
QScriptValue weekNumber(QScriptContext* context, QScriptEngine* engine);
QScriptValue nDaysInMonth(QScriptContext* context, QScriptEngine* engine);
QScriptValue dateAdd(QScriptContext* context, QScriptEngine* engine);
QScriptValue dateDiffInDay(QScriptContext* context, QScriptEngine* engine);
QScriptValue dateDiffInMonth(QScriptContext* context, QScriptEngine* engine);
QScriptValue dateDiffInYear(QScriptContext* context, QScriptEngine* engine);
QScriptValue getTimeOfDay(QScriptContext* context, QScriptEngine* engine);
QScriptValue getDayMonthYear(QScriptContext* context, QScriptEngine* engine);
// Constructors, with and without `new`.
QScriptValue dateTool(QScriptContext* context, QScriptEngine* engine);
QScriptValue etTool(QScriptContext* context, QScriptEngine* engine);

}  // namespace DateScriptFunctions

// Fills the date rows of the script globals table (functions, constructors, ETUnit_*). Called
// once at start-up by the script runtime's registration; a second call changes nothing.
void registerDateScriptGlobals();
