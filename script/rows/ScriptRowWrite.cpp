// Writing script rows, missing values and constants into the row under construction of an
// output pin of the Generic action, each value converted to the type of its position.

#include <QScriptContext>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/model/ConstantCells.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/TextNumbers.h"
#include "foundation/WideFormat.h"
#include "script/actions/ActionGeneric.h"
#include "script/actions/ScriptOutputPin.h"
#include "script/rows/CastChoice.h"
#include "script/rows/ScriptRows.h"

namespace {

using TextNumbers::bitsFromDouble;
using TextNumbers::keyLimit;
using TextNumbers::low32OfTruncated;

// A number in a message (the short name keeps the lines below readable).
QString g(double d) { return messageNumberText(d); }

// The cell lives in the pin's arena, so the pointer stays good only until startRowIfEmpty resets
// that arena for the next row.
unsigned char* arenaDouble(RowBuffer* rb, double d) {
  unsigned char* v = rb->alloc(8);
  writeDouble(v, d);
  return v;
}

unsigned char* arenaKey(RowBuffer* rb, uint32_t k) {
  unsigned char* v = rb->alloc(4);
  writeKey(v, k);
  return v;
}

// One source column, as writing reads it.
struct Source {
  // An own value is a QString used as a byte container: 4 UTF-16 units carry the 8 bytes of a
  // double, 2 units carry the 4 bytes of a key, and other types hold plain text.
  const ScriptRowSlot* slot;
  int i;
  int type;
  const unsigned char* borrowed;  // null for an own value

  // An own value of the wrong size yields NaN here, not the missing float. Callers that must tell
  // the two apart ask holdsFloat first.
  double asDouble() const {
    if (borrowed) return readDouble(borrowed);
    const QString& s = slot->values[i];
    if (s.size() != 4) return std::numeric_limits<double>::quiet_NaN();
    double d;
    std::memcpy(&d, s.constData(), 8);
    return d;
  }
  bool holdsFloat() const { return borrowed || slot->values[i].size() == 4; }
  // An own value that is not exactly 2 units long does not hold a key and reads as the missing
  // key.
  uint32_t asKey() const {
    if (borrowed) return readKey(borrowed);
    const QString& s = slot->values[i];
    if (s.size() != 2) return kMissingKey;
    uint32_t k;
    std::memcpy(&k, s.constData(), 4);
    return k;
  }
  QString asText() const {
    if (borrowed) return qStringFromBytes(borrowed);
    return slot->values[i];
  }
};

// Where a key converted for a key position goes, and where a refusal is reported.
struct KeyTarget {
  RowBuffer* rb;
  QScriptContext* context;
  bool* failed;

