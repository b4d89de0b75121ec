// What a script value becomes in a column of a script row, under the cast options of the
// Generic action that owns the row.

#include <QScriptContext>

#include <cmath>
#include <cstring>

#include "engine/model/ValueEncoding.h"
#include "foundation/TextNumbers.h"
#include "script/actions/ActionGeneric.h"
#include "script/rows/CastChoice.h"
#include "script/rows/ScriptRows.h"

namespace {

using TextNumbers::bitsFromDouble;
using TextNumbers::keyLimit;
using TextNumbers::low32OfTruncated;

// Puts shown in place of %1 and returns false, so a converter can return this call directly.
bool fail(QScriptContext* context, const char* message, const QString& shown) {
  context->throwError(QString::fromLatin1(message).arg(shown, 0, QLatin1Char(' ')));
  return false;
}

// The key of a script number; false (thrown) when an option refuses it.
bool numberToKey(const ActionGeneric* a, double d, const QString& shown, QScriptContext* context, uint32_t* key) {
  // Compared as bits and ahead of the range tests, so a missing float becomes a missing key
  // whatever the cast options say.
  if (bitsFromDouble(d) == kMissingFloatBits) {
    *key = kMissingKey;
    return true;
  }
  if (std::isnan(d) || std::isinf(d)) {
    // NaN and the infinities share their option with numbers too large for a key, but the Value
    // choice stores 0 for them, not low bits.
    switch (castChoice(a->castDoubleToKey3, 5, 6)) {
      case CastChoice::Missing: *key = kMissingKey; return true;
      case CastChoice::Error: return fail(context, "Cannot convert value '%1' to key type (out-of-range error 2)", shown);
      case CastChoice::Value: *key = 0; return true;
    }
  }
  if (d < 0) {
    switch (castChoice(a->castDoubleToKey2, 3, 4)) {
      case CastChoice::Missing: *key = kMissingKey; return true;
      case CastChoice::Error: return fail(context, "Cannot convert negative value '%1' to key type", shown);
      case CastChoice::Value: *key = low32OfTruncated(std::trunc(d)); return true;
    }
  }
  // Must stay ahead of the plain cast below, which C++ defines only for a whole part that fits in
  // 32 bits. A fraction that gets that far is dropped without asking an option: 3.7 gives key 3.
  if (d >= keyLimit) {
    switch (castChoice(a->castDoubleToKey3, 5, 6)) {
      case CastChoice::Missing: *key = kMissingKey; return true;
      case CastChoice::Error: return fail(context, "Cannot convert value '%1' to key type (out-of-range error)", shown);
      case CastChoice::Value: *key = low32OfTruncated(d); return true;
    }
  }
  *key = static_cast<uint32_t>(d);
  return true;
}

// A text that parses is stored as parsed. Otherwise the option picks a missing value (7), an error
// (9), zero (0), NaN (8) or, for other settings, the number the parser returned.
bool textToFloat(const ActionGeneric* a, const QString& s, QScriptContext* context, uint64_t* bits) {
  bool ok = false;
  const double d = parseDouble(reinterpret_cast<const char16_t*>(s.utf16()), &ok, s.size());
  if (ok) {
    *bits = bitsFromDouble(d);
    return true;
  }
  const int option = a->castStringToDouble;
  if (option == 7) {
    *bits = kMissingFloatBits;
  } else if (option == 9) {
    return fail(context, "Cannot convert non-number value '%1' to float type", s);
  } else if (option == 0) {
    *bits = bitsFromDouble(0.0);
  } else if (option == 8) {
    *bits = TextNumbers::nanDoubleBits;
  } else {
    *bits = bitsFromDouble(d);  // the parser's failure value: 4294967294.0 for a blank text, else 4294967295.0
  }
  return true;
}

// The tests run in order: unparsable, missing, NaN, infinite, negative, too large, fractional. The
// first that applies picks the option. "3.7" reaches the last one: its whole part 3 differs, so
// castStringToKey4 chooses between missing, an error and key 3.
bool textToKey(const ActionGeneric* a, const QString& s, QScriptContext* context, uint32_t* key) {
  bool ok = false;
  const double d = parseDouble(reinterpret_cast<const char16_t*>(s.utf16()), &ok, s.size());
  // The Value choice gives 0 for every case sent here, so a negative or too large text does not
  // keep its low bits as a script number does in numberToKey.
  const auto decide = [&](int option, int missing, int error, const char* message) {
    switch (castChoice(option, missing, error)) {
      case CastChoice::Missing: *key = kMissingKey; return true;
      case CastChoice::Error: return fail(context, message, s);
      case CastChoice::Value: *key = 0; return true;
    }
    return true;
  };
  if (!ok) return decide(a->castStringToKey1, 10, 11, "Cannot convert non-number string '%1' to key type");
  const uint64_t bits = bitsFromDouble(d);
  if (bits == kMissingFloatBits) {
    *key = kMissingKey;
    return true;
  }
  // This one NaN pattern counts as text that is no number; NaNs with other bits fall to the
  // out-of-range option below.
  if (bits == TextNumbers::nanDoubleBits) return decide(a->castStringToKey1, 10, 11, "Cannot convert non-number string '%1' to key type(2)");
  if (std::isnan(d) || std::isinf(d))
    return decide(a->castStringToKey3, 14, 15, "Cannot convert value '%1' to key type (out-of-range error 2)");
  if (d < 0) return decide(a->castStringToKey2, 12, 13, "Cannot convert negative value '%1' to key type");
  if (d >= keyLimit) return decide(a->castStringToKey3, 14, 15, "Cannot convert value '%1' to key type (out-of-range error)");
  const double k = std::trunc(d);
  if (d != k) {
    switch (castChoice(a->castStringToKey4, 16, 17)) {
      case CastChoice::Missing: *key = kMissingKey; return true;
      case CastChoice::Error: return fail(context, "Cannot convert non-integer value '%1' to key type", s);
      case CastChoice::Value: break;
    }
  }
  *key = static_cast<uint32_t>(k);
  return true;
}

}  // namespace

