// Dates and elapsed times of scripts: the date globals, DateTool and ETTool, under UTC and, in
// child runs of this program, under another zone and another system locale.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScriptEngine>

#include <cstdlib>
#include <ctime>

#include "engine/core/ScriptGlobals.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;

namespace {

// A UTC date of the script: D(y, m0, d[, h, mi, s, ms]) with a month from 0.
const char* kPrelude =
    "function D(y, m, d, h, mi, s, ms) { return new Date(Date.UTC(y, m, d, h || 0, mi || 0, s || 0, ms || 0)); }";

// The tests on this fixture pass short scripts, mostly from the EvalCase tables, to an engine of
// their own and compare the result as text. They rely on the process running under UTC. Checks
// that need another zone or locale cannot share this process, so runChild starts the program again
// for a single DISABLED_ test that makes its own engine.
class DateScripts : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    // The date functions work without an action or graph parameters, so both pointers are null.
    installScriptGlobals(nullptr, nullptr, &engine);
    eval(engine, QString::fromLatin1(kPrelude));
  }
  QScriptEngine engine;
};

// One script and the text it must give. Results are compared as text, so null, NaN and booleans
// appear as words; in the table of errors the second text is the thrown message.
struct EvalCase {
  const char* code;
  const char* expected;
};

// nDaysInMonth counts months from 1, but D counts them from 0, so D(2024, 1, 10) lies in February
// and gives 29. A month outside 1 to 12 gives 0. The amounts of dateAdd are years, months and
// days, with fractions cut towards zero: 1.9 months add one and -0.9 days add none. From 31
// January 2020, one year and one month lead to February 2021, where day 31 is lowered to 28.
const EvalCase kCalendarCases[] = {
    // Days in a month: the Gregorian rule, years given or year 1.
    {"nDaysInMonth(2, 2024)", "29"},
    {"nDaysInMonth(2, 2023)", "28"},
    {"nDaysInMonth(2, 1900)", "28"},
    {"nDaysInMonth(2, 2000)", "29"},
    {"nDaysInMonth(2, 2100)", "28"},
    {"nDaysInMonth(2, -4) + ',' + nDaysInMonth(2, -100) + ',' + nDaysInMonth(2, -400)", "29,28,29"},
    {"nDaysInMonth(13, 2020)", "0"},
    {"nDaysInMonth(0, 2020)", "0"},
    {"nDaysInMonth(2)", "28"},
    {"nDaysInMonth(4, 2020) + ',' + nDaysInMonth(12, 2020)", "30,31"},
    {"nDaysInMonth(D(2024, 1, 10))", "29"},
    {"nDaysInMonth(new Date(NaN))", "0"},
    // Years, then months, then days; the day lowered to the month's end; the time kept.
    {"dateAdd(D(2020, 0, 31, 10, 20), 0, 1, 0).toISOString()", "2020-02-29T10:20:00.000Z"},
    {"dateAdd(D(2020, 0, 31, 10, 20), 1, 1, 0).toISOString()", "2021-02-28T10:20:00.000Z"},
    {"dateAdd(D(2020, 0, 31, 10, 20), 0, 0, -1).toISOString()", "2020-01-30T10:20:00.000Z"},
    {"dateAdd(D(2020, 1, 29), 1, 0, 0).toISOString()", "2021-02-28T00:00:00.000Z"},
    {"dateAdd(D(2020, 0, 31), 0, 1.9, -0.9).toISOString()", "2020-02-29T00:00:00.000Z"},
    // Amounts that are no numbers add nothing; huge ones are clamped, not undefined behaviour.
    {"dateAdd(D(2020, 0, 31, 10, 20), NaN, 'x', Infinity).toISOString()", "2020-01-31T10:20:00.000Z"},
    {"dateAdd(D(2020, 0, 31, 10, 20), undefined, null, -Infinity).toISOString()", "2020-01-31T10:20:00.000Z"},
    {"typeof dateAdd(D(2020, 0, 31), 0, 1e300, 0)", "object"},
    // Differences by UTC calendar fields.
    {"dateDiffInMonth(D(2020, 0, 31), D(2020, 1, 1))", "1"},
    {"dateDiffInMonth(D(2020, 2, 15), D(2019, 11, 31))", "-3"},
    {"dateDiffInYear(D(2019, 11, 31), D(2020, 0, 1))", "1"},
    {"dateDiffInYear(D(2020, 11, 31), D(2018, 0, 1))", "-2"},
    {"dateDiffInDay(D(2020, 2, 1, 23), D(2020, 2, 2, 1))", "1"},
    {"dateDiffInDay(D(2020, 2, 2, 1), D(2020, 2, 1, 23))", "-1"},
    {"dateDiffInDay(D(2019, 0, 1), D(2020, 0, 1))", "365"},
    {"[dateDiffInDay(new Date(NaN), D(2020, 0, 1)), dateDiffInMonth(D(2020, 0, 1), new Date(NaN))].join()",
     "NaN,NaN"},
    // ISO weeks.
    {"weekNumber(D(2021, 0, 3))", "53"},
    {"weekNumber(D(2021, 0, 4))", "1"},
    {"weekNumber(0)", "1"},
    {"weekNumber(Date.UTC(2021, 0, 3, 23, 59))", "53"},
    {"weekNumber('2021-01-04') + ',' + weekNumber(NaN)", "0,0"},
    // Time of day and day.
    // (The engine's toISOString mangles milliseconds before 1970: compare the time values.)
    {"getTimeOfDay(D(2020, 5, 15, 13, 45, 10, 250)).getTime() == Date.UTC(1900, 0, 1, 13, 45, 10, 250)", "true"},
    {"getDayMonthYear(D(2020, 5, 15, 13, 45, 10, 250)).toISOString()", "2020-06-15T00:00:00.000Z"},
    {"getTimeOfDay() === null && getDayMonthYear() === null", "true"},
    {"isNaN(getTimeOfDay('13:45').getTime()) && isNaN(getDayMonthYear(5).getTime())", "true"},
    // The wall clock of a UTC machine is UTC.
    {"Math.abs(DateUTC().getTime() - Date.now()) < 2000", "true"},
};

