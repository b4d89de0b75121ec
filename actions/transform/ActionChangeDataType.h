#pragma once
// ChangeDataType: changes the type of chosen columns while the rows stream through (text to key
// or float, key to float, a date to an elapsed time, a number or an elapsed time to text) and
// fixes values without changing the type (missing to zero, non-finite or empty to missing).
// Pin 0 carries the data; the optional pin 1 is a table of (column name, conversion code) rows
// that adds to the lists of the element. The first row builds the plan (one converter per
// converted column, then the fixers) and the output metadata; every row then runs the plan.
//
// Ownership. The output row points at the input's values, except for the converted and fixed
// columns, whose values live in the action's arena (rewound before every row) or are shared
// constant cells. The input's values are never written.
//
// Threads. The action runs on the thread that pulls from it. In a parallel segment every copy,
// the master included, builds its plan from its own first row: a copy that waited for the
// master's first row could wait for ever, since that row may lie behind the rows the copy
// stops reading. Only the master reads pin 1, at its first step and before any row of pin 0;
// then it releases its metadata permits, and each copy takes one before it builds. The copies
// build one at a time under the master's plan lock, so that a failing plan is logged once (the
// others see the run stopped) and its warnings are logged by the first copy only. Each copy has
// its own plan, arena, counters and row numbers.

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/RowBuffer.h"

// The modes of the attributes, made from their numbers where the converters use them; the
// action keeps the numbers as read.

// castToKey1 to castToKey3: what a text or number that cannot be a key becomes; any other
// number acts as Missing.
enum class KeyFailureMode { Zero = 0, Missing = 1, Fatal = 2 };
// castToKey4: what a number with a fractional part becomes; any other number acts as Missing.
enum class FractionMode { Truncate = 0, Missing = 1, Fatal = 2 };
// toDoubleFailed: what a text that is no number becomes; any other number is Fatal.
enum class FloatFailureMode { Missing = 0, NaN = 1, Zero = 2, Fatal };
// castToET1, castToET2: what a date before the reference or not read by the pattern becomes;
// any other number is Fatal.
enum class DateFailureMode { Missing = 0, Fatal = 1, Zero = 2 };
// elapsedTimeUnitIn, elapsedTimeUnitOut; any other number counts milliseconds.
enum class ElapsedUnit { Seconds = 0, Minutes = 1, Hours = 2, Days = 3, Weeks = 4, Milliseconds };
// decimalSepIn, decimalSepOut; any other number is Point.
enum class DecimalSeparator { Point = 0, Comma = 1, Locale = 2 };
// dateFormatTypeIn, dateFormatTypeOut: where the date pattern comes from; any other number
// gives no pattern.
enum class DateFormatKind { Custom = 0, ShortDate, LongDate, ShortTime, LongTime, ShortDateTime, LongDateTime, None };

inline KeyFailureMode keyFailureMode(int n) { return n == 0 || n == 2 ? KeyFailureMode(n) : KeyFailureMode::Missing; }
inline FractionMode fractionMode(int n) { return n == 0 || n == 2 ? FractionMode(n) : FractionMode::Missing; }
inline FloatFailureMode floatFailureMode(int n) { return n >= 0 && n <= 2 ? FloatFailureMode(n) : FloatFailureMode::Fatal; }
inline DateFailureMode dateFailureMode(int n) { return n == 0 || n == 2 ? DateFailureMode(n) : DateFailureMode::Fatal; }
inline ElapsedUnit elapsedUnit(int n) { return n >= 0 && n <= 4 ? ElapsedUnit(n) : ElapsedUnit::Milliseconds; }
inline DecimalSeparator decimalSeparator(int n) { return n == 1 || n == 2 ? DecimalSeparator(n) : DecimalSeparator::Point; }
inline DateFormatKind dateFormatKind(int n) { return n >= 0 && n <= 6 ? DateFormatKind(n) : DateFormatKind::None; }

class ActionChangeDataType : public ActionItem {
 public:
  // Replaces *value (the column's pointer in the output row, pointing at the input value) by a
  // pointer to the converted value. True only after a fatal failure (logged, run state Error,
  // error flag).
  using Converter = bool (*)(unsigned char** value, int column, ActionChangeDataType* action);
  // Replaces *value when its rule applies; never fails.
  using Fixer = bool (*)(unsigned char** value);