// The units carry the 8 raw bytes unchanged, so the missing marker survives. They are not text and
// may include zero units.
QString ownFloatBits(uint64_t bits) {
  QString s(4, Qt::Uninitialized);
  std::memcpy(static_cast<void*>(s.data()), &bits, 8);
  return s;
}

QString ownFloatValue(double d) { return ownFloatBits(bitsFromDouble(d)); }

QString ownKeyValue(uint32_t k) {
  QString s(2, Qt::Uninitialized);
  std::memcpy(static_cast<void*>(s.data()), &k, 4);
  return s;
}

// Only null and numbers have routes of their own. A boolean, undefined or the string "12" goes
// through its text and therefore follows the castString options in a float or key column.
bool scriptValueToColumn(ScriptRowSlot* slot, int column, const QScriptValue& value, QScriptContext* context) {
  const ActionGeneric* a = slot->owner;
  const int type = slot->columnType(column);
  // Assigned only once a conversion has succeeded, which is how a refused value leaves the column
  // untouched.
  QString& out = slot->values[column];
  if (value.isNull()) {
    out = type == 'F' ? ownFloatBits(kMissingFloatBits) : type == 'K' ? ownKeyValue(kMissingKey) : QString();
    return true;
  }
  if (value.isNumber()) {
    const double d = value.toNumber();
    if (type == 'F') {
      out = ownFloatValue(d);
    } else if (type == 'K') {
      uint32_t key = 0;
      if (!numberToKey(a, d, value.toString(), context, &key)) return false;
      out = ownKeyValue(key);
    } else {
      out = value.toString();
    }
    return true;
  }
  const QString s = value.toString();
  if (type == 'F') {
    uint64_t bits = 0;
    if (!textToFloat(a, s, context, &bits)) return false;
    out = ownFloatBits(bits);
  } else if (type == 'K') {
    uint32_t key = 0;
    if (!textToKey(a, s, context, &key)) return false;
    out = ownKeyValue(key);
  } else {
    out = s;
  }
  return true;
}