  // The cell of a value that option refuses as it stands: the missing key, null after throwing
  // message (the error), or the key fallback.
  unsigned char* refused(int option, int missing, int error, const QString& message, uint32_t fallback) const {
    // Only the Error choice throws and sets failed. The Value choice leaves the switch and stores
    // the fallback that the caller computed.
    switch (castChoice(option, missing, error)) {
      case CastChoice::Missing: return missingKeyCell;
      case CastChoice::Error:
        context->throwError(message);
        *failed = true;
        return nullptr;
      case CastChoice::Value: break;
    }
    return arenaKey(rb, fallback);
  }
};

// The value at a key position of a double d; null (thrown) when refused.
unsigned char* doubleToKey(const ActionGeneric* a, RowBuffer* rb, double d, QScriptContext* context, bool* failed) {
  // The missing float is recognised by its exact bits and before the NaN test, so it turns into
  // the missing key whatever the cast options say.
  if (bitsFromDouble(d) == kMissingFloatBits) return missingKeyCell;
  const KeyTarget to{rb, context, failed};
  if (std::isnan(d) || std::isinf(d))
    return to.refused(a->castDoubleToKey3, 5, 6, QStringLiteral("Cannot convert value '%1' to key type (out-of-range error 2)").arg(g(d)), 0);
  if (d < 0)
    return to.refused(a->castDoubleToKey2, 3, 4, QStringLiteral("Cannot convert negative value %1 to key type").arg(g(d)),
                     low32OfTruncated(std::trunc(d)));
  // This limit and the negative test must stay ahead of the casts to uint32_t below, because
  // casting a double that does not fit the target type is undefined in C++.
  if (d >= keyLimit)
    return to.refused(a->castDoubleToKey3, 5, 6, QStringLiteral("Cannot convert value %1 to key type (out-of-range error)").arg(g(d)),
                     low32OfTruncated(d));
  // A value such as 2.7 truncates to 2, differs from the original and is refused with 2 as the
  // fallback. A value of 7.0 is unchanged and is stored directly.
  const double k = std::trunc(d);
  if (k != d)
    return to.refused(a->castDoubleToKey1, 1, 2, QStringLiteral("Cannot convert non-integer value %1 to key type").arg(g(d)),
                     static_cast<uint32_t>(k));
  return arenaKey(rb, static_cast<uint32_t>(k));
}

// Parses the text and then applies the same kind of checks as doubleToKey, but with the string
// options. Here negative and too large numbers fall back to 0 instead of their low 32 bits. The
// untypedBorrowed flag changes only the wording of one message.
unsigned char* textToKey(const ActionGeneric* a, RowBuffer* rb, const QString& s, bool untypedBorrowed, QScriptContext* context,
                         bool* failed) {
  // Null and empty text both count as missing, so they never reach the parser or a cast option.
  if (s.isEmpty()) return missingKeyCell;
  bool ok = false;
  const double d = parseDouble(reinterpret_cast<const char16_t*>(s.utf16()), &ok, s.size());
  const KeyTarget to{rb, context, failed};
  if (!ok)
    return to.refused(a->castStringToKey1, 10, 11,
                     (untypedBorrowed ? QStringLiteral("Cannot convert non-number string %1 to key type")
                                      : QStringLiteral("Cannot convert non-integer-number value %1 to key type"))
                         .arg(s),
                     0);
  const uint64_t bits = bitsFromDouble(d);
  if (bits == kMissingFloatBits) return missingKeyCell;
  // This one NaN pattern is handled as non-number text under castStringToKey1. Other NaN patterns
  // and the infinities fall through to the next test and use castStringToKey3, so the order of the
  // two tests matters.
  if (bits == TextNumbers::nanDoubleBits)
    return to.refused(a->castStringToKey1, 10, 11, QStringLiteral("Cannot convert non-number string '%1' to key type(2)").arg(g(d)), 0);
  if (std::isnan(d) || std::isinf(d))
    return to.refused(a->castStringToKey3, 14, 15, QStringLiteral("Cannot convert value '%1' to key type (out-of-range error 2)").arg(g(d)),
                     0);
  if (d < 0) return to.refused(a->castStringToKey2, 12, 13, QStringLiteral("Cannot convert negative value %1 to key type").arg(g(d)), 0);
  if (d >= keyLimit)
    return to.refused(a->castStringToKey3, 14, 15, QStringLiteral("Cannot convert value %1 to key type (out-of-range error)").arg(g(d)), 0);
  const double k = std::trunc(d);
  // Text "2.5" gives k = 2, which differs from d, so castStringToKey4 decides, with 2 as the
  // fallback.
  if (k != d)
    return to.refused(a->castStringToKey4, 16, 17, QStringLiteral("Cannot convert non-integer value %1 to key type").arg(g(d)),
                         static_cast<uint32_t>(k));
  return arenaKey(rb, static_cast<uint32_t>(k));
}

// Empty text is the missing float, and text that parses is stored as parsed, without range checks.
// The cast option matters only when parsing fails.
unsigned char* textToFloat(const ActionGeneric* a, RowBuffer* rb, const QString& s, QScriptContext* context, bool* failed) {
  if (s.isEmpty()) return missingFloatCell;
  bool ok = false;
  const double d = parseDouble(reinterpret_cast<const char16_t*>(s.utf16()), &ok, s.size());
  if (ok) return arenaDouble(rb, d);
  // Option 7 gives the missing float, 9 throws, 0 stores zero and 8 gives the NaN cell. Other
  // settings store whatever parseDouble returned for the failed text.
  switch (a->castStringToDouble) {
    case 7: return missingFloatCell;
    case 9:
      context->throwError(QStringLiteral("Cannot convert non-number value %1 to float type").arg(s));
      *failed = true;
      return nullptr;
    case 0: return arenaDouble(rb, 0.0);
    case 8: return nanFloatCell;
    default: return arenaDouble(rb, d);
  }
}

// A value of src as text.
unsigned char* asTextValue(RowBuffer* rb, const Source& src) {
  if (src.type == 'K') return bytesFromKey(rb, src.asKey());
  if (src.type == 'F') return src.holdsFloat() ? bytesFromDouble(rb, src.asDouble(), 6) : nullTextCell;
  // Borrowed text is handed on without a copy. The const_cast only fits the pin's pointer type,
  // since the cell still belongs to the input row and must not be written to.
  if (src.borrowed) return const_cast<unsigned char*>(src.borrowed);
  return bytesFromQString(rb, src.slot->values[src.i]);
}

// The value of src at a position of type t; null (thrown) when refused.
unsigned char* convert(const ActionGeneric* a, RowBuffer* rb, const Source& src, int t, QScriptContext* context, bool* failed) {
  const bool untyped = src.slot->currentMetaTypes().isEmpty();
  const int s = src.type;
  // Every type other than 'F' and 'K' is treated as text, so an untyped 'U' column written to any
  // text position is passed on unconverted.
  const bool sourceText = s != 'F' && s != 'K';
  const bool targetText = t != 'F' && t != 'K';
  if (s == t || (sourceText && targetText)) {
    if (src.borrowed) return const_cast<unsigned char*>(src.borrowed);
    // The size is checked because an own value may not hold the bytes its column type promises.
    // Such a value is written as missing.
    if (t == 'K') return src.slot->values[src.i].size() == 2 ? arenaKey(rb, src.asKey()) : missingKeyCell;
    if (t == 'F') return src.holdsFloat() ? arenaDouble(rb, src.asDouble()) : missingFloatCell;
    return bytesFromQString(rb, src.slot->values[src.i]);
  }
  if (t == 'K') {
    if (s == 'F') return src.holdsFloat() ? doubleToKey(a, rb, src.asDouble(), context, failed) : missingKeyCell;
    return textToKey(a, rb, src.asText(), untyped && src.borrowed, context, failed);
  }
  if (t == 'F') {
    if (s == 'K') {
      const uint32_t k = src.asKey();
      // Keys from kBlankKey upwards are markers rather than numbers, so they become the missing
      // float instead of a very large value.
      return k < kBlankKey ? arenaDouble(rb, double(k)) : missingFloatCell;
    }
    return textToFloat(a, rb, src.asText(), context, failed);
  }
  // Only a float or key source with a text target gets this far, because text to text has already
  // returned above.
  return asTextValue(rb, src);
}

// A null action and an unknown pin number are reported alike. The message needs a %1, which
// receives the pin number.
ScriptOutputPin* checkedPin(ActionGeneric* action, QScriptContext* context, int pin, const char* message) {
  ScriptOutputPin* p = action ? action->outputPin(pin) : nullptr;
  if (!p) context->throwError(QString::fromLatin1(message).arg(pin));
  return p;
}

bool checkRoom(ScriptOutputPin* p, QScriptContext* context, int n) {
  // The sum is widened to long long so that a huge column count cannot overflow int and slip past
  // the test. With rowSize 5 and writePosition 3, a count of 2 just fits and 3 throws.
  if (static_cast<long long>(p->writePosition) + n <= p->rowSize) return true;
  context->throwError(QStringLiteral("writing to an output pin exceed the size of the output"));
  return false;
}

// The arena may be reset only at position 0, because later writes add to a row whose earlier cells
// still point into it. The borrow marks go back to -1 at the same moment, so no mark of the
// previous row survives.
void startRowIfEmpty(ScriptOutputPin* p) {
  if (p->writePosition == 0) {
    p->arena.reset();
    p->borrowedFrom.fill(-1);
  }
}

}  // namespace

