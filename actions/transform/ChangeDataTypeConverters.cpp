// The converters and fixers of ChangeDataType, with their messages and failure modes.

#include <QDateTime>

#include <cmath>
#include <cstring>

#include "actions/transform/ActionChangeDataType.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/TextNumbers.h"
#include "foundation/WideFormat.h"

namespace {

using A = ActionChangeDataType;

constexpr uint64_t kExponentBits = 0x7FF0000000000000ull;
constexpr uint64_t kSignBit = 0x8000000000000000ull;

// An exponent of all ones marks the infinities and every NaN, so this one integer test finds each
// double that is not finite.
bool exponentAllOnes(uint64_t bits) { return (bits & kExponentBits) == kExponentBits; }

// Converters leave the incoming cell's bytes alone: *value is pointed at new arena memory such as
// this, or at a shared constant cell, which must therefore not be written to.
unsigned char* newKey(A* a, uint32_t k) {
  unsigned char* p = a->arena.alloc(4);
  writeKey(p, k);
  return p;
}

unsigned char* newFloat(A* a, double d) {
  unsigned char* p = a->arena.alloc(8);
  writeDouble(p, d);
  return p;
}

unsigned char* newText(A* a, const char16_t* units, int n) {
  unsigned char* p = a->arena.alloc(memConsumptionInByte(n));
  bytesFromUnits(p, reinterpret_cast<const unsigned short*>(units), n);
  return p;
}

unsigned char* newText(A* a, const QString& s) { return bytesFromQString(&a->arena, s); }

// The units of a text value, as the parsers take them.
struct Units {
  const char16_t* p;
  int n;  // -1: the null text
};
Units unitsOf(const unsigned char* v) {
  int n = 0;
  const unsigned char* p = decodeText(v, &n);
  return {reinterpret_cast<const char16_t*>(p), n};
}

// True when the text is exactly word (ASCII).
bool isWord(const Units& t, const char* word) {
  const int len = int(std::strlen(word));
  // No trimming and no case folding: "na" and " NA" do not match "NA". The null text has n = -1
  // and matches no word.
  if (t.n != len) return false;
  for (int i = 0; i < len; ++i) {
    char16_t u;
    std::memcpy(&u, t.p + i, sizeof u);
    if (u != char16_t(word[i])) return false;
  }
  return true;
}

// True when the text holds only blanks (space, tab, CR, LF), or nothing.
bool isBlank(const Units& t) {
  // The null text, with n = -1, also passes as blank; the callers sort it out before they ask.
  for (int i = 0; i < t.n; ++i) {
    char16_t u;
    std::memcpy(&u, t.p + i, sizeof u);
    if (u != u' ' && u != u'\t' && u != u'\r' && u != u'\n') return false;
  }
  return true;
}

// The length L of the text value's prefix: 0 the null text, 1 the empty text.
uint32_t textLength(const unsigned char* v) {
  uint32_t l = 0;
  decodeTextPrefix(v, &l);
  return l;
}

// ---- Number to key ----

const char kKeySuffix[] = "' cannot be converted to key on row %1 (value=%2).";

// A key failure of the modes 0 (zero), 1 (missing), 2 (fatal), others as 1; counted warnings.
bool keyFailure(A* a, unsigned char** value, int column, int mode, A::Failure kind, const char* prefix,
                const QString& warningValue, const QString& fatalValue) {
  // In fatal mode *value is left as it was and the result of fail() is passed on; in the other
  // modes a replacement is set, the failure is counted and false is returned.
  const KeyFailureMode m = keyFailureMode(mode);
  if (m == KeyFailureMode::Fatal) return a->fatal(prefix, column, kKeySuffix, fatalValue);
  *value = m == KeyFailureMode::Zero ? zeroKeyCell : missingKeyCell;
  a->countedWarning(kind, prefix, column, kKeySuffix, warningValue);
  return false;
}

// Steps 2 to 5 of number to key, for the number v.
bool numberToKey(A* a, unsigned char** value, int column, double v) {
  // Tested by bits and ahead of the NaN test, so a missing number becomes a missing key without a
  // warning, whatever the failure modes are.
  if (TextNumbers::bitsFromDouble(v) == kMissingFloatBits) {
    *value = missingKeyCell;
    return false;
  }
  // NaN has to be caught here: it compares false with both limits below and would reach the
  // integer cast, which is undefined for it.
  if (std::isnan(v))
    return keyFailure(a, value, column, a->effCastToKey1, A::KeyNotNumber, "Column '", a->valueText(column),
                      a->valueText(column));
  // -0.5 fails as negative and is not cut to 0, while -0.0 is not below 0 and becomes key 0.
  if (v < 0)
    return keyFailure(a, value, column, a->effCastToKey2, A::KeyNegative, "Negative Number: Column '",
                      a->valueText(column), messageNumberText(v));
  if (v >= TextNumbers::keyLimit)
    return keyFailure(a, value, column, a->effCastToKey3, A::KeyOutOfRange, "Out of range: Column '",
                      messageNumberText(v), messageNumberText(v));
  // The cast relies on the range tests above. Casting back shows whether a fraction was lost: 7.0
  // gives 7 and is stored, 7.5 gives 7 and goes on to the fraction mode.
  const uint32_t k = uint32_t(v);
  if (double(k) == v) {
    *value = newKey(a, k);
    return false;
  }
  switch (fractionMode(a->effCastToKey4)) {
    case FractionMode::Truncate: *value = newKey(a, k); return false;
    case FractionMode::Fatal: return a->fatal("Out of range: Column '", column, kKeySuffix, messageNumberText(v));
    // Unlike the failures above, a fraction made missing is neither logged nor counted.
    case FractionMode::Missing: break;
  }
  *value = missingKeyCell;
  return false;
}

bool textToKeyWith(A* a, unsigned char** value, int column, bool strict) {
  const Units t = unitsOf(*value);
  if (t.n < 0) {
    *value = missingKeyCell;
    return false;
  }
  bool ok = false;
  const double v = strict ? parseDoubleTrimmed(t.p, &ok, t.n) : parseDouble(t.p, &ok, t.n);
  if (!ok) {
    // The texts that may mean a missing value are looked at only when parsing fails, and they give
    // a missing key silently. With their flags off, they are failures under effCastToKey1.
    if ((a->emptyKeyToNull && isBlank(t)) || (a->dotKeyToNull && isWord(t, ".")) || (a->naKeyToNull && isWord(t, "NA"))) {
      *value = missingKeyCell;
      return false;
    }
    return keyFailure(a, value, column, a->effCastToKey1, A::KeyNotNumber, "Column '", a->valueText(column),
                      a->valueText(column));
  }
  return numberToKey(a, value, column, v);
}

// ---- Text to float ----

bool textToFloatWith(A* a, unsigned char** value, int column, bool strict) {
  const Units t = unitsOf(*value);
  if (t.n < 0) {
    *value = missingFloatCell;
    return false;
  }
  bool ok = false;
  const double v = strict ? parseDoubleSepTrimmed(t.p, &ok, t.n, a->decimalCharIn, a->rejectedCharIn)
                          : parseDoubleSep(t.p, &ok, t.n, a->decimalCharIn, a->rejectedCharIn);
  if (ok) {
    const uint64_t bits = TextNumbers::bitsFromDouble(v);
    *value = bits == kMissingFloatBits ? missingFloatCell : bits == kNanFloatBits ? nanFloatCell : newFloat(a, v);
    return false;
  }
  if ((a->emptyDoubleToNull && isBlank(t)) || (a->dotDoubleToNull && isWord(t, ".")) ||
      (a->naDoubleToNull && isWord(t, "NA"))) {
    *value = missingFloatCell;
    return false;
  }
  static const char kSuffix[] = "' cannot be converted to double on row %1 (value=%2).";
  // Only the missing mode counts the failure and may log a warning; NaN and zero replace the value
  // silently.
  switch (floatFailureMode(a->effToDoubleFailed)) {
    case FloatFailureMode::Missing:
      *value = missingFloatCell;
      a->countedWarning(A::FloatNotNumber, "Column '", column, kSuffix, a->valueText(column));
      return false;
    case FloatFailureMode::NaN: *value = nanFloatCell; return false;
    case FloatFailureMode::Zero: *value = zeroFloatCell; return false;
    case FloatFailureMode::Fatal: break;
  }
  return a->fatal("Column '", column, kSuffix, a->valueText(column));
}

// ---- Elapsed times ----

enum class Source { Float, Key, Text };

// Parses the date of the value and stores its elapsed time as a key or a float.
bool toElapsed(A* a, unsigned char** value, int column, Source source, bool floatResult) {
  // Chosen by the result type, not the source: a float cell is read as 8 bytes and a key cell as
  // 4, so the wrong constant would be misread.
  unsigned char* const missing = floatResult ? missingFloatCell : missingKeyCell;
  unsigned char* const zero = floatResult ? zeroFloatCell : zeroKeyCell;
  // Large enough for both prints: %.16g needs at most 23 units, as in -1.234567890123456e-308, and
  // a key at most 10 digits, plus the terminator.
  char16_t buffer[32];
  QString text;
  switch (source) {
    case Source::Float: {
      const uint64_t bits = readFloatBits(*value);
      if (bits == kMissingFloatBits) {
        *value = missing;
        return false;
      }
      // NaN and the infinities give an empty text, which no pattern accepts.
      const double d = readDouble(*value);
      // A number is read through its digits: 1230.0 prints as 1230, which a pattern such as hhmm
      // can read. A leading zero is gone by then, so 0930 arrives as 930.
      const int n = std::isfinite(d) ? wideSprintf(buffer, u"%.16g", d) : 0;
      text = QString::fromUtf16(buffer, n > 0 ? n : 0);
      break;
    }
    case Source::Key: {
      const uint32_t k = readKey(*value);
      if (k >= kBlankKey) {
        *value = missing;
        return false;
      }
      const int n = wideSprintf(buffer, u"%u", k);
      text = QString::fromUtf16(buffer, n > 0 ? n : 0);
      break;
    }
    case Source::Text: {
      const Units t = unitsOf(*value);
      // Tested before parsing, and only a text of no units counts as empty; blanks go on to the
      // date pattern, unlike in the key and float conversions.
      if (t.n < 0 || (t.n == 0 && a->emptyETToNull) || (a->dotETToNull && isWord(t, ".")) ||
          (a->naETToNull && isWord(t, "NA"))) {
        *value = missing;
        return false;
      }
      text = QString(reinterpret_cast<const QChar*>(t.p), t.n);
      break;
    }
  }
  QDateTime date = QDateTime::fromString(text, a->inputDateFormat);
  // Keeps the date and clock time that were read and declares them UTC. toUTC() would shift the
  // clock instead: 12:00 read in a zone one hour ahead would become 11:00.
  if (date.isValid() && a->UTCKey) date = QDateTime(date.date(), date.time(), Qt::UTC);
  if (!date.isValid()) {
    static const char kSuffix[] = "' cannot be converted to Elapsed Time on row %1 (value='%2').";
    switch (dateFailureMode(a->effCastToET2)) {
      case DateFailureMode::Missing:
        *value = missing;
        a->countedWarning(A::DateNotAccepted, "Parsing Warning: Column '", column, kSuffix, a->valueText(column));
        return false;
      case DateFailureMode::Zero: *value = zero; return false;
      case DateFailureMode::Fatal: break;
    }
    return a->fatal("Parsing Error: Column '", column, kSuffix, a->valueText(column));
  }
  const int64_t d = date.toMSecsSinceEpoch() - a->referenceIn;
  if (d < 0) {
    // A date before the reference has its own mode, effCastToET1; missing and zero are applied
    // without a warning.
    switch (dateFailureMode(a->effCastToET1)) {
      case DateFailureMode::Missing: *value = missing; return false;
      case DateFailureMode::Zero: *value = zero; return false;
      case DateFailureMode::Fatal: break;
    }
    return a->fatal("Column '", column,
                    "' cannot be converted to Elapsed Time because the Reference Time is AFTER the time found on "
                    "row %1 (value='%2')",
                    a->valueText(column));
  }
  // For 90 minutes counted in hours, d is 5400000 and perUnit 3600000: the float result is 1.5,
  // the key result 1.
  const int64_t perUnit = A::millisecondsPerUnit(a->elapsedTimeUnitIn);
  if (floatResult) {
    *value = newFloat(a, double(d) / double(perUnit));
    return false;
  }
  // d is not negative here, so the division rounds down. The limit is tested while q still has 64
  // bits, since the cast to uint32_t would wrap; in milliseconds it is reached in under 50 days.
  const int64_t q = d / perUnit;
  // A quotient past the key range has no key form: it fails as any number out of that range.
  if (q >= int64_t(kBlankKey))
    return keyFailure(a, value, column, a->effCastToKey3, A::KeyOutOfRange, "Out of range: Column '",
                      messageNumberText(double(q)), messageNumberText(double(q)));
  *value = newKey(a, uint32_t(q));
  return false;
}

// ---- Date output ----

bool elapsedToText(A* a, unsigned char** value, double v) {
  const int unit = a->elapsedTimeUnitOut;
  // In milliseconds the value is itself the time since the epoch and referenceOut is not added; in
  // the other units it is scaled first, so 1.5 hours gives 5400000 plus referenceOut.
  const bool counted = elapsedUnit(unit) != ElapsedUnit::Milliseconds;
  const double ms = counted ? v * double(A::millisecondsPerUnit(unit)) + double(a->referenceOut) : v;
  // Beyond 64 bits there is no date to show.
  if (!(ms > -9.2e18 && ms < 9.2e18)) {
    *value = nullTextCell;
    return false;
  }
  QDateTime date = QDateTime::fromMSecsSinceEpoch(int64_t(ms));
  // Here the moment stays and the clock changes, the opposite of what toElapsed does with UTCKey.
  if (a->UTCString) date = date.toUTC();
  *value = newText(a, date.toString(a->outputDateFormat));
  return false;
}

}  // namespace

