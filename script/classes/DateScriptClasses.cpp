#include "script/classes/DateScriptClasses.h"

#include <QCalendar>
#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cmath>
#include <limits>

#include "foundation/NumberRules.h"
#include "script/engine/GeneralScriptFunctions.h"
#include "script/engine/ScriptEngineSetup.h"

using GeneralScriptFunctions::lacksArguments;

namespace {

// ---- Reading arguments ----

// A finite number truncated toward zero into 64 bits, clamped at the ends; false for NaN and
// infinities, which name no instant.
bool truncatedInt64(double x, int64_t* out) {
  if (!std::isfinite(x)) return false;
  x = std::trunc(x);
  constexpr double limit = TextNumbers::twoTo63;
  if (x >= limit)
    *out = std::numeric_limits<int64_t>::max();
  else if (x < -limit)
    *out = std::numeric_limits<int64_t>::min();
  else
    *out = static_cast<int64_t>(x);
  return true;
}

// An amount of years, months or days: ToNumber truncated toward zero to 32 bits; NaN and
// infinities add nothing, amounts beyond the 32-bit range are clamped to it.
int amountOf(const QScriptValue& value) {
  const double x = value.toNumber();
  if (!std::isfinite(x)) return 0;
  const double t = std::trunc(x);
  if (t >= 2147483647.0) return std::numeric_limits<int>::max();
  if (t <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}

QDateTime utcFromMs(int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

// A script date at its UTC fields; any other value gives an invalid date-time.
QDateTime utcDateTimeOf(const QScriptValue& value) {
  if (!value.isDate()) return QDateTime();
  return value.toDateTime().toUTC();
}

// A number as milliseconds since the epoch, anything else as a date.
QDateTime utcDateTimeOfDateOrMs(const QScriptValue& value) {
  if (value.isNumber()) {
    int64_t ms = 0;
    return truncatedInt64(value.toNumber(), &ms) ? utcFromMs(ms) : QDateTime();
  }
  return utcDateTimeOf(value);
}

// The same fields labelled UTC, without conversion.
QDateTime relabelledUtc(const QDateTime& dt) {
  if (!dt.isValid()) return QDateTime();
  return QDateTime(dt.date(), dt.time(), Qt::UTC);
}

// Whether format names a time zone itself ("t" outside quotes); *open receives whether a
// quote is left open at its end.
bool formatNamesZone(const QString& format, bool* open) {
  bool quoted = false, zone = false;
  for (const QChar c : format) {
    if (c == QLatin1Char('\'')) quoted = !quoted;
    else if (!quoted && c == QLatin1Char('t')) zone = true;
  }
  *open = quoted;
  return zone;
}

// The fields of text read with format by locale, taken as UTC; invalid when it does not match.
// The parser builds a local date-time: a wall-clock time that the local zone skips (the hour
// of a change to summer time) would be refused although it names a valid UTC time, so such a
// text is read again as UTC. With a two-digit year, "29/02/00" reads as 1900, which has no
// 29 February: the Julian calendar of the same fields gives it, and it stands for 2000.
QDateTime parseAsUtc(const QLocale& locale, const QString& text, const QString& format, bool twoDigitYear) {
  const QDateTime local = locale.toDateTime(text, format);
  if (local.isValid()) return relabelledUtc(local);
  bool open = false;
  if (formatNamesZone(format, &open)) return QDateTime();
  const QString utcFormat = format + QLatin1String(open ? "' t" : " t");
  const QString utcText = text + QLatin1String(" UTC");
  const QDateTime utc = locale.toDateTime(utcText, utcFormat);
  if (utc.isValid()) return relabelledUtc(utc);
  if (twoDigitYear) {
    const QCalendar julian(QCalendar::System::Julian);
    const QDateTime j = locale.toDateTime(utcText, utcFormat, julian);
    const QDate d = j.date();
    if (j.isValid() && d.year(julian) == 1900 && d.month(julian) == 2 && d.day(julian) == 29)
      return QDateTime(QDate(2000, 2, 29), j.time(), Qt::UTC);
  }
  return QDateTime();
}

QDateTime addCalendar(const QDateTime& dt, int years, int months, int days) {
  return dt.addYears(years).addMonths(months).addDays(days);
}

// Months and years between two UTC dates; NaN when one is not a valid date.
double monthsBetween(const QDate& a, const QDate& b) {
  if (!a.isValid() || !b.isValid()) return std::nan("");
  return (double(b.year()) - a.year()) * 12.0 + (b.month() - a.month());
}

double yearsBetween(const QDate& a, const QDate& b) {
  if (!a.isValid() || !b.isValid()) return std::nan("");
  return double(b.year()) - a.year();
}

// The date arguments of a dateDiffIn... function: false (and the message thrown) when they
// lack or are not both dates.
bool twoDates(QScriptContext* context, const char* lacking, const char* notDates, QDate* a, QDate* b) {
  if (lacksArguments(context, 2, lacking)) return false;
  if (!context->argument(0).isDate() || !context->argument(1).isDate()) {
    context->throwError(QString::fromLatin1(notDates));
    return false;
  }
  *a = utcDateTimeOf(context->argument(0)).date();
  *b = utcDateTimeOf(context->argument(1)).date();
  return true;
}

bool isGregorianLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// ---- Elapsed times ----

constexpr int64_t unitLengthMs[] = {1000, 60000, 3600000, 86400000, 604800000};

bool unitIsKnown(int32_t unit) { return unit >= 0 && unit <= 4; }

// ET -> ms: reference + et x unit length in double precision, truncated toward zero. False
// for a null or undefined ET, a unit outside 0..4 and a result that names no instant.
bool etToMs(const YrmETTool* tool, const QScriptValue& et, int64_t* ms) {
  if (et.isNull() || et.isUndefined() || !unitIsKnown(tool->unit)) return false;
  const double x = double(tool->reference) + et.toNumber() * double(unitLengthMs[tool->unit]);
  return truncatedInt64(x, ms);
}

// ms -> ET: whole units since the reference; null before it and for an unknown unit.
QScriptValue msToEt(QScriptEngine* engine, const YrmETTool* tool, int64_t ms) {
  int64_t difference = 0;
  if (!unitIsKnown(tool->unit) || __builtin_sub_overflow(ms, tool->reference, &difference) || difference < 0)
    return engine->nullValue();
  return QScriptValue(engine, double(difference / unitLengthMs[tool->unit]));
}

QScriptValue msToEt(QScriptEngine* engine, const YrmETTool* tool, const QDateTime& dt) {
  if (!dt.isValid()) return engine->nullValue();
  return msToEt(engine, tool, dt.toMSecsSinceEpoch());
}

// ---- YrmDateParser methods ----

QScriptValue parserParse(QScriptContext* context, QScriptEngine* engine) {
  const YrmDateParser* parser = ScriptObjectCast<YrmDateParser>(context);
  if (!parser) return engine->undefinedValue();
  if (lacksArguments(context, 1, "'parseDate' error: no 'date' string parameter to parse"))
    return engine->undefinedValue();
  const QString text = context->argument(0).toString();
  QDateTime dt = parseAsUtc(parser->englishNames ? parser->englishLocale : QLocale::system(), text, parser->format,
                            parser->twoDigitYear);
  // The parser reads "yy" as 19yy: 00..68 stand for 2000..2068.
  if (dt.isValid() && parser->twoDigitYear && dt.date().year() < 1969) dt = dt.addYears(100);
  return engine->newDate(dt);
}

QScriptValue parserPrint(QScriptContext* context, QScriptEngine* engine) {
  const YrmDateParser* parser = ScriptObjectCast<YrmDateParser>(context);
  if (!parser) return engine->undefinedValue();
  if (lacksArguments(context, 1, "'printDate' error: no 'date' parameter to print")) return engine->undefinedValue();
  const QDateTime dt = utcDateTimeOfDateOrMs(context->argument(0));
  if (!dt.isValid()) return QScriptValue(engine, QString(""));
  const QLocale locale = parser->englishNames ? parser->englishLocale : QLocale::system();
  return QScriptValue(engine, locale.toString(dt, parser->format));
}

QScriptValue parserSetEnglish(QScriptContext* context, QScriptEngine* engine) {
  YrmDateParser* parser = ScriptObjectCast<YrmDateParser>(context);
  if (!parser) return engine->undefinedValue();
  if (lacksArguments(context, 1, "'setEnglish' error: no bool parameter")) return engine->undefinedValue();
  parser->englishNames = context->argument(0).toBool();
  return engine->undefinedValue();
}

void parserMembers(QScriptEngine* engine, QScriptValue& object, YrmDateParser*) {
  setScriptMethod(engine, object, "parse", parserParse, 1);
  setScriptMethod(engine, object, "print", parserPrint, 1);
  setScriptMethod(engine, object, "setEnglish", parserSetEnglish, 1);
}

// ---- YrmETTool methods ----

QScriptValue etAdd(QScriptContext* context, QScriptEngine* engine) {
  const YrmETTool* tool = ScriptObjectCast<YrmETTool>(context);
  if (!tool) return engine->undefinedValue();
  if (lacksArguments(context, 4, "'ETAdd' error: not enough parameter (4)")) return engine->undefinedValue();
  int64_t ms = 0;
  if (!etToMs(tool, context->argument(0), &ms)) return engine->nullValue();
  const int years = amountOf(context->argument(1));
  const int months = amountOf(context->argument(2));
  const int days = amountOf(context->argument(3));
  return msToEt(engine, tool, addCalendar(utcFromMs(ms), years, months, days));
}

QScriptValue etDiff(QScriptContext* context, QScriptEngine* engine, bool inMonths) {
  const YrmETTool* tool = ScriptObjectCast<YrmETTool>(context);
  if (!tool) return engine->undefinedValue();
  if (lacksArguments(context, 2, "'ETDiff' error: not enough parameter (2)")) return engine->undefinedValue();
  int64_t a = 0, b = 0;
  if (!etToMs(tool, context->argument(0), &a) || !etToMs(tool, context->argument(1), &b)) return engine->nullValue();
  const QDate da = utcFromMs(a).date(), db = utcFromMs(b).date();
  if (!da.isValid() || !db.isValid()) return engine->nullValue();
  return QScriptValue(engine, inMonths ? monthsBetween(da, db) : yearsBetween(da, db));
}

QScriptValue etDiffInMonth(QScriptContext* context, QScriptEngine* engine) { return etDiff(context, engine, true); }
QScriptValue etDiffInYear(QScriptContext* context, QScriptEngine* engine) { return etDiff(context, engine, false); }

QScriptValue etToDate(QScriptContext* context, QScriptEngine* engine) {
  const YrmETTool* tool = ScriptObjectCast<YrmETTool>(context);
  if (!tool) return engine->undefinedValue();
  if (lacksArguments(context, 1, "'toDate' error: parameter missing")) return engine->undefinedValue();
  int64_t ms = 0;
  if (!etToMs(tool, context->argument(0), &ms)) return engine->nullValue();
  return engine->newDate(utcFromMs(ms));
}

QScriptValue etToString(QScriptContext* context, QScriptEngine* engine) {
  const YrmETTool* tool = ScriptObjectCast<YrmETTool>(context);
  if (!tool) return engine->undefinedValue();
  if (lacksArguments(context, 2, "'toString' error: parameter missing")) return engine->undefinedValue();
  int64_t ms = 0;
  if (!etToMs(tool, context->argument(0), &ms)) return engine->nullValue();
  const QDateTime dt = utcFromMs(ms);
  if (!dt.isValid()) return engine->nullValue();
  return QScriptValue(engine, QLocale::system().toString(dt, context->argument(1).toString()));
}

QScriptValue etFromDate(QScriptContext* context, QScriptEngine* engine) {
  const YrmETTool* tool = ScriptObjectCast<YrmETTool>(context);
  if (!tool) return engine->undefinedValue();
  if (lacksArguments(context, 1, "'fromDate' error: parameter missing")) return engine->undefinedValue();
  if (!context->argument(0).isDate()) {
    context->throwError(QStringLiteral("'fromDate' error: the parameter must be a \"date\""));
    return engine->undefinedValue();
  }
  return msToEt(engine, tool, utcDateTimeOf(context->argument(0)));
}

QScriptValue etFromString(QScriptContext* context, QScriptEngine* engine) {
  const YrmETTool* tool = ScriptObjectCast<YrmETTool>(context);
  if (!tool) return engine->undefinedValue();
  if (lacksArguments(context, 2, "'fromString' error: parameter missing")) return engine->undefinedValue();
  const QDateTime dt =
      parseAsUtc(QLocale::system(), context->argument(0).toString(), context->argument(1).toString(), false);
  return msToEt(engine, tool, dt);
}

void etMembers(QScriptEngine* engine, QScriptValue& object, YrmETTool*) {
  setScriptMethod(engine, object, "add", etAdd, 4);
  setScriptMethod(engine, object, "diffInMonth", etDiffInMonth, 3);
  setScriptMethod(engine, object, "diffInYear", etDiffInYear, 3);
  setScriptMethod(engine, object, "toDate", etToDate, 1);
  setScriptMethod(engine, object, "toString", etToString, 2);
  setScriptMethod(engine, object, "fromDate", etFromDate, 1);
  setScriptMethod(engine, object, "fromString", etFromString, 2);
}

const ScriptGlobalConstant etUnits[] = {
    {"ETUnit_second", 0}, {"ETUnit_minute", 1}, {"ETUnit_hour", 2}, {"ETUnit_day", 3}, {"ETUnit_week", 4},
};

}  // namespace

namespace DateScriptFunctions {

QScriptValue dateUTC(QScriptContext*, QScriptEngine* engine) {
  // The local wall clock labelled UTC: the result lies the zone's offset away from now.
  return engine->newDate(relabelledUtc(QDateTime::currentDateTime()));
}

QScriptValue weekNumber(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "'weekNumber' error: no 'date' parameter")) return engine->undefinedValue();
  const QDate date = utcDateTimeOfDateOrMs(context->argument(0)).date();
  return QScriptValue(engine, date.isValid() ? date.weekNumber() : 0);
}

QScriptValue nDaysInMonth(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1, "'nDaysInMonth' error: no parameter")) return engine->undefinedValue();
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0, year = 1;
  const QScriptValue first = context->argument(0);
  if (first.isDate()) {
    const QDate date = utcDateTimeOf(first).date();
    month = date.isValid() ? date.month() : 0;
    year = date.year();
  } else {
    month = first.toInt32();
    if (context->argumentCount() >= 2) year = context->argument(1).toInt32();
  }
  if (month < 1 || month > 12) return QScriptValue(engine, 0);
  // The Gregorian rule, as dateAdd's calendar: 1900 and 2100 have no 29 February.
  if (month == 2 && isGregorianLeap(year)) return QScriptValue(engine, 29);
  return QScriptValue(engine, days[month - 1]);
}