// Two-digit years from 69 stay in the 1900s, while 68 becomes 2068. The leap day of '00' needs
// care because 1900 had no 29 February, so the date must be judged in 2000; '29/02/01' stays
// invalid since 2001 is no leap year. An unclosed quote in the format still marks literal text.
// When a number is printed its fraction is dropped, so 1500.9 shows as 1.500 seconds.
const EvalCase kParserCases[] = {
    // "yy" is read as 19yy by the parser; below 1969 it moves 100 years on.
    {"DateTool('dd/MM/yy').parse('05/03/00').toISOString()", "2000-03-05T00:00:00.000Z"},
    {"DateTool('dd/MM/yy').parse('05/03/68').toISOString()", "2068-03-05T00:00:00.000Z"},
    {"DateTool('dd/MM/yy').parse('05/03/69').toISOString()", "1969-03-05T00:00:00.000Z"},
    {"DateTool('dd/MM/yy').parse('05/03/99').toISOString()", "1999-03-05T00:00:00.000Z"},
    {"DateTool('dd/MM/yyyy').parse('05/03/1950').toISOString()", "1950-03-05T00:00:00.000Z"},
    // "00" stands for 2000, whose 29 February exists although 1900 has none.
    {"DateTool('dd/MM/yy').parse('29/02/00').toISOString()", "2000-02-29T00:00:00.000Z"},
    {"DateTool('dd/MM/yy hh:mm').parse('29/02/00 10:15').toISOString()", "2000-02-29T10:15:00.000Z"},
    {"isNaN(DateTool('dd/MM/yy').parse('29/02/01').getTime())", "true"},
    {"isNaN(DateTool('dd/MM/yy').parse('30/02/00').getTime())", "true"},
    {"isNaN(DateTool('dd/MM/yyyy').parse('29/02/1900').getTime())", "true"},
    {"DateTool(\"yyyy-MM-dd 'at\").parse('2020-06-15 at').toISOString()", "2020-06-15T00:00:00.000Z"},
    {"DateTool('yyyy-MM-dd t').parse('2020-06-15 UTC').toISOString()", "2020-06-15T00:00:00.000Z"},
    {"DateTool('yyyy-MM-dd hh:mm:ss.zzz').parse('2020-06-15 13:45:10.250').toISOString()",
     "2020-06-15T13:45:10.250Z"},
    {"isNaN(DateTool('dd/MM/yyyy').parse('31/02/2020').getTime())", "true"},
    {"isNaN(DateTool('dd/MM/yyyy').parse('not a date').getTime())", "true"},
    // Printing: a date at its UTC fields, a number as milliseconds, anything else empty.
    {"DateTool('yyyy-MM-dd hh:mm:ss.zzz').print(D(2020, 5, 15, 13, 45, 10, 250))", "2020-06-15 13:45:10.250"},
    {"DateTool('yyyy-MM-dd hh:mm:ss.zzz').print(1500.9)", "1970-01-01 00:00:01.500"},
    {"DateTool('yyyy').print('2020') + '|' + DateTool('yyyy').print(NaN) + '|'", "||"},
    {"var t = DateTool('dd MMM yyyy'); t.setEnglish(true); t.print(D(2020, 2, 5))", "05 Mar 2020"},
    {"var t = DateTool('dd MMM yyyy'); t.setEnglish(1); t.parse('05 Mar 2020').toISOString()",
     "2020-03-05T00:00:00.000Z"},
    {"var t = DateTool('dd MMMM yyyy'); t.setEnglish(true); t.setEnglish(0); typeof t.setEnglish(1)", "undefined"},
};