  // The counted warnings, one counter each.
  enum Failure : int { KeyNotNumber = 0, KeyNegative, KeyOutOfRange, FloatNotNumber, DateNotAccepted, kFailureKinds };
  // A kind of failure warns at most this many times less one per action.
  static constexpr int kWarningLimit = 50;
  // Bytes taken from the arena by init, so that its first chunk exists before the first row.
  static constexpr int kFirstArenaBytes = 102400;
  // Permits a master releases for its copies.
  static constexpr int kMetaPermits = 1000;

  // Reads the attributes of attributeTable() and the seven lists; checks nothing.
  ActionChangeDataType(XMLNode element, GlobalParameters* gp);

  // The attributes, in save order.
  static const AttributeTable& attributeTable();
  ~ActionChangeDataType() override;

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::ChangeDataType); }
  // Graph version 3.83 with a toNULLDouble list, else 2.62 with etIsFloat, else 2.08.
  void save(QString& out, const QString& extraAttributes) override;
  // Separators, date patterns, counters, the arena's first chunk; true (logged) when
  // floatToString does not format exactly one floating-point number.
  char init() override;
  // Drops the plan and the arena's memory. Never an error.
  char close() override;
  void resetStepFunction() override;
  char canRunInParallel(const QString& partitionColumn, bool* ok) override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // The step function: builds the plan at the first row, then converts one row per call.
  static bool planAndConvert(ActionItem* action);

  // The index of the input column name; -1 (logged, run state Error, error flag) without one.
  int columnIndexOrError(const OneRow* in, const QString& name);

  // ---- Converters ----
  static bool textToKey(unsigned char** value, int column, ActionChangeDataType* a);
  static bool textToKeyStrict(unsigned char** value, int column, ActionChangeDataType* a);
  static bool floatToKey(unsigned char** value, int column, ActionChangeDataType* a);
  static bool keyToFloat(unsigned char** value, int column, ActionChangeDataType* a);
  static bool textToFloat(unsigned char** value, int column, ActionChangeDataType* a);
  static bool textToFloatStrict(unsigned char** value, int column, ActionChangeDataType* a);
  static bool floatToElapsedKey(unsigned char** value, int column, ActionChangeDataType* a);
  static bool keyToElapsedKey(unsigned char** value, int column, ActionChangeDataType* a);
  static bool textToElapsedKey(unsigned char** value, int column, ActionChangeDataType* a);
  static bool floatToElapsedFloat(unsigned char** value, int column, ActionChangeDataType* a);
  static bool keyToElapsedFloat(unsigned char** value, int column, ActionChangeDataType* a);
  static bool textToElapsedFloat(unsigned char** value, int column, ActionChangeDataType* a);
  static bool keyToText(unsigned char** value, int column, ActionChangeDataType* a);
  static bool floatToText(unsigned char** value, int column, ActionChangeDataType* a);
  static bool elapsedFloatToText(unsigned char** value, int column, ActionChangeDataType* a);
  static bool elapsedKeyToText(unsigned char** value, int column, ActionChangeDataType* a);
  static bool elapsedTextToText(unsigned char** value, int column, ActionChangeDataType* a);

  // ---- Fixers ----
  static bool zeroForMissingFloat(unsigned char** value);
  static bool zeroForMissingKey(unsigned char** value);
  static bool zeroTextForNullText(unsigned char** value);
  static bool emptyTextForNullText(unsigned char** value);
  static bool nullForNonFiniteFloat(unsigned char** value);
  static bool nullTextForEmptyText(unsigned char** value);

  // Milliseconds in one unit of elapsed time: 0 seconds ... 4 weeks, any other value 1.
  static int64_t millisecondsPerUnit(int unit);

  // ---- Run fields (the converters read them) ----
  int effCastToKey1 = 2, effCastToKey2 = 2, effCastToKey3 = 2, effCastToKey4 = 0;
  int effToDoubleFailed = 0;
  int effCastToET1 = 0, effCastToET2 = 0;
  bool strictToDouble = false;
  bool strictToKey = false;
  bool etIsFloat = false;
  const OneRow* currentRow = nullptr;
  uint64_t rowsConverted = 0;
  int64_t referenceOut = 0;  // milliseconds since 1970-01-01 00:00:00 UTC
  int64_t referenceIn = 0;
  RowBuffer arena;
  int failureCounters[kFailureKinds] = {0, 0, 0, 0, 0};
  QString inputDateFormat;
  QString outputDateFormat;
  char16_t decimalCharIn = u'.';
  char16_t rejectedCharIn = u',';
  char16_t decimalCharOut = u'.';

  // ---- Attributes ----
  bool emptyDoubleToNull = true, naDoubleToNull = false, dotDoubleToNull = false;
  bool emptyKeyToNull = true, dotKeyToNull = false, naKeyToNull = false;
  bool emptyETToNull = true, dotETToNull = false, naETToNull = false;
  bool nullStringToZero = true;
  bool UTCKey = true;
  bool UTCString = true;
  int elapsedTimeUnitIn = 2;
  int elapsedTimeUnitOut = 2;
  QString dateFormatIn, dateFormatOut;
  QString referenceTimeIn, referenceTimeOut;
  QString floatToString;
  QStringList toKey, toDouble, toNULLDouble, toZeroDouble, toElapsedTime, toStringFromFloat, toStringFromET;
  int castToKey1 = 2, castToKey2 = 2, castToKey3 = 2, castToKey4 = 0;
  int toDoubleFailed = 0;
  int castToET1 = 0, castToET2 = 0;
  bool updateSortFlag = true;
  int dateFormatTypeIn = 0, dateFormatTypeOut = 0;
  int decimalSepIn = 0, decimalSepOut = 0;

  // ---- The plan ----
  QVector<Converter> converters;
  QVector<Fixer> fixers;
  QVector<int> converterColumns;
  QVector<int> fixerColumns;

  // ---- For the converters ----

  // Logs a counted warning of kind (at most kWarningLimit - 1 per kind) and sets the warning
  // flag; the message is prefix + the column's name + suffix with %1 the row number and %2 value.
  void countedWarning(Failure kind, const char* prefix, int column, const char* suffix, const QString& value);
  // Logs the message at level Error, sets the run state Error and the error flag; true.
  bool fatal(const char* prefix, int column, const char* suffix, const QString& value);
  // The input value of column as text, as the messages show it.
  QString valueText(int column) const;

 private:
  friend class ChangeDataTypePlan;

  // The rows of pin 1: (name, upper-cased code), or why they cannot be used.
  struct Pin1Table {
    QVector<QPair<QString, QString>> rows;
    QString failure;  // empty when the table is good
  };

  // Every row of pin 1 into table; nothing is logged: the plan reports the failure.
  void readPin1(Pin1Table* table);
  // The plan from the first row in, by the steps of ChangeDataTypePlan: pin1 is the master's
  // table in a parallel segment, null elsewhere (the plan then reads pin 1 itself). Warnings of
  // the plan are only flagged when quietWarnings. True when the step must end.
  bool buildPlan(const OneRow* in, const Pin1Table* pin1, bool quietWarnings);
  // The plan of a copy of a parallel segment (the master included), built from its own first
  // row once the master has read pin 1. True when the step must end.
  bool buildSegmentPlan(const OneRow* in);
  // The first step of a segment's master: pin 1 read, the permits released (once per run).
  void publishPin1();
  // One row through the plan; true when a converter failed.
  bool convertRow(const OneRow* in);
  // The master of a parallel segment's copies, or a copy of one.
  bool inSegmentWithCopies() const;

  bool planReady_ = false;
  bool released_ = false;
  // The master's, for its copies: pin 1 (written before publishMeta), the lock under which the
  // copies build, and whether one of them has built a plan (under the lock).
  Pin1Table pin1_;
  std::mutex planMutex_;
  bool planBuilt_ = false;
  // The input type letter of every column at the plan, to stand for a column a later row lacks.
  QVector<int> inputKinds_;
  // The formatted float of floatToText, sized by init from the pattern.
  std::vector<char16_t> floatBuffer_;
};
