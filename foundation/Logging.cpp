#include "foundation/Logging.h"

#include <QMetaType>

Logging* Logging::instance() {
  // Never destroyed: threads still logging while the process ends must find it alive.
  static Logging* one = [] {
    qRegisterMetaType<MainUI::LogLevel>("MainUI::LogLevel");
    return new Logging();
  }();
  return one;
}

void Logging::post(MainUI::LogLevel l, const QString& s) { Q_EMIT instance()->newLogPosted(l, s); }

void Logging::post2(MainUI::LogLevel l, const QString& s) { Q_EMIT instance()->newLogPosted2(l, s); }

namespace {
// Built when the library loads, as the one instance must be.
[[maybe_unused]] Logging* const loadedInstance = Logging::instance();
}  // namespace

namespace {

// The code point at text[i] and the number of units it takes; lone surrogates stand alone.
inline uint32_t codePointAt(const char16_t* text, size_t n, size_t i, size_t* units) {
  const uint32_t c = text[i];
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
    const uint32_t low = text[i + 1];
    if (low >= 0xDC00 && low <= 0xDFFF) {
      *units = 2;
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  *units = 1;
  return c;
}

inline size_t utf8Bytes(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  if (cp < 0x110000) return 4;
  return 3;  // written as the replacement character
}

}  // namespace

size_t Logging::utf8LengthOfUtf16(const char16_t* text, size_t n) {
  size_t bytes = 0;
  for (size_t i = 0; i < n;) {
    size_t units = 1;
    bytes += utf8Bytes(codePointAt(text, n, i, &units));
    i += units;
  }
  return bytes;
}

bool Logging::utf16ToUtf8Buffer(const char16_t* text, size_t n, char* buffer, size_t capacity,
                                size_t* written) {
  size_t out = 0;
  *written = 0;
  // A character takes at most 4 bytes: going on only while 5 or more remain leaves room for
  // it and for the zero byte.
  if (capacity < 5) return false;
  for (size_t i = 0; i < n;) {
    size_t units = 1;
    const uint32_t cp = codePointAt(text, n, i, &units);
    i += units;
    auto* b = reinterpret_cast<unsigned char*>(buffer + out);
    switch (utf8Bytes(cp)) {
      case 1:
        b[0] = static_cast<unsigned char>(cp);
        out += 1;
        break;
      case 2:
        b[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        out += 2;
        break;
      case 3:
        if (cp >= 0x110000) {
          b[0] = 0xEF;
          b[1] = 0xBF;
          b[2] = 0xBD;
        } else {
          b[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
          b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
          b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        }
        out += 3;
        break;
      default:
        b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        out += 4;
        break;
    }
    *written = out;
    if (capacity - out <= 4) return false;
  }
  buffer[out] = '\0';
  *written = out;
  return true;
}