// Copies names, date formats and types of the slot to the pin positions it is about to fill. It
// takes writePosition as the start, so it must run before the caller advances that position.
void copyRowMetaToOutputPin(const ScriptRowSlot* slot, ScriptOutputPin* pin) {
  if (pin->metadataFixed) return;
  const int start = pin->writePosition;
  const int n = slot->nColumn;
  const int size = pin->rowSize;
  const bool owns = slot->borrowedMeta == nullptr;
  const QVector<QString>& names = owns ? slot->names : slot->borrowedMeta->colNames;
  const QVector<QString>& formats = owns ? slot->dateFormats : slot->borrowedMeta->dateFormats;
  const QVector<MetaInfo>& types = slot->currentMetaTypes();
  // With a source list, the pin's list is sized to the whole output row and the written columns
  // are filled. Without one, a row that owns its metadata overwrites old entries with defaults,
  // while a borrowed row leaves the pin's list alone. A default name uses the output position:
  // start 3 and k = 1 give "C4".
  const auto place = [&](QVector<QString>& list, const QVector<QString>& from, bool defaultNames) {
    if (!from.isEmpty()) {
      list.resize(size);
      for (int k = 0; k < n && start + k < size; ++k)
        list[start + k] = k < from.size() ? from[k] : (defaultNames ? QStringLiteral("C%1").arg(start + k) : QString());
    } else if (owns && !list.isEmpty()) {
      list.resize(size);
      for (int k = 0; k < n && start + k < size; ++k)
        list[start + k] = defaultNames ? QStringLiteral("C%1").arg(start + k) : QString();
    }
  };
  place(pin->names, names, true);
  place(pin->dateFormats, formats, false);
  if (!types.isEmpty()) {
    if (pin->types.isEmpty()) pin->types.fill(MetaInfo(), size);
    if (pin->types.size() < size) pin->types.resize(size);
    for (int k = 0; k < n && start + k < size; ++k) {
      const MetaInfo m = k < types.size() ? types[k] : MetaInfo();
      pin->types[start + k] = m;
      // One float or key column ends the all-text state, which makes writeScriptRow convert by
      // position type. Nothing here turns the flag back on.
      if (m.type == 'F' || m.type == 'K') pin->allText = false;
    }
  } else if (owns && !pin->types.isEmpty()) {
    if (pin->types.size() < size) pin->types.resize(size);
    for (int k = 0; k < n && start + k < size; ++k) pin->types[start + k] = MetaInfo();
  }
}