int64_t ActionChangeDataType::millisecondsPerUnit(int unit) {
  switch (elapsedUnit(unit)) {
    case ElapsedUnit::Seconds: return 1000;
    case ElapsedUnit::Minutes: return 60000;
    case ElapsedUnit::Hours: return 3600000;
    case ElapsedUnit::Days: return 86400000;
    case ElapsedUnit::Weeks: return 604800000;
    case ElapsedUnit::Milliseconds: break;
  }
  return 1;
}

QString ActionChangeDataType::valueText(int column) const {
  if (currentRow == nullptr || column < 0 || column >= currentRow->sz()) return QString();
  unsigned short buffer[32];
  return detach(currentRow->col(column, buffer));
}

namespace {
QString message(const ActionChangeDataType* a, const char* prefix, int column, const char* suffix, const QString& value) {
  const QString name = a->currentRow != nullptr && column >= 0 && column < a->currentRow->sz()
                           ? a->currentRow->colName(column)
                           : QString();
  QString tail = QString::fromLatin1(suffix);
  // %1 goes first, so that a "%1" inside the value is not taken for the row number. Rows count
  // from 1: with rowsConverted at 0 the message names row 1.
  tail.replace(QLatin1String("%1"), QString::number(a->rowsConverted + 1));
  tail.replace(QLatin1String("%2"), value);
  return QLatin1String(prefix) + name + tail;
}
}  // namespace