// An ET value counts units from the reference date. fromDate gives whole units, so noon on 2
// January is 1 day after 1 January, not 1.5, while toDate accepts the fraction. The arguments of
// add are the value, years, months and days: from 0, one month gives 31. Results before the
// reference are null: day 31 is 1 February 2000, and two months less is 1 December 1999. The year
// 2000 has 366 days, so value 366 is exactly one year on.
const EvalCase kElapsedCases[] = {
    {"[ETUnit_second, ETUnit_minute, ETUnit_hour, ETUnit_day, ETUnit_week].join()", "0,1,2,3,4"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.fromDate(D(2000, 0, 2, 12))", "1"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.fromDate(D(1999, 11, 31))", "null"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.toDate(1.5).toISOString()", "2000-01-02T12:00:00.000Z"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.add(0, 0, 1, 0)", "31"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.add(31, 0, -2, 0)", "null"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.diffInMonth(0, 31)", "1"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.diffInYear(0, 366) + ',' + e.diffInYear(366, 0)", "1,-1"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.toString(1.5, 'yyyyMMdd hh:mm')", "20000102 12:00"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.fromString('20000103 23:59', 'yyyyMMdd hh:mm')", "2"},
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00'); e.fromString('03/01/2000', 'yyyyMMdd')", "null"},
    {"var e = ETTool(ETUnit_week, '20000101 00:00:00'); e.fromDate(D(2000, 0, 15))", "2"},
    {"var e = ETTool(ETUnit_minute, '20000101 00:00:00'); e.fromDate(D(2000, 0, 1, 1, 30, 59))", "90"},
    // Null and undefined ET values give null from every method.
    {"var e = ETTool(ETUnit_day, '20000101 00:00:00');"
     "[e.toDate(null), e.toDate(undefined), e.toString(null, 'yyyy'), e.add(undefined, 1, 1, 1),"
     " e.diffInMonth(null, 1), e.diffInYear(1, undefined)].every(function(v){ return v === null; })",
     "true"},
    // Before 1970.
    {"ETTool(ETUnit_hour, '19600101 00:00:00').toDate(24).toISOString()", "1960-01-02T00:00:00.000Z"},
    {"ETTool(ETUnit_hour, '19600101 00:00:00').fromDate(D(1960, 0, 3))", "48"},
    // A reference that does not match: the epoch in local time (UTC here).
    {"ETTool(ETUnit_second, 'garbage').fromDate(new Date(1000))", "1"},
    {"ETTool(ETUnit_second, 'garbage').toDate(0).getTime()", "0"},
    // A unit outside 0..4 converts nothing.
    {"var e = ETTool(7, '20000101 00:00:00');"
     "[e.fromDate(D(2020, 0, 1)), e.toDate(1), e.toString(1, 'yyyy'), e.diffInMonth(0, 1), e.diffInYear(0, 1),"
     " e.add(1, 0, 0, 0), e.fromString('2020', 'yyyy')].every(function(v){ return v === null; })",
     "true"},
    {"ETTool(-1, '20000101 00:00:00').fromDate(D(2020, 0, 1))", "null"},
};

// Differences compare calendar fields, not elapsed time: from 23:00 to 01:00 the next day is one
// day, and from 31 January to 1 February one month. A second date before the first gives a
// negative result. Weeks start on Monday, so Sunday 3 January 2021 still belongs to week 53 and
// the next day opens week 1. weekNumber also takes milliseconds since 1970, but gives 0 for a
// string or NaN.
TEST_F(DateScripts, CalendarFunctionsFollowTheUtcFields) {
  for (const EvalCase& c : kCalendarCases) {
    // Adds the script to the message of a failure, since the cases share one assertion.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(eval(engine, QString::fromLatin1(c.code)), QString::fromLatin1(c.expected));
  }
}

// The cases share one engine, but those that call setEnglish first make a new t, so the language
// set by one does not reach the next.
TEST_F(DateScripts, DateToolParsesAndPrintsItsFormat) {
  for (const EvalCase& c : kParserCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(eval(engine, QString::fromLatin1(c.code)), QString::fromLatin1(c.expected));
  }
}

// An unusable unit does not make the constructor throw; the object is built and its methods answer
// null. An unreadable reference is accepted too and replaced by the epoch.
TEST_F(DateScripts, ETToolConvertsBetweenDatesAndWholeUnits) {
  for (const EvalCase& c : kElapsedCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(eval(engine, QString::fromLatin1(c.code)), QString::fromLatin1(c.expected));
  }
}

// The number of arguments is checked before their types: dateDiffInYear(1) complains of too few,
// not of a value that is no date. The names inside the messages are part of what is compared and
// can differ from the script's names: parse reports 'parseDate', and diffInMonth and diffInYear
// share 'ETDiff'.
TEST_F(DateScripts, TooFewOrWrongArgumentsThrowTheirMessages) {
  // The reference 'x' cannot be read, but ETTool still builds an object from it, so these cases
  // reach the methods' own argument checks.
  const EvalCase cases[] = {
      {"dateAdd(new Date())", "'dateAdd' error: not enough parameter (4)"},
      {"dateAdd('2020-01-01', 1, 0, 0)", "'dateAdd' error: first parameter must be a date"},
      {"dateDiffInDay(new Date())", "'dateDiffInDay' error: not enough parameter (2)"},
      {"dateDiffInDay(new Date(), 5)", "'dateDiffInDay' error: the parameters must both be \"dates\""},
      {"dateDiffInMonth()", "'dateDiffInMonth' error: not enough parameter (2)"},
      {"dateDiffInMonth('a', new Date())", "'dateDiffInMonth' error: the parameters must both be \"dates\""},
      {"dateDiffInYear(1)", "'dateDiffInYear' error: not enough parameter (2)"},
      {"dateDiffInYear(new Date(), {})", "'dateDiffInYear' error: the parameters must both be \"dates\""},
      {"weekNumber()", "'weekNumber' error: no 'date' parameter"},
      {"nDaysInMonth()", "'nDaysInMonth' error: no parameter"},
      {"DateTool()", "'YrmDateTool' error: the constructor needs as parameters the format of the date to manipulate"},
      {"new DateTool()", "'YrmDateTool' error: the constructor needs as parameters the format of the date to manipulate"},
      {"ETTool(1)",
       "'YrmETTool' error: the constructor needs two parameters: the \"ET Unit\" and the \"Reference Time\""},
      {"DateTool('yyyy').parse()", "'parseDate' error: no 'date' string parameter to parse"},
      {"DateTool('yyyy').print()", "'printDate' error: no 'date' parameter to print"},
      {"DateTool('yyyy').setEnglish()", "'setEnglish' error: no bool parameter"},
      {"ETTool(3, 'x').add(1, 2, 3)", "'ETAdd' error: not enough parameter (4)"},
      {"ETTool(3, 'x').diffInMonth(1)", "'ETDiff' error: not enough parameter (2)"},
      {"ETTool(3, 'x').diffInYear()", "'ETDiff' error: not enough parameter (2)"},
      {"ETTool(3, 'x').toDate()", "'toDate' error: parameter missing"},
      {"ETTool(3, 'x').toString(1)", "'toString' error: parameter missing"},
      {"ETTool(3, 'x').fromDate()", "'fromDate' error: parameter missing"},
      {"ETTool(3, 'x').fromDate(5)", "'fromDate' error: the parameter must be a \"date\""},
      {"ETTool(3, 'x').fromString('2020')", "'fromString' error: parameter missing"},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(scripttest::thrownMessage(engine, QString::fromLatin1(c.code)), QString::fromLatin1(c.expected));
  }
}

TEST_F(DateScripts, BothClassesFollowTheScriptClassPattern) {
  // Calling the constructor with or without new must give the same methods in the same order. The
  // variables a and b are used again by the checks below.
  EXPECT_EQ(eval(engine, QStringLiteral("var a = DateTool('yyyy'), b = new DateTool('yyyy');"
                                        "Object.keys(a).join() + '|' + Object.keys(b).join()")),
            QStringLiteral("parse,print,setEnglish|parse,print,setEnglish"));
  EXPECT_EQ(eval(engine, QStringLiteral("a.parse === b.parse")), QStringLiteral("false"));
  EXPECT_EQ(eval(engine, QStringLiteral("[a.parse.length, a.print.length, a.setEnglish.length].join()")),
            QStringLiteral("1,1,1"));
  EXPECT_EQ(eval(engine, QStringLiteral("var e = ETTool(3, 'x'), f = new ETTool(3, 'x');"
                                        "Object.keys(e).join() + '|' + (Object.keys(f).join() == Object.keys(e).join())")),
            QStringLiteral("add,diffInMonth,diffInYear,toDate,toString,fromDate,fromString|true"));
  // The declared length is not the number of arguments required: diffInMonth and diffInYear report
  // 3, yet they work with two.
  EXPECT_EQ(eval(engine, QStringLiteral("[e.add, e.diffInMonth, e.diffInYear, e.toDate, e.toString, e.fromDate,"
                                        " e.fromString].map(function(m){ return m.length; }).join()")),
            QStringLiteral("4,3,3,1,2,1,2"));
  // A method on a foreign `this` does nothing and answers undefined, even without arguments.
  EXPECT_EQ(eval(engine, QStringLiteral("[a.print.call({}, D(2020, 0, 1)), a.parse.call(e, '2020'), a.setEnglish.call(5),"
                                        " e.toDate.call(a, 1), e.add.call({}), e.fromDate.call(null, new Date())]"
                                        ".every(function(v){ return v === undefined; })")),
            QStringLiteral("true"));
  // A method taken from one DateTool works on another, because what counts is the kind of object
  // it is called on.
  EXPECT_EQ(eval(engine, QStringLiteral("b.print.call(a, D(2021, 0, 1))")), QStringLiteral("2021"));
}

// ---- Child runs: another zone, another system locale ----

constexpr const char* kChildMode = "TARVELIN_DATE_CHILD";

// Keeps the child tests from running in an ordinary process, even when disabled tests are switched
// on, since they change the zone or expect another locale. An unset variable gives a null pointer,
// which is tested before a string is built from it.
bool childMode(const char* mode) {
  const char* value = getenv(kChildMode);
  return value && std::string(value) == mode;
}

// Runs one DISABLED_ test of this program in a child with env changed; true when it passed.
void runChild(const char* test, const char* mode, const QStringList& removed, const QStringList& added) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Removals come before additions, so a name in both lists ends up with its added value.
  for (const QString& name : removed) env.remove(name);
  // The text is split at the first '=' only, so a value may contain further ones.
  for (const QString& pair : added) env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
  // Inserted last, so that neither list can replace the mode the child looks for.
  env.insert(QString::fromLatin1(kChildMode), QString::fromLatin1(mode));
  p.setProcessEnvironment(env);
  p.setProgram(QCoreApplication::applicationFilePath());
  // Both options are needed: the filter picks the one test, but a DISABLED_ name would still be
  // passed over without the second.
  p.setArguments({QStringLiteral("--gtest_filter=DateScriptsChild.") + QLatin1String(test),
                  QStringLiteral("--gtest_also_run_disabled_tests")});
  p.start();
  // Waits up to 60 seconds. A failure leaves this function at once, and the destructor of QProcess
  // ends a child that is still running.
  ASSERT_TRUE(p.waitForFinished(60000));
  const QByteArray out = p.readAllStandardOutput();
  EXPECT_EQ(p.exitCode(), 0) << out.constData();
  // The exit code is not enough, because a child whose test was skipped, or whose filter matched
  // nothing, also ends with 0. The count of one passed test shows that the checks really ran.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.constData();
}