QScriptValue dateAdd(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 4, "'dateAdd' error: not enough parameter (4)")) return engine->undefinedValue();
  if (!context->argument(0).isDate()) {
    context->throwError(QStringLiteral("'dateAdd' error: first parameter must be a date"));
    return engine->undefinedValue();
  }
  const int years = amountOf(context->argument(1));
  const int months = amountOf(context->argument(2));
  const int days = amountOf(context->argument(3));
  return engine->newDate(addCalendar(utcDateTimeOf(context->argument(0)), years, months, days));
}

QScriptValue dateDiffInDay(QScriptContext* context, QScriptEngine* engine) {
  QDate a, b;
  if (!twoDates(context, "'dateDiffInDay' error: not enough parameter (2)",
                "'dateDiffInDay' error: the parameters must both be \"dates\"", &a, &b))
    return engine->undefinedValue();
  if (!a.isValid() || !b.isValid()) return QScriptValue(engine, std::nan(""));
  return QScriptValue(engine, double(a.daysTo(b)));
}

QScriptValue dateDiffInMonth(QScriptContext* context, QScriptEngine* engine) {
  QDate a, b;
  if (!twoDates(context, "'dateDiffInMonth' error: not enough parameter (2)",
                "'dateDiffInMonth' error: the parameters must both be \"dates\"", &a, &b))
    return engine->undefinedValue();
  return QScriptValue(engine, monthsBetween(a, b));
}

