/*
 * Orders sort records field by field, straight from their encoded bytes. compareSortKeys walks the
 * key slots of two records and stops at the first field that differs; compareSortKeysFrom resumes
 * that walk at a known field and unit. Both use one switch on the field's letter, which picks the
 * comparison and gets descending order by reversing the two sides. The count from sharedTextUnits
 * can serve as the start unit of a later text comparison. No state is kept between calls.
 */
#include "sort/SortCompare.h"

#include <QChar>

#include <algorithm>
#include <cstring>

#include "engine/model/ByteKernels.h"
#include "engine/model/ValueEncoding.h"

namespace {

// Copies the unit out because an encoded text may start at an odd address, where a direct 16-bit
// read is not allowed.
inline uint16_t unitAt(const unsigned char* p, int k) {
  uint16_t u;
  std::memcpy(&u, p + 2 * k, 2);
  return u;
}

// Exponent bits that are all ones mark an infinity or a NaN.
inline bool isFinite(uint64_t bits) { return (bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull; }

// One code point of the text at position *k, which advances past it.
inline uint32_t codePointAt(const unsigned char* p, int n, int* k) {
  const uint32_t u1 = unitAt(p, *k);
  if (*k + 1 < n) {
    if (u1 >= 0xD800 && u1 <= 0xDBFF) {
      const uint32_t u2 = unitAt(p, *k + 1);
      *k += 2;
      // The constant removes both surrogate bases and adds 0x10000 in one step: D83D DE00 gives
      // 0x360F400 + 0xDE00 - 0x35FDC00 = 0x1F600.
      return (u1 << 10) + u2 - 0x35FDC00u;
    }
    if (u1 >= 0xDC00 && u1 <= 0xDFFF) {
      const uint32_t u2 = unitAt(p, *k + 1);
      *k += 2;
      return (u2 << 10) + u1 - 0x35FDC00u;
    }
  }
  *k += 1;
  return u1;
}

inline int8_t compareKeys(uint32_t a, uint32_t b) {
  // 0xFFFFFFFE and 0xFFFFFFFF are one missing value, before every other key.
  const uint64_t x = a >= kBlankKey ? 0 : uint64_t(a) + 1;
  const uint64_t y = b >= kBlankKey ? 0 : uint64_t(b) + 1;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Exchanging the arguments also moves the missing values to the other end. Only the two plain text
// letters use start; folded texts are compared from their first unit. A letter without a case
// ties, which leaves the decision to the later fields.
inline int8_t compareField(const SortKeySlot& s1, const SortKeySlot& s2, int start) {
  switch (s1.type) {
    case SortInfos::TextAscending:
      return compareStrings(s1.text, s2.text, start);
    case SortInfos::TextDescending:
      return compareStrings(s2.text, s1.text, start);
    case SortInfos::FoldedAscending:
      return compareStringsFolded(s1.text, s2.text);
    case SortInfos::FoldedDescending:
      return compareStringsFolded(s2.text, s1.text);
    case SortInfos::NumericAscending:
      return compareSortDoubles(s1.number, s2.number);
    case SortInfos::NumericDescending:
      return compareSortDoubles(s2.number, s1.number);
    case SortInfos::KeyAscending:
      return compareKeys(s1.key, s2.key);
    case SortInfos::KeyDescending:
      return compareKeys(s2.key, s1.key);
    case SortInfos::DateAscending:
      return s1.date < s2.date ? -1 : (s1.date > s2.date ? 1 : 0);
    case SortInfos::DateDescending:
      return s1.date > s2.date ? -1 : (s1.date < s2.date ? 1 : 0);
    default:
      return 0;
  }
}

}  // namespace

int8_t compareStrings(const unsigned char* a, const unsigned char* b, int start) {
  uint32_t la, lb;
  const unsigned char* pa = a + decodeTextPrefix(a, &la);
  const unsigned char* pb = b + decodeTextPrefix(b, &lb);
  const uint32_t m = la < lb ? la : lb;
  // The decoded prefix is the unit count plus one, and 0 means missing, so m is 0 as soon as
  // either text is missing.
  if (m == 0) {
    if (lb != 0) return -1;
    return la != 0 ? 1 : 0;
  }
  // The units both texts have: prefixes 3 and 5 stand for 2 and 4 units, so n is 2. A start at or
  // beyond n skips both loops and the lengths decide.
  const int n = static_cast<int>(m - 1);
  int k = start < 0 ? 0 : start;
  // Four units at a time while they are equal; the first differing unit decides.
  for (; k + 4 <= n; k += 4) {
    uint64_t wa, wb;
    std::memcpy(&wa, pa + 2 * k, 8);
    std::memcpy(&wb, pb + 2 * k, 8);
    // The words are tested for equality only, since their order as integers is not the order of
    // their units on a little-endian machine. The loop below finds the differing unit among these
    // four.
    if (wa != wb) break;
  }
  for (; k < n; ++k) {
    const uint16_t ua = unitAt(pa, k);
    const uint16_t ub = unitAt(pb, k);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}

int8_t compareStringsFolded(const unsigned char* a, const unsigned char* b) {
  uint32_t la, lb;
  const unsigned char* pa = a + decodeTextPrefix(a, &la);
  const unsigned char* pb = b + decodeTextPrefix(b, &lb);
  if (la == 0 || lb == 0) {
    // Missing comes after every other text.
    if (lb != 0) return 1;
    return la != 0 ? -1 : 0;
  }
  const int na = static_cast<int>(la - 1);
  const int nb = static_cast<int>(lb - 1);
  // Empty texts must be settled here: the loop reads a code point from each side before it tests
  // for the end.
  if (na == 0) return nb == 0 ? 0 : -1;
  if (nb == 0) return 1;
  int ka = 0, kb = 0;
  for (;;) {
    const uint32_t ca = QChar::toCaseFolded(codePointAt(pa, na, &ka));
    const uint32_t cb = QChar::toCaseFolded(codePointAt(pb, nb, &kb));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ka >= na) return kb >= nb ? 0 : -1;
    if (kb >= nb) return 1;
  }
}

// Works on the bits because a NaN is neither below nor above any number; a plain comparison would
// tie it with every value and break the order for the sorts.
int8_t compareSortDoubles(double a, double b) {
  uint64_t ba, bb;
  std::memcpy(&ba, &a, 8);
  std::memcpy(&bb, &b, 8);
  const bool fa = isFinite(ba);
  const bool fb = isFinite(bb);
  if (fa && fb) return a < b ? -1 : (a > b ? 1 : 0);
  if (fa) return 1;
  if (fb) return -1;
  const bool ma = ba == kSortMissingBits;
  const bool mb = bb == kSortMissingBits;
  if (ma == mb) return 0;
  return ma ? -1 : 1;
}

int8_t compareSortKeys(const SortKeyRecord& r1, const SortKeyRecord& r2) {
  const SortKeySlot* s1 = r1.keySlots();
  const SortKeySlot* s2 = r2.keySlots();
  for (int i = 0; i < r1.fieldCount; ++i) {
    const int8_t c = compareField(s1[i], s2[i], 0);
    if (c != 0) return c;
  }
  return 0;
}

// start holds for the first compared field only; the fields after it are compared from unit 0.
int8_t compareSortKeysFrom(const SortKeyRecord& r1, const SortKeyRecord& r2, int field, int start) {
  const SortKeySlot* s1 = r1.keySlots();
  const SortKeySlot* s2 = r2.keySlots();
  if (field >= r1.fieldCount) return 0;
  int8_t c = compareField(s1[field], s2[field], start);
  if (c != 0) return c;
  for (int i = field + 1; i < r1.fieldCount; ++i) {
    c = compareField(s1[i], s2[i], 0);
    if (c != 0) return c;
  }
  return 0;
}

int sharedUnits(const unsigned char* a, const unsigned char* b, int n) {
  if (n <= 0) return 0;
  const long long bytes = 2LL * n;
  int k = 0;
  // matchLength takes an int count: long runs go in slices.
  while (k < n) {
    // A slice is at most 2^30 bytes, an even number, so slice / 2 below advances by whole units.
    const int slice = static_cast<int>(std::min<long long>(bytes - 2LL * k, 1 << 30));
    const int same = slice < 32 ? leadingMatchKernels[slice](a + 2LL * k, b + 2LL * k)
                                : matchLength(a + 2LL * k, b + 2LL * k, slice);
    // A match may end inside a unit: 5 equal bytes are 2 shared units, and the half-equal third is
    // not counted.
    if (same < slice) return k + same / 2;
    k += slice / 2;
  }
  return n;
}

int sharedTextUnits(const unsigned char* a, const unsigned char* b) {
  uint32_t la, lb;
  const unsigned char* pa = a + decodeTextPrefix(a, &la);
  const unsigned char* pb = b + decodeTextPrefix(b, &lb);
  if (la == 0 || lb == 0) return 0;
  const uint32_t m = la < lb ? la : lb;
  return sharedUnits(pa, pb, static_cast<int>(m - 1));
}
