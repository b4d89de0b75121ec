/*
 * Turns CSV input bytes into UTF-16 units for the encodings that have a direct path. kindFor is
 * asked first: it picks the decoder by name and, for a single-byte code page, fills the table that
 * singleByte then reads. The three decoders keep no state between calls; each returns the bytes it
 * consumed and reports the units it stored, and both may be zero. The on/off switch is the only
 * shared state, and the decoders don't consult it.
 */
#include "actions/io/CsvFastDecode.h"

#include <errno.h>
#include <iconv.h>

#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARVELIN_CSV_SSE2 1
#else
#define TARVELIN_CSV_SSE2 0
#endif

namespace csvdecode {

namespace {

std::atomic<bool> gEnabled{true};

inline bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

void setEnabled(bool on) { gEnabled.store(on); }
bool enabled() { return gEnabled.load(); }

size_t utf8(const unsigned char* in, size_t n, char16_t* out, size_t room, size_t* written, bool sse2) {
  size_t i = 0, o = 0;
  while (i < n) {
#if TARVELIN_CSV_SSE2
    if (sse2) {
      // Runs of ASCII, 16 bytes at a time.
      while (i + 16 <= n && o + 16 <= room) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // The mask has a bit for each byte of 80 or above. One such byte sends the block to the
        // scalar code below, which decodes one character before 16 bytes are tried again.
        if (_mm_movemask_epi8(v) != 0) break;
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8), _mm_unpackhi_epi8(v, zero));
        i += 16;
        o += 16;
      }
      // The vector loop may have consumed the whole input, and in[i] would then read past its end.
      if (i >= n) break;
    }
#else
    (void)sse2;
#endif
    const unsigned char b = in[i];
    if (b < 0x80) {
      if (o >= room) break;
      out[o++] = b;
      ++i;
      continue;
    }
    // C0 and C1 are left out because they could only start overlong forms. Example: C3 A9 gives
    // (03 << 6) | 29 = U+00E9.
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n || !cont(in[i + 1]) || o >= room) break;
      out[o++] = char16_t(((b & 0x1F) << 6) | (in[i + 1] & 0x3F));
      i += 2;
      continue;
    }
    if (b >= 0xE0 && b <= 0xEF) {
      if (i + 2 >= n || o >= room) break;
      const unsigned char b1 = in[i + 1], b2 = in[i + 2];
      // No overlongs (E0 below A0) and no surrogates (ED above 9F).
      if (!cont(b1) || !cont(b2) || (b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F)) break;
      out[o++] = char16_t(((b & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
      i += 3;
      continue;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      // Room for both units is checked before either is stored, so a pair is never split between
      // two calls.
      if (i + 3 >= n || o + 2 > room) break;
      const unsigned char b1 = in[i + 1], b2 = in[i + 2], b3 = in[i + 3];
      // No overlongs (F0 below 90) and nothing above U+10FFFF (F4 above 8F).
      if (!cont(b1) || !cont(b2) || !cont(b3) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) break;
      const uint32_t c = ((b & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
      // Example: F0 9F 98 80 gives c = 1F600; less 10000 that is F600, whose top bits 3D make D83D
      // and low ten bits 200 make DE00.
      out[o++] = char16_t(0xD800 + ((c - 0x10000) >> 10));
      out[o++] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
      i += 4;
      continue;
    }
    // Bytes 80 to C1 and F5 to FF can't start a character.
    break;
  }
  *written = o;
  return i;
}

size_t utf16le(const unsigned char* in, size_t n, char16_t* out, size_t room, size_t* written) {
  size_t i = 0, o = 0;
  // An odd last byte stays unconsumed.
  while (i + 1 < n && o < room) {
    const char16_t u = char16_t(in[i] | (in[i + 1] << 8));
    if (u < 0xD800 || u >= 0xE000) {
      out[o++] = u;
      i += 2;
      continue;
    }
    // A pair, high then low, or iconv decides.
    if (u >= 0xDC00 || i + 3 >= n || o + 2 > room) break;
    const char16_t l = char16_t(in[i + 2] | (in[i + 3] << 8));
    if (l < 0xDC00 || l >= 0xE000) break;
    out[o++] = u;
    out[o++] = l;
    i += 4;
  }
  *written = o;
  return i;
}

size_t singleByte(const ByteTable& table, const unsigned char* in, size_t n, char16_t* out, size_t room,
                  size_t* written) {
  size_t i = 0;
  const size_t m = n < room ? n : room;
  for (; i < m; ++i) {
    const uint32_t u = table.unit[in[i]];
    if (u == ByteTable::kInvalid) break;
    out[i] = char16_t(u);
  }
  *written = i;
  return i;
}

Kind kindFor(const char* encoding, ByteTable* table) {
  if (std::strcmp(encoding, "UTF-8") == 0 || std::strcmp(encoding, "UTF8") == 0) return Kind::Utf8;
  if (std::strcmp(encoding, "UTF-16LE") == 0) return Kind::Utf16LE;
  iconv_t cd = iconv_open("UTF-16LE", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Kind::None;
  bool ok = true;
  for (int b = 0; b < 256 && ok; ++b) {
    // Returns the converter to its initial state, so that no byte's result depends on the one
    // probed before it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char byte = char(b);
    char16_t units[4];
    char* inp = &byte;
    size_t inLeft = 1;
    char* outp = reinterpret_cast<char*>(units);
    size_t outLeft = sizeof units;
    const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    const size_t got = (sizeof units - outLeft) / 2;
    if (r == size_t(-1)) {
      // Refused bytes stay with iconv; a byte that starts a longer sequence ends the probe.
      if (errno == EILSEQ && inLeft == 1 && got == 0)
        table->unit[b] = ByteTable::kInvalid;
      else
        ok = false;
      continue;
    }
    // Exactly one unit, and nothing held back for a flush.
    char* flushOut = outp;
    // The flush works on copies, so any output it adds shows as a difference from outLeft.
    size_t flushLeft = outLeft;
    iconv(cd, nullptr, nullptr, &flushOut, &flushLeft);
    if (got != 1 || flushLeft != outLeft || (units[0] >= 0xD800 && units[0] < 0xE000))
      ok = false;
    else
      table->unit[b] = units[0];
  }
  iconv_close(cd);
  return ok ? Kind::SingleByte : Kind::None;
}

}  // namespace csvdecode
