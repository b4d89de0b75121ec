/*
 * Turns bytes into Base64 text of 16-bit units and back. Encoding computes an upper bound for the
 * text, grows the tool's buffer through reserve, then writes groups of four units. Decoding into
 * that buffer scans the text twice: decodeSize validates it and sets the byte limit, then
 * decodeInto produces the bytes and reports how many it wrote. The decode that takes the caller's
 * array skips the first scan and relies on the size it is given. Both scans share one
 * classification table, so they agree on what is blank or illegal.
 */
#include "foundation/XMLParserBase64Tool.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Classes of the units 0-255 beyond the 64 digit values.
constexpr unsigned char kEnd = 64, kPad = 65, kBlank = 66, kIllegal = 67;

struct DecodeTable {
  unsigned char v[256];
  // Everything starts as illegal and the later assignments carve out the exceptions, so the fill
  // has to come first.
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = kIllegal;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    v[static_cast<unsigned char>('=')] = kPad;
    v[static_cast<unsigned char>('\t')] = kBlank;
    v[static_cast<unsigned char>('\n')] = kBlank;
    v[static_cast<unsigned char>('\r')] = kBlank;
    v[static_cast<unsigned char>(' ')] = kBlank;
    v[0] = kEnd;
  }
};
constexpr DecodeTable kTable;

// The range test must precede the lookup, because a 16-bit unit can exceed the 256 entries.
inline unsigned char classify(XMLCHAR c) { return c > 255 ? kIllegal : kTable.v[c]; }

// The class of the next unit that is not a blank; the text pointer moves past it (not past
// the terminator).
inline unsigned char nextUnit(XMLCSTR& t) {
  // Staying on the terminator means a further call returns kEnd again instead of reading beyond
  // the text.
  for (;;) {
    const unsigned char k = classify(*t);
    if (k == kEnd) return k;
    ++t;
    if (k != kBlank) return k;
  }
}

void setError(XMLError* err, XMLError e) {
  if (err) *err = e;
}

// The decoder behind both decode members; *written gets the bytes produced.
unsigned char decodeInto(XMLCSTR text, unsigned char* bytes, int size, XMLError* err, int* written) {
  setError(err, eXMLErrorNone);
  int n = 0;
  *written = 0;
  if (!text) return 2;
  XMLCSTR t = text;
  unsigned char result;
  for (;;) {
    const unsigned char a = nextUnit(t);
    if (a == kIllegal) { setError(err, eXMLErrorBase64DecodeIllegalCharacter); result = 0; break; }
    if (a == kEnd) { result = 2; break; }
    // A pad where a group would start is accepted only once the expected bytes are all there;
    // "TWFu=" with size 3 is complete.
    if (a == kPad) {
      if (n == size) { result = 2; break; }
      setError(err, eXMLErrorBase64DecodeTruncatedData);
      result = 1;
      break;
    }
    const unsigned char b = nextUnit(t);
    if (b == kIllegal) { setError(err, eXMLErrorBase64DecodeIllegalCharacter); result = 0; break; }
    if (b == kEnd || b == kPad) { setError(err, eXMLErrorBase64DecodeTruncatedData); result = 1; break; }
    if (n >= size) { setError(err, eXMLErrorBase64DecodeBufferTooSmall); result = 0; break; }
    // The casts keep the low 8 bits, dropping bits already used by the previous byte. "TWFu" has
    // digits 19, 22, 5, 46 and gives 77, 97, 110.
    bytes[n++] = static_cast<unsigned char>((a << 2) | (b >> 4));
    const unsigned char c = nextUnit(t);
    if (c == kIllegal) { setError(err, eXMLErrorBase64DecodeIllegalCharacter); result = 0; break; }
    if (c == kEnd) { setError(err, eXMLErrorBase64DecodeTruncatedData); result = 1; break; }
    // With the output full, only a pad may follow. "TQ==" with size 1 yields 77 and ends here as
    // complete; with size 2 the same pad means truncated data.
    if (n == size) {
      if (c == kPad) { result = 2; break; }
      setError(err, eXMLErrorBase64DecodeBufferTooSmall);
      result = 0;
      break;
    }
    if (c == kPad) { setError(err, eXMLErrorBase64DecodeTruncatedData); result = 1; break; }
    bytes[n++] = static_cast<unsigned char>((b << 4) | (c >> 2));
    const unsigned char d = nextUnit(t);
    if (d == kIllegal) { setError(err, eXMLErrorBase64DecodeIllegalCharacter); result = 0; break; }
    if (d == kEnd) { setError(err, eXMLErrorBase64DecodeTruncatedData); result = 1; break; }
    if (n == size) {
      if (d == kPad) { result = 2; break; }
      setError(err, eXMLErrorBase64DecodeBufferTooSmall);
      result = 0;
      break;
    }
    if (d == kPad) { setError(err, eXMLErrorBase64DecodeTruncatedData); result = 1; break; }
    bytes[n++] = static_cast<unsigned char>((c << 6) | d);
  }
  *written = n;
  return result;
}

// Grows the buffer to at least bytes; false when the heap refuses.
bool reserve(void*& buffer, int& capacity, size_t bytes) {
  if (bytes > size_t(INT_MAX)) return false;
  if (size_t(capacity) >= bytes) return true;
  // The result goes to a temporary because a failed realloc leaves the old block allocated, and
  // buffer and capacity must go on describing it.
  void* p = realloc(buffer, bytes);
  if (!p) return false;
  buffer = p;
  capacity = int(bytes);
  return true;
}

}  // namespace

XMLParserBase64Tool::~XMLParserBase64Tool() { freeBuffer(); }