QScriptValue dateDiffInYear(QScriptContext* context, QScriptEngine* engine) {
  QDate a, b;
  if (!twoDates(context, "'dateDiffInYear' error: not enough parameter (2)",
                "'dateDiffInYear' error: the parameters must both be \"dates\"", &a, &b))
    return engine->undefinedValue();
  return QScriptValue(engine, yearsBetween(a, b));
}

QScriptValue getTimeOfDay(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 1) return engine->nullValue();
  static const QDate firstDay(1900, 1, 1);
  const QDateTime dt = utcDateTimeOf(context->argument(0));
  if (!dt.isValid()) return engine->newDate(QDateTime());
  return engine->newDate(QDateTime(firstDay, dt.time(), Qt::UTC));
}

QScriptValue getDayMonthYear(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 1) return engine->nullValue();
  static const QTime midnight(0, 0, 0, 0);
  const QDateTime dt = utcDateTimeOf(context->argument(0));
  if (!dt.isValid()) return engine->newDate(QDateTime());
  return engine->newDate(QDateTime(dt.date(), midnight, Qt::UTC));
}

QScriptValue dateTool(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 1,
                     "'YrmDateTool' error: the constructor needs as parameters the format of the date to manipulate"))
    return engine->undefinedValue();
  auto* parser = new YrmDateParser;
  parser->format = context->argument(0).toString();
  parser->twoDigitYear = parser->format.contains(QLatin1String("yy")) && !parser->format.contains(QLatin1String("yyyy"));
  return newScriptObject<YrmDateParser>(context, engine, parser, parserMembers);
}