// The test main pins TZ=UTC; this child moves to UTC+1 before any date is made.
TEST(DateScriptsChild, DISABLED_UnderUtcPlusOne) {
  // Without the mode word from runChild the test stops here, before it touches the zone of the
  // process.
  if (!childMode("cet")) GTEST_SKIP();
  // In a POSIX zone text the number is what must be added to local time to get UTC, so -1 means
  // one hour ahead. The last argument allows the existing TZ to be replaced, and tzset makes the C
  // library read the new value.
  setenv("TZ", "CET-1", 1);
  tzset();
  scripttest::registerRuntime();
  QScriptEngine engine;
  installScriptGlobals(nullptr, nullptr, &engine);
  // 2020-01-01T00:30 local is 2019-12-31T23:30Z.
  EXPECT_EQ(eval(engine, QStringLiteral("dateDiffInDay(new Date(2020, 0, 1, 0, 30), new Date(Date.UTC(2020, 0, 1, 12)))")),
            QStringLiteral("1"));
  // The day comes from the UTC fields: 00:30 local on 1 January is 23:30 UTC on 31 December, so
  // the result is the earlier day.
  EXPECT_EQ(eval(engine, QStringLiteral("getDayMonthYear(new Date(2020, 0, 1, 0, 30)).toISOString()")),
            QStringLiteral("2019-12-31T00:00:00.000Z"));
  // An unreadable reference is the epoch in local time, relabelled: one hour.
  EXPECT_EQ(eval(engine, QStringLiteral("ETTool(ETUnit_second, 'garbage').toDate(0).getTime()")),
            QStringLiteral("3600000"));
  // The reference lies at 3600000 ms here, so this date is one millisecond before it and has no ET
  // value.
  EXPECT_EQ(eval(engine, QStringLiteral("ETTool(ETUnit_second, 'garbage').fromDate(new Date(3599999))")),
            QStringLiteral("null"));
  // A readable reference keeps its fields.
  EXPECT_EQ(eval(engine, QStringLiteral("ETTool(ETUnit_day, '20000101 00:00:00').toDate(0).toISOString()")),
            QStringLiteral("2000-01-01T00:00:00.000Z"));
  // The local wall clock labelled UTC lies one hour ahead.
  EXPECT_EQ(eval(engine, QStringLiteral("Math.abs(DateUTC().getTime() - Date.now() - 3600000) <= 2000")),
            QStringLiteral("true"));
}

