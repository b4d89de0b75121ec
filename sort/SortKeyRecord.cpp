/*
 * Turns the sort fields of one row into fixed 8-byte keys, and copies such keys so that they
 * outlast the row. Extraction converts each column once, by its field's effective letter, and
 * stores that letter in the slot. The copy needs no field list: it reads the letter back to tell
 * text pointers from plain values.
 */
#include "sort/SortKeyRecord.h"

#include <QDateTime>

#include <cstring>

#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"

namespace {

// What colAsDoubleStrict answers for a blank text.
constexpr double kBlankNumber = TextNumbers::blankDouble;

// Must name the same letters as the text cases of extractSortKeys: a text letter left out here
// would have its pointer copied and still refer to the source row.
bool isTextLetter(uint32_t t) {
  return t == SortInfos::TextAscending || t == SortInfos::TextDescending || t == SortInfos::FoldedAscending ||
         t == SortInfos::FoldedDescending;
}

}  // namespace

bool extractSortKeys(SortKeyRecord& record, const SortField* fields, const OneRow& row, uint8_t flags) {
  const bool checkNumeric = (flags & 1) != 0;
  const bool allowEmpty = (flags & 2) != 0;
  SortKeySlot* keys = record.keySlots();
  for (int i = 0; i < record.fieldCount; ++i) {
    const SortField& f = fields[i];
    SortKeySlot& s = keys[i];
    s.type = static_cast<uint32_t>(f.effectiveType);
    switch (f.effectiveType) {
      case SortInfos::TextAscending:
      case SortInfos::TextDescending:
      case SortInfos::FoldedAscending:
      case SortInfos::FoldedDescending:
        s.text = row.getAllColForRead()[f.column];
        break;
      case SortInfos::NumericAscending:
      case SortInfos::NumericDescending: {
        bool ok = true;
        const double v = row.colAsDoubleStrict(f.column, &ok);
        if (ok) {
          s.number = v;
          break;
        }
        // With flags 1 any unreadable number is an error; with flags 3 a blank one passes and gets
        // the missing key; without bit 1 all of them pass.
        if (checkNumeric && (!allowEmpty || v != kBlankNumber)) return true;
        s.bits = kSortMissingBits;
        break;
      }
      case SortInfos::KeyAscending:
      case SortInfos::KeyDescending: {
        bool ok = true;
        const uint32_t k = row.colAsKey(f.column, &ok);
        // Written through bits, not key, so that all 8 bytes of the slot are set.
        s.bits = k;
        if (ok) break;
        if (checkNumeric && (!allowEmpty || k != kBlankKey)) return true;
        s.bits = kMissingKey;
        break;
      }
      case SortInfos::DateAscending:
      case SortInfos::DateDescending: {
        unsigned short buffer[32];
        const QString text = row.col(f.column, buffer);
        const QDateTime t = QDateTime::fromString(text, f.dateFormat);
        s.date = t.isValid() ? t.toMSecsSinceEpoch() : kInvalidDate;
        break;
      }
      default:
        // Letters outside the ten have no key; the comparators skip them.
        break;
    }
  }
  return false;
}

// Only key values are written; the destination's tag, row and slot types stay as they are.
void copySortKeys(SortKeyRecord& destination, const SortKeyRecord& source, RowBuffer& buffer) {
  buffer.reset();
  const SortKeySlot* from = source.keySlots();
  SortKeySlot* to = destination.keySlots();
  for (int i = 0; i < destination.fieldCount; ++i) {
    const uint32_t t = from[i].type;
    if (isTextLetter(t)) {
      const int size = textEncodedSize(from[i].text);
      unsigned char* copy = buffer.alloc(size);
      std::memcpy(copy, from[i].text, size);
      to[i].text = copy;
    } else if (t == SortInfos::KeyAscending || t == SortInfos::KeyDescending) {
      to[i].key = from[i].key;
    } else {
      // Copying the bits carries doubles and dates alike and keeps the exact pattern of
      // kSortMissingBits.
      to[i].bits = from[i].bits;
    }
  }
}