void ActionChangeDataType::countedWarning(Failure kind, const char* prefix, int column, const char* suffix,
                                          const QString& value) {
  // Each kind is counted over all columns together. The count rises before the test, so a limit of
  // 5 would log four messages and drop the fifth.
  if (++failureCounters[kind] >= kWarningLimit) {
    failureCounters[kind] = kWarningLimit;  // no wrap-around on a long run
    return;
  }
  MainUI::addLog(MainUI::Warning, message(this, prefix, column, suffix, value));
  warningFlag = true;
}

bool ActionChangeDataType::fatal(const char* prefix, int column, const char* suffix, const QString& value) {
  return fail(message(this, prefix, column, suffix, value));
}

// ---- Converters ----

bool ActionChangeDataType::textToKey(unsigned char** value, int column, A* a) {
  return textToKeyWith(a, value, column, false);
}

bool ActionChangeDataType::textToKeyStrict(unsigned char** value, int column, A* a) {
  return textToKeyWith(a, value, column, true);
}

bool ActionChangeDataType::floatToKey(unsigned char** value, int column, A* a) {
  return numberToKey(a, value, column, readDouble(*value));
}

bool ActionChangeDataType::keyToFloat(unsigned char** value, int, A* a) {
  // Keys from kBlankKey up are missing values, not numbers. Below that the conversion is exact, as
  // a double holds every 32-bit integer.
  const uint32_t k = readKey(*value);
  *value = k >= kBlankKey ? missingFloatCell : newFloat(a, double(k));
  return false;
}