// The member initializers in the class have already nulled the buffer, so the assignment can free
// it harmlessly.
XMLParserBase64Tool::XMLParserBase64Tool(const XMLParserBase64Tool& other) { *this = other; }

XMLParserBase64Tool& XMLParserBase64Tool::operator=(const XMLParserBase64Tool& other) {
  if (this == &other) return *this;
  freeBuffer();
  // The whole capacity is copied since no used length is recorded. If malloc fails, the copy is
  // left empty with capacity 0.
  if (other.buffer && other.capacity > 0 && (buffer = malloc(size_t(other.capacity)))) {
    memcpy(buffer, other.buffer, size_t(other.capacity));
    capacity = other.capacity;
  }
  return *this;
}

void XMLParserBase64Tool::freeBuffer() {
  free(buffer);
  buffer = nullptr;
  capacity = 0;
}

int XMLParserBase64Tool::encodeLength(int count, char formatted) {
  if (count < 0) count = 0;
  // Four units per started group plus the terminator: 3 bytes give 5, 4 bytes give 9. Zero bytes
  // also give 5, as -1 / 3 truncates to 0.
  long long n = (static_cast<long long>(count) - 1) / 3 * 4 + 5;
  // One line feed per 18 groups, the last (possibly partial) group included: a text of 52 or
  // 53 bytes more than a multiple of 54 also ends with one.
  if (formatted) n += (static_cast<long long>(count) + 2) / 3 / 18;
  return n > INT_MAX ? INT_MAX : int(n);
}

XMLSTR XMLParserBase64Tool::encode(const unsigned char* bytes, int count, char formatted) {
  if (count < 0 || (count > 0 && !bytes)) count = 0;
  const int units = encodeLength(count, formatted);
  // Past this the text would not fit the int sizes of the interface.
  if (units >= INT_MAX / 2 || !reserve(buffer, capacity, size_t(units) * sizeof(XMLCHAR)))
    return nullptr;
  XMLSTR out = static_cast<XMLSTR>(buffer);
  int groups = 0;
  int i = 0;
  for (; i + 3 <= count; i += 3) {
    const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
    *out++ = XMLCHAR(kAlphabet[(v >> 18) & 63]);
    *out++ = XMLCHAR(kAlphabet[(v >> 12) & 63]);
    *out++ = XMLCHAR(kAlphabet[(v >> 6) & 63]);
    *out++ = XMLCHAR(kAlphabet[v & 63]);
    if (formatted && ++groups == 18) {
      *out++ = u'\n';
      groups = 0;
    }
  }
  const int rest = count - i;
  if (rest > 0) {
    // Absent bytes count as zero bits: the single byte 77 becomes "TQ==".
    const unsigned v = (unsigned(bytes[i]) << 16) | (rest == 2 ? unsigned(bytes[i + 1]) << 8 : 0u);
    *out++ = XMLCHAR(kAlphabet[(v >> 18) & 63]);
    *out++ = XMLCHAR(kAlphabet[(v >> 12) & 63]);
    *out++ = rest == 2 ? XMLCHAR(kAlphabet[(v >> 6) & 63]) : u'=';
    *out++ = u'=';
    if (formatted && ++groups == 18) *out++ = u'\n';
  }
  *out = 0;
  return static_cast<XMLSTR>(buffer);
}

int XMLParserBase64Tool::decodeSize(XMLCSTR text, XMLError* err) {
  setError(err, eXMLErrorNone);
  if (!text) return 0;
  long long count = 0;
  XMLCSTR t = text;
  for (; *t; ++t) {
    const unsigned char k = classify(*t);
    if (k == kIllegal) {
      setError(err, eXMLErrorBase64DecodeIllegalCharacter);
      return 0;
    }
    if (k != kBlank) ++count;
  }
  if (count % 4 != 0) setError(err, eXMLErrorBase64DataSizeIsNotMultipleOf4);
  // Pad characters right before the terminator carry no data.
  while (t > text && t[-1] == u'=') {
    --t;
    --count;
  }
  // Rounding down discards the leftover bits of a partial group: 2 digits give 1 byte, 3 give 2.
  const long long size = count * 3 / 4;
  // The limit stays one below INT_MAX so that decode can add a byte for its terminating zero.
  if (size > INT_MAX - 1) {
    setError(err, eXMLErrorBase64DecodeBufferTooSmall);
    return 0;
  }
  return int(size);
}

unsigned char XMLParserBase64Tool::decode(XMLCSTR text, unsigned char* bytes, int size, XMLError* err) {
  int written;
  // A size of 0 makes decodeInto stop before its first write, so a null destination is never
  // touched.
  if (size < 0 || !bytes) size = 0;
  return decodeInto(text, bytes, size, err, &written);
}

unsigned char* XMLParserBase64Tool::decode(XMLCSTR text, int* size, XMLError* err) {
  // Shared by all tools and outside their buffers, so callers must not free it.
  static unsigned char emptyResult[1] = {0};
  setError(err, eXMLErrorNone);
  if (size) *size = 0;
  if (!text) return emptyResult;
  const int n = decodeSize(text, err);
  if (n == 0) return nullptr;
  if (!reserve(buffer, capacity, size_t(n) + 1)) return nullptr;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  int written = 0;
  // This call resets err, replacing any warning decodeSize left there. Result 1 still returns the
  // bytes decoded so far.
  const unsigned char r = decodeInto(text, out, n, err, &written);
  if (r == 0) return nullptr;
  // Pads followed by blanks were counted as data; only what was really decoded is reported.
  out[written] = 0;
  if (size) *size = written;
  return out;
}
