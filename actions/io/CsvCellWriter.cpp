#include "actions/io/CsvCellWriter.h"

#include <errno.h>

#include <QtGlobal>

#include <algorithm>
#include <cstring>

#include "engine/model/PinOutMetaData.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/TextScan.h"
#include "foundation/WideFormat.h"

namespace {

constexpr char16_t kCR = 0x000D;
constexpr char16_t kLF = 0x000A;

// Texts of rows are not aligned: their units are read one by one.
inline char16_t unitAt(const unsigned char* units, int i) {
  char16_t u;
  std::memcpy(&u, units + 2 * i, sizeof u);
  return u;
}

inline bool isHighSurrogate(uint32_t c) { return c >= 0xD800 && c < 0xDC00; }
inline bool isLowSurrogate(uint32_t c) { return c >= 0xDC00 && c < 0xE000; }

}  // namespace

char csvTypeLetter(const PinOutMetaData* meta, int column) {
  if (meta != nullptr && column < meta->metaInfos.size()) return char(meta->metaInfos[column].type);
  return 'U';
}

bool CsvCellWriter::put(const char16_t* units, int64_t n) {
  if (room(n)) return true;
  std::memcpy(cursor, units, size_t(n) * sizeof(char16_t));
  cursor += n;
  return false;
}

bool CsvCellWriter::putLatin1(const char* text) {
  const int64_t n = int64_t(std::strlen(text));
  if (room(n)) return true;
  for (int64_t i = 0; i < n; ++i) *cursor++ = char16_t(static_cast<unsigned char>(text[i]));
  return false;
}

bool CsvCellWriter::writeRow(const unsigned char* const* values, const int* columns, const char* types, int count,
                             bool lineBefore) {
  if (lineBefore) {
    static const char16_t kEol[3][2] = {{kLF, 0}, {kCR, kLF}, {kCR, 0}};
    const CsvLineEnd eol = rules_->eol;
    if (eol != CsvLineEnd::None && put(kEol[int(eol)], eol == CsvLineEnd::CRLF ? 2 : 1)) return true;
  }
  for (int i = 0; i < count; ++i) {
    if (i > 0 && put(&rules_->separator, 1)) return true;
    if (writeCell(values[columns[i]], types[i])) return true;
  }
  return false;
}

bool CsvCellWriter::writeMissing() { return put(rules_->missingText, rules_->missingTextSize); }

