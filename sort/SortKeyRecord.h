#pragma once
// SortKeyRecord: the keys of one row as the sort engine carries them. The owning action lays
// the records in its own memory (an arena or a buffer): a 16-byte header, then 16 bytes per
// sort field. Text keys point at the row's encoded values, so the row must outlive every use
// of the record, unless the record was deep-copied with copySortKeys.

#include <cstdint>

#include "foundation/NumberRules.h"
#include "sort/SortField.h"

class OneRow;
class RowBuffer;

// One field's key: the effective letter and an 8-byte key whose meaning the letter gives
// (A Z a z: the encoded text; 0 9: a double; 1 8: an unsigned key; I D: milliseconds since
// 1970, the smallest value for an invalid date).
struct SortKeySlot {
  uint32_t type;
  uint32_t unused;
  union {
    const unsigned char* text;
    double number;
    uint32_t key;
    int64_t date;
    uint64_t bits;
  };
};
static_assert(sizeof(SortKeySlot) == 16, "a key slot is 16 bytes");

struct SortKeyRecord {
  int32_t fieldCount;       // key slots that extraction, copy and comparison walk
  int32_t tag;              // the owner's word (input index, row length ...)
  const void* row;          // the owner's reference to the row data
  // The slots follow the header in the same block.
  SortKeySlot* keySlots() { return reinterpret_cast<SortKeySlot*>(this + 1); }
  const SortKeySlot* keySlots() const { return reinterpret_cast<const SortKeySlot*>(this + 1); }

  // Bytes of a record of n fields.
  static constexpr int sizeFor(int n) { return 16 + 16 * n; }
};
static_assert(sizeof(SortKeyRecord) == 16, "a key record header is 16 bytes");

// Unreadable numbers that extraction lets through, keyed first in ascending order.
constexpr uint64_t kSortMissingBits = TextNumbers::nanDoubleBits;
// Invalid or missing date-times.
constexpr int64_t kInvalidDate = INT64_MIN;

// Fills the slots 0 .. fieldCount - 1 of record from row (flags: checkNumeric 1, allowEmpty
// 2). True on a numeric error, which the caller reports; the slots before the failing one are
// then filled and the rest untouched.
bool extractSortKeys(SortKeyRecord& record, const SortField* fields, const OneRow& row, uint8_t flags);

// Copies the keys of source into destination, which carries the same fieldCount and slot
// types; texts are copied into buffer, which is reset first (it holds one record's texts).
void copySortKeys(SortKeyRecord& destination, const SortKeyRecord& source, RowBuffer& buffer);