// Returns false with a script exception pending when the pin, the room or a conversion fails. The
// position is advanced before the values are converted, so a refused conversion still uses up its
// n columns.
bool writeScriptRow(ScriptRowSlot* slot, int pinNumber, QScriptContext* context) {
  ActionGeneric* a = slot->owner;
  ScriptOutputPin* pin = checkedPin(a, context, pinNumber, "writing to an undefined output pin(%1)");
  if (!pin) return false;
  const int n = slot->nColumn;
  if (!checkRoom(pin, context, n)) return false;
  const int p = pin->writePosition;
  startRowIfEmpty(pin);
  copyRowMetaToOutputPin(slot, pin);
  pin->writePosition += n;
  RowBuffer* rb = &pin->arena;
  // When the pin has no types or only text, the cast options cannot apply and each value goes
  // straight to text.
  const bool textOnly = pin->types.isEmpty() || pin->allText;
  // Columns are written from last to first, which is why a failure leaves the lower positions
  // unset. With p = 2, n = 4 and a refusal at i = 1, positions 5 and 4 are already written, and 3
  // and 2 get missing values.
  for (int i = n - 1; i >= 0; --i) {
    const int q = p + i;
    Source src{slot, i, slot->columnType(i), slot->borrowedValues ? slot->borrowedValues[i] : nullptr};
    bool failed = false;
    unsigned char* v = textOnly ? asTextValue(rb, src) : convert(a, rb, src, pin->typeAt(q), context, &failed);
    if (failed) {
      // Positions this write did not reach get the missing value of their type, so that a
      // writeEOL after a caught error never hands over a stale pointer.
      for (int j = p; j <= q; ++j) {
        pin->values[j] = textOnly ? nullTextCell : pin->missingValueAt(j);
        pin->borrowedFrom[j] = -1;
      }
      return false;
    }
    pin->values[q] = v;
    // A position counts as borrowed only if its pointer is the very cell of the input row.
    // Converted values live in the arena or in shared constant cells and need no later copy.
    pin->borrowedFrom[q] = (src.borrowed && v == src.borrowed) ? slot->borrowedPin : -1;
  }
  return true;
}