bool CsvCellWriter::writeCell(const unsigned char* v, char type) {
  const CsvCellRules* o = rules_;
  const CsvQuoting quoting = o->quoting;
  if (type == 'K') {
    const uint32_t k = readKey(v);
    const bool missing = k >= kBlankKey;
    if (quoting != CsvQuoting::Everything) {
      if (missing) return put(o->fillInNull, o->fillInNullSize);
    } else if (missing) {
      return writeMissing();
    }
    if (room(14)) return true;
    const bool quote = quoting == CsvQuoting::Everything;
    if (quote) *cursor++ = u'"';
    cursor += formatUnsignedDecimal(reinterpret_cast<unsigned short*>(cursor), k);
    if (quote) *cursor++ = u'"';
    return false;
  }
  if (type == 'F') {
    const uint64_t bits = readFloatBits(v);
    if (bits == kMissingFloatBits)
      return quoting != CsvQuoting::Everything ? put(o->fillInNull, o->fillInNullSize) : writeMissing();
    const bool finite = (bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
    if (!finite) {
      if (o->noNans) return false;
      // Every NaN prints "nan", whatever its sign or payload (a script's own NaN is
      // 0x7FF8000000000000); only the infinities print "inf".
      const bool isNan = (bits & 0x000FFFFFFFFFFFFFull) != 0;
      const char* t = isNan ? "nan" : (bits >> 63) ? "-inf" : "inf";
      if (quoting != CsvQuoting::Everything) return putLatin1(t);
      return putLatin1(isNan ? "\"nan\"" : (bits >> 63) ? "\"-inf\"" : "\"inf\"");
    }
    const bool quote = quoting == CsvQuoting::Everything && o->qualifier != 0;
    if (room(int64_t(o->floatRoom) + 2)) return true;
    if (quote) *cursor++ = o->qualifier;
    char16_t* start = cursor;
    // The spare unit behind the end takes the terminator.
    const int n = wideSprintf(start, int(end - start) + 1, o->floatFormat, readDouble(v));
    // The room taken is the most the format writes: it always fits.
    Q_ASSERT(n >= 0);
    if (n < 0) return hook_(context_, kNoRoom);
    if (o->useComma)
      for (int i = n - 1; i >= 0; --i)
        if (start[i] == u'.') {
          start[i] = u',';
          break;
        }
    if (o->E && n >= 6 && start[n - 5] == u'e') start[n - 5] = u'E';
    cursor = start + n;
    if (quote) {
      if (room(1)) return true;
      *cursor++ = o->qualifier;
    }
    return false;
  }
  int n = 0;
  const unsigned char* units = decodeText(v, &n);
  if (n < 0) return writeMissing();
  if (o->qualifier == 0) {
    if (room(n)) return true;
    std::memcpy(cursor, units, size_t(n) * 2);
    cursor += n;
    return false;
  }
  if (quoting == CsvQuoting::AsNeeded) return writeTextAsNeeded(units, n);
  return writeQuoted(units, n);
}

bool CsvCellWriter::writeTextAsNeeded(const unsigned char* units, int n) {
  const CsvCellRules* o = rules_;
  const char16_t sep = o->separator, q = o->qualifier, blank = o->otherBlank;
  // Up to the first unit that is not a blank (that one included), a qualifier needs quotes too.
  int i = 0;
  for (; i < n; ++i) {
    const char16_t c = unitAt(units, i);
    if (c == sep || c == kCR || c == kLF || c == q) return writeQuoted(units, n);
    if (c != u' ' && c != blank) break;
  }
  if (i < n) {
    ++i;
    if (TextScan::findAny(units + 2 * i, size_t(n - i), sep, kCR, kLF, sep) < size_t(n - i))
      return writeQuoted(units, n);
  }
  if (room(n)) return true;
  std::memcpy(cursor, units, size_t(n) * 2);
  cursor += n;
  return false;
}

bool CsvCellWriter::writeQuoted(const unsigned char* units, int n) {
  const char16_t q = rules_->qualifier;
  const size_t count = size_t(n);
  int64_t need = int64_t(n) + 2;
  for (size_t i = 0; (i += TextScan::findAny(units + 2 * i, count - i, q, q, q, q)) < count; ++i) ++need;
  // The whole field at once: when it does not fit behind what is there, the hook makes room
  // (the serial writer flushes what precedes it) and the field goes in whole.
  if (room(need)) return true;
  *cursor++ = q;
  // The runs between qualifiers whole; each qualifier doubled.
  for (size_t i = 0; i < count;) {
    const size_t run = TextScan::findAny(units + 2 * i, count - i, q, q, q, q);
    std::memcpy(cursor, units + 2 * i, run * 2);
    cursor += run;
    i += run;
    if (i < count) {
      *cursor++ = q;
      *cursor++ = q;
      ++i;
    }
  }
  *cursor++ = q;
  return false;
}

// ---- From UTF-16 to the file's bytes ----

unsigned char* narrowToUtf8(const char16_t** from, const char16_t* end, unsigned char* out,
                            const unsigned char* limit) {
  size_t written = 0;
  *from += TextScan::toUtf8(*from, size_t(end - *from), out, size_t(limit - out), &written);
  return out + written;
}

char* narrowToCodePage(iconv_t cd, char** in, size_t* inLeft, char* out, size_t outLeft) {
  while (*inLeft > 0 && outLeft > 0) {
    const size_t r = iconv(cd, in, inLeft, &out, &outLeft);
    if (r != size_t(-1)) break;
    if (errno == E2BIG) break;
    // One character it cannot represent: a pair of surrogates, or a single unit (a lone
    // surrogate included, so that the unit after it is still converted).
    char16_t c, next = 0;
    std::memcpy(&c, *in, 2);
    if (*inLeft >= 4) std::memcpy(&next, *in + 2, 2);
    const size_t skip = std::min<size_t>(isHighSurrogate(c) && isLowSurrogate(next) ? 4 : 2, *inLeft);
    *in += skip;
    *inLeft -= skip;
    *out++ = '?';
    --outLeft;
  }
  return out;
}

bool codePageIsStateless(const char* name) {
  // UTF-7 and the ISO-2022 families shift between character sets with escape sequences.
  return std::strncmp(name, "UTF-7", 5) != 0 && std::strncmp(name, "UTF7", 4) != 0 &&
         std::strncmp(name, "ISO-2022", 8) != 0;
}

void appendEncoded(CsvEncoding encoding, iconv_t cd, const char16_t* from, const char16_t* to, CsvBytes* out) {
  if (from >= to) return;
  const size_t units = size_t(to - from);
  if (isUtf16(encoding)) {
    out->append(reinterpret_cast<const unsigned char*>(from), units * 2);
  } else if (encoding == CsvEncoding::Ansi) {
    // A code page takes at most four bytes for one unit; the loop asks for more room if not.
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(from));
    size_t inLeft = units * 2;
    while (inLeft > 0) {
      const size_t room = inLeft * 2 + 16;
      char* start = reinterpret_cast<char*>(out->room(room));
      char* end = narrowToCodePage(cd, &in, &inLeft, start, room);
      out->added(size_t(end - start));
    }
  } else {
    // At most three bytes per unit (a pair takes four for two), so the limit is never met.
    const size_t room = units * 3 + 4;
    unsigned char* start = out->room(room);
    unsigned char* end = narrowToUtf8(&from, to, start, start + room);
    Q_ASSERT(from == to);
    out->added(size_t(end - start));
  }
}
