#include "foundation/TextScan.h"

#include <cstdlib>

namespace TextScan {

namespace {

bool portableFromEnvironment() {
  const char* v = std::getenv("TARVELIN_PORTABLE_SCANS");
  return v != nullptr && v[0] == '1' && v[1] == 0;
}

// One character at in[i] (n units in all) to out; i and the byte count o move on.
inline void encodeOne(const char16_t* in, size_t n, size_t& i, unsigned char* out, size_t& o) {
  uint32_t c = in[i++];
  if (c >= 0xD800 && c < 0xE000) {
    if (c < 0xDC00 && i < n && in[i] >= 0xDC00 && in[i] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(in[i]) - 0xDC00);
      ++i;
    } else {
      c = 0xFFFD;
    }
  }
  if (c < 0x80) {
    out[o++] = static_cast<unsigned char>(c);
  } else if (c < 0x800) {
    out[o++] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[o++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out[o++] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[o++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[o++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else {
    out[o++] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[o++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[o++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[o++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

namespace detail {
std::atomic<bool> portableScans{portableFromEnvironment()};
}  // namespace detail

void setPortable(bool on) { detail::portableScans.store(on, std::memory_order_relaxed); }

size_t toUtf8Portable(const char16_t* in, size_t n, unsigned char* out, size_t limit, size_t* written) {
  size_t i = 0, o = 0;
  while (i < n && o < limit) encodeOne(in, n, i, out, o);
  *written = o;
  return i;
}

#if TARVELIN_TEXTSCAN_SSE2
size_t toUtf8Sse2(const char16_t* in, size_t n, unsigned char* out, size_t limit, size_t* written) {
  size_t i = 0, o = 0;
  const __m128i high = _mm_set1_epi16(short(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  while (i < n && o < limit) {
    // ASCII, 16 units at a time while their 16 bytes stay below the limit; a block that holds
    // other units still gives the ASCII units in front of them (the bytes stored behind those
    // are written over).
    if (i + 16 <= n && o + 16 <= limit) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_packus_epi16(v0, v1));
      const __m128i ascii0 = _mm_cmpeq_epi16(_mm_and_si128(v0, high), zero);
      const __m128i ascii1 = _mm_cmpeq_epi16(_mm_and_si128(v1, high), zero);
      const unsigned mask = unsigned(_mm_movemask_epi8(_mm_packs_epi16(ascii0, ascii1)));
      if (mask == 0xFFFF) {
        i += 16;
        o += 16;
        continue;
      }
      const unsigned k = unsigned(__builtin_ctz(~mask));
      i += k;
      o += k;
    }
    // One character, and the rest of a run of characters that are not ASCII.
    do
      encodeOne(in, n, i, out, o);
    while (i < n && o < limit && in[i] >= 0x80);
  }
  *written = o;
  return i;
}
#else
size_t toUtf8Sse2(const char16_t* in, size_t n, unsigned char* out, size_t limit, size_t* written) {
  return toUtf8Portable(in, n, out, limit, written);
}
#endif

}  // namespace TextScan