// A zone with summer time: 2020-03-29 02:30 does not exist on its wall clock.
TEST(DateScriptsChild, DISABLED_UnderSummerTime) {
  if (!childMode("cest")) GTEST_SKIP();
  // Summer time runs from the last Sunday of March to the last Sunday of October, written as week
  // 5 of the month. The change in spring is at 02:00, the default hour, and in autumn at 03:00. On
  // 29 March 2020 the clock therefore jumps from 02:00 to 03:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  scripttest::registerRuntime();
  QScriptEngine engine;
  installScriptGlobals(nullptr, nullptr, &engine);
  // The parser alone refuses it, as a local time.
  EXPECT_FALSE(QDateTime::fromString(QStringLiteral("2020-03-29 02:30"), QStringLiteral("yyyy-MM-dd hh:mm")).isValid());
  // The fields are taken as UTC, so a time the local clock skips is still read.
  EXPECT_EQ(eval(engine, QStringLiteral("DateTool('yyyy-MM-dd hh:mm').parse('2020-03-29 02:30').toISOString()")),
            QStringLiteral("2020-03-29T02:30:00.000Z"));
  // In July this zone is two hours ahead of UTC. A local reading would give 10:00Z, so the
  // unchanged 12:00 shows that the fields are taken as they stand.
  EXPECT_EQ(eval(engine, QStringLiteral("DateTool('yyyy-MM-dd hh:mm').parse('2020-07-01 12:00').toISOString()")),
            QStringLiteral("2020-07-01T12:00:00.000Z"));
  // The reference itself falls in the skipped hour and must keep its fields, so one hour later is
  // 03:30.
  EXPECT_EQ(eval(engine, QStringLiteral("ETTool(ETUnit_hour, '20200329 02:30:00').toDate(1).toISOString()")),
            QStringLiteral("2020-03-29T03:30:00.000Z"));
  // From 00:00 to 02:30 is two and a half hours, cut to 2. Counted on the local clock, the missing
  // hour would make it less.
  EXPECT_EQ(eval(engine, QStringLiteral("ETTool(ETUnit_hour, '20200329 00:00:00').fromString('20200329 02:30', "
                                        "'yyyyMMdd hh:mm')")),
            QStringLiteral("2"));
}