// Each position gets the missing value of its own type. No slot is involved, so names and types of
// the pin stay as they are.
bool writeNullColumns(ActionGeneric* action, QScriptContext* context, int pinNumber, int n) {
  ScriptOutputPin* pin = checkedPin(action, context, pinNumber, "writing constant to an undefined output pin(%1)");
  if (!pin || !checkRoom(pin, context, n)) return false;
  startRowIfEmpty(pin);
  const int start = pin->writePosition;
  for (int q = start; q < start + n; ++q) {
    pin->values[q] = pin->missingValueAt(q);
    pin->borrowedFrom[q] = -1;
  }
  pin->writePosition += n;
  return true;
}

// The slot supplies only the column count and the metadata, its values are not read. At most one
// text, one float and one key cell are built, and all n positions share them by pointer.
bool writeConstantColumns(ScriptRowSlot* slot, QScriptContext* context, int pinNumber, const QScriptValue& value) {
  ScriptOutputPin* pin = checkedPin(slot->owner, context, pinNumber, "writing constant to an undefined output pin(%1)");
  const int n = slot->nColumn;
  if (!pin || !checkRoom(pin, context, n)) return false;
  copyRowMetaToOutputPin(slot, pin);
  // This has to come before the first allocation, since a reset afterwards would discard the cells
  // just built.
  startRowIfEmpty(pin);
  RowBuffer* rb = &pin->arena;
  unsigned char* text = bytesFromQString(rb, value.toString());
  unsigned char* number = nullptr;
  unsigned char* key = nullptr;
  if (!pin->types.isEmpty()) {
    const double d = value.toNumber();
    number = arenaDouble(rb, d);
    // The cast options are not consulted for constants: 3.9 is cut to 3, and NaN or an infinity
    // becomes key 0.
    key = arenaKey(rb, (std::isnan(d) || std::isinf(d)) ? 0u : low32OfTruncated(std::trunc(d)));
  }
  const int start = pin->writePosition;
  for (int q = start; q < start + n; ++q) {
    const int t = pin->typeAt(q);
    pin->values[q] = t == 'F' ? number : t == 'K' ? key : text;
    pin->borrowedFrom[q] = -1;
  }
  pin->writePosition += n;
  return true;
}

// Copies the cells that still point into the current row of inputPin into the pin's own arena. It
// has to run before that input moves on, or the pending output row would point at cells that are
// no longer its own.
void detachPendingValues(ScriptOutputPin* pin, int inputPin) {
  for (int q = 0; q < pin->borrowedFrom.size(); ++q) {
    if (pin->borrowedFrom[q] != inputPin) continue;
    const unsigned char* v = pin->values[q];
    const int t = pin->typeAt(q);
    // The output type also describes the borrowed cell, because a pointer is kept only when source
    // and target are of the same kind. That gives 8 bytes for a float, 4 for a key and the encoded
    // length for text.
    const int size = t == 'F' ? 8 : t == 'K' ? 4 : textEncodedSize(v);
    unsigned char* copy = pin->arena.alloc(size);
    std::memcpy(copy, v, size);
    pin->values[q] = copy;
    pin->borrowedFrom[q] = -1;
  }
}