bool ActionChangeDataType::textToFloat(unsigned char** value, int column, A* a) {
  return textToFloatWith(a, value, column, false);
}

bool ActionChangeDataType::textToFloatStrict(unsigned char** value, int column, A* a) {
  return textToFloatWith(a, value, column, true);
}

// The six elapsed-time converters differ only in the source they read and in the result type, the
// last argument; the rules and failure modes are in toElapsed.
bool ActionChangeDataType::floatToElapsedKey(unsigned char** value, int column, A* a) {
  return toElapsed(a, value, column, Source::Float, false);
}
bool ActionChangeDataType::keyToElapsedKey(unsigned char** value, int column, A* a) {
  return toElapsed(a, value, column, Source::Key, false);
}
bool ActionChangeDataType::textToElapsedKey(unsigned char** value, int column, A* a) {
  return toElapsed(a, value, column, Source::Text, false);
}
bool ActionChangeDataType::floatToElapsedFloat(unsigned char** value, int column, A* a) {
  return toElapsed(a, value, column, Source::Float, true);
}
bool ActionChangeDataType::keyToElapsedFloat(unsigned char** value, int column, A* a) {
  return toElapsed(a, value, column, Source::Key, true);
}
bool ActionChangeDataType::textToElapsedFloat(unsigned char** value, int column, A* a) {
  return toElapsed(a, value, column, Source::Text, true);
}