QScriptValue etTool(QScriptContext* context, QScriptEngine* engine) {
  if (lacksArguments(context, 2,
                     "'YrmETTool' error: the constructor needs two parameters: the \"ET Unit\" and the \"Reference "
                     "Time\""))
    return engine->undefinedValue();
  const int32_t unit = context->argument(0).toInt32();
  const QString text = context->argument(1).toString();
  // The fields of the text taken as UTC; a text that does not match gives the epoch in local
  // time relabelled, so the reference is then the zone's offset at the epoch.
  QDateTime reference = parseAsUtc(QLocale::system(), text, QStringLiteral("yyyyMMdd hh:mm:ss"), false);
  if (!reference.isValid()) reference = relabelledUtc(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC).toLocalTime());
  auto* tool = new YrmETTool;
  tool->unit = unit;
  tool->reference = reference.toMSecsSinceEpoch();
  return newScriptObject<YrmETTool>(context, engine, tool, etMembers);
}

}  // namespace DateScriptFunctions

void registerDateScriptGlobals() {
  namespace D = DateScriptFunctions;
  fillScriptGlobal("DateUTC", D::dateUTC);
  fillScriptGlobal("DateTool", D::dateTool);
  fillScriptGlobal("getTimeOfDay", D::getTimeOfDay);
  fillScriptGlobal("getDayMonthYear", D::getDayMonthYear);
  fillScriptGlobal("weekNumber", D::weekNumber);
  fillScriptGlobal("nDaysInMonth", D::nDaysInMonth);
  fillScriptGlobal("dateAdd", D::dateAdd);
  fillScriptGlobal("dateDiffInDay", D::dateDiffInDay);
  fillScriptGlobal("dateDiffInMonth", D::dateDiffInMonth);
  fillScriptGlobal("dateDiffInYear", D::dateDiffInYear);
  fillScriptGlobalConstants("ETUnit_second", etUnits, int(sizeof etUnits / sizeof etUnits[0]));
  fillScriptGlobal("ETTool", D::etTool);
}