// Unlike the zone tests, this one changes no setting itself. The locale is read once per process,
// so runChild has to put it in the environment before the child starts.
TEST(DateScriptsChild, DISABLED_WithFrenchSystemNames) {
  if (!childMode("fr")) GTEST_SKIP();
  scripttest::registerRuntime();
  QScriptEngine engine;
  installScriptGlobals(nullptr, nullptr, &engine);
  // Without setEnglish, month names are those of the system locale. The variable t stays in the
  // engine and serves the four checks that follow.
  EXPECT_EQ(eval(engine, QStringLiteral("var t = DateTool('dd MMMM yyyy'); t.parse('05 mars 2020').toISOString()")),
            QStringLiteral("2020-03-05T00:00:00.000Z"));
  EXPECT_EQ(eval(engine, QStringLiteral("t.print(new Date(Date.UTC(2020, 2, 5)))")), QStringLiteral("05 mars 2020"));
  EXPECT_EQ(eval(engine, QStringLiteral("isNaN(t.parse('05 March 2020').getTime())")), QStringLiteral("true"));
  // setEnglish changes the existing object: the English name refused just before is now read, and
  // print switches along with parse.
  EXPECT_EQ(eval(engine, QStringLiteral("t.setEnglish(true); t.parse('05 March 2020').toISOString()")),
            QStringLiteral("2020-03-05T00:00:00.000Z"));
  EXPECT_EQ(eval(engine, QStringLiteral("t.print(new Date(Date.UTC(2020, 2, 5)))")), QStringLiteral("05 March 2020"));
  // ETTool's texts use the system names.
  EXPECT_EQ(eval(engine, QStringLiteral("ETTool(ETUnit_day, '20200301 00:00:00').toString(4, 'd MMMM')")),
            QStringLiteral("5 mars"));
}

// No environment change is passed, because the test main sets TZ itself and would override an
// inherited value; the child sets its zone after that.
TEST(DateScriptsInOtherSettings, ZoneAtUtcPlusOne) { runChild("DISABLED_UnderUtcPlusOne", "cet", {}, {}); }

// The mode word must be the one the child test asks for. With another word the child would skip
// its checks, and runChild would report a failure.
TEST(DateScriptsInOtherSettings, ZoneWithSummerTime) { runChild("DISABLED_UnderSummerTime", "cest", {}, {}); }

TEST(DateScriptsInOtherSettings, FrenchSystemLocale) {
  // QLocale::system() reads LC_ALL, then LC_TIME, then LANG, once per process.
  runChild("DISABLED_WithFrenchSystemNames", "fr", {QStringLiteral("LC_ALL"), QStringLiteral("LC_TIME")},
           {QStringLiteral("LANG=fr_FR.UTF-8")});
}

}  // namespace