bool ActionChangeDataType::keyToText(unsigned char** value, int, A* a) {
  *value = bytesFromKey(&a->arena, readKey(*value));
  return false;
}

bool ActionChangeDataType::floatToText(unsigned char** value, int, A* a) {
  const uint64_t bits = readFloatBits(*value);
  // Has to come before the test for infinities and NaN, so that a missing float becomes the null
  // text and not a printed word.
  if (bits == kMissingFloatBits) {
    *value = nullTextCell;
    return false;
  }
  if (exponentAllOnes(bits)) {
    // Every NaN prints "nan", whatever its sign or payload; only the infinities print "inf".
    const bool isNan = (bits & ~(kExponentBits | kSignBit)) != 0;
    *value = isNan ? nanTextCell : (bits & kSignBit) ? minusInfTextCell : infTextCell;
    return false;
  }
  // One buffer serves every call; newText copies the result into the arena before the next value
  // overwrites it.
  char16_t* buffer = a->floatBuffer_.data();
  const int capacity = int(a->floatBuffer_.size());
  const int n = capacity > 0 ? wideSprintf(buffer, capacity, reinterpret_cast<const char16_t*>(a->floatToString.utf16()),
                                           readDouble(*value))
                             : -1;
  if (n < 0) {
    *value = nullTextCell;
    return false;
  }
  if (a->decimalCharOut != u'.') {
    // Searched from the end and stopped at the first hit, so only the last point is replaced:
    // 1234.5 becomes 1234,5 with a comma.
    for (int i = n - 1; i >= 0; --i)
      if (buffer[i] == u'.') {
        buffer[i] = a->decimalCharOut;
        break;
      }
  }
  *value = newText(a, buffer, n);
  return false;
}

bool ActionChangeDataType::elapsedFloatToText(unsigned char** value, int, A* a) {
  // Date output has no failure mode: a value with no date, here NaN or an infinity, becomes the
  // null text without a warning.
  if (exponentAllOnes(readFloatBits(*value))) {
    *value = nullTextCell;
    return false;
  }
  return elapsedToText(a, value, readDouble(*value));
}

bool ActionChangeDataType::elapsedKeyToText(unsigned char** value, int, A* a) {
  const uint32_t k = readKey(*value);
  if (k >= kBlankKey) {
    *value = nullTextCell;
    return false;
  }
  return elapsedToText(a, value, double(k));
}

bool ActionChangeDataType::elapsedTextToText(unsigned char** value, int, A* a) {
  const Units t = unitsOf(*value);
  if (t.n < 0) {
    *value = nullTextCell;
    return false;
  }
  bool ok = false;
  const double v = parseDouble(t.p, &ok, t.n);
  if (!ok || !std::isfinite(v)) {
    *value = nullTextCell;
    return false;
  }
  return elapsedToText(a, value, v);
}

// ---- Fixers ----

bool ActionChangeDataType::zeroForMissingFloat(unsigned char** value) {
  // Only the exact missing pattern is replaced; a NaN with other bits stays as it is.
  if (readFloatBits(*value) == kMissingFloatBits) *value = zeroFloatCell;
  return false;
}

bool ActionChangeDataType::zeroForMissingKey(unsigned char** value) {
  if (readKey(*value) >= kBlankKey) *value = zeroKeyCell;
  return false;
}

bool ActionChangeDataType::zeroTextForNullText(unsigned char** value) {
  if (textLength(*value) == 0) *value = zeroTextCell;
  return false;
}

bool ActionChangeDataType::emptyTextForNullText(unsigned char** value) {
  // The opposite of nullTextForEmptyText; if both run on a value, the later one decides.
  if (textLength(*value) == 0) *value = emptyTextCell;
  return false;
}

bool ActionChangeDataType::nullForNonFiniteFloat(unsigned char** value) {
  // Wider than the test in zeroForMissingFloat: every NaN and both infinities become missing,
  // whatever their sign or payload.
  if (exponentAllOnes(readFloatBits(*value))) *value = missingFloatCell;
  return false;
}

bool ActionChangeDataType::nullTextForEmptyText(unsigned char** value) {
  if (textLength(*value) == 1) *value = nullTextCell;
  return false;
}
