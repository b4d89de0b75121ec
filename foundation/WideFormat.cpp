/*
 * Formats UTF-16 text in the manner of printf into a buffer of fixed capacity. formatInto walks
 * the format, parses each conversion into a Conversion and passes it, with the argument list by
 * reference, to the integer, float or text formatter, which appends through one WideOut. Numbers
 * are made as narrow ASCII and widened on output, with exponents brought to at least three digits.
 * Text that does not fit is cut and gives -1; a refused format leaves an empty text and gives -1.
 * checkFloatFormat formats nothing: it vets a format meant for a single double and bounds its
 * output.
 */
#include "foundation/WideFormat.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <string>

namespace {

// One comparison covers both ends, because the cast wraps units below '0' to large values: '/'
// becomes 0xFFFF.
inline bool isDigit(char16_t c) { return static_cast<char16_t>(c - u'0') <= 9; }

// Appends to the caller's buffer, always leaving room for the terminator.
class WideOut {
 public:
  // Needs a capacity of at least 1 for the terminator, which formatInto checks before it builds
  // one.
  WideOut(char16_t* buffer, int capacity) : buffer_(buffer), capacity_(capacity) {}
  void put(char16_t c) {
    if (used_ < capacity_ - 1)
      buffer_[used_++] = c;
    else
      full_ = true;
  }
  void putAscii(const char* text, size_t count) {
    // Cannot go negative, as used_ never passes capacity_ - 1. With capacity 8 and 5 units used, 2
    // more fit.
    const size_t room = static_cast<size_t>(capacity_ - 1 - used_);
    if (count > room) {
      count = room;
      full_ = true;
    }
    char16_t* to = buffer_ + used_;
    for (size_t i = 0; i < count; ++i) to[i] = static_cast<unsigned char>(text[i]);
    used_ += static_cast<int>(count);
  }
  void repeat(char16_t c, long long count) {
    // Stopping once full keeps a width of hundreds of millions from looping long after the buffer
    // has ended.
    for (; count > 0 && !full_; --count) put(c);
  }
  // Terminates the text; the units written, or -1 when some did not fit.
  int finish() {
    buffer_[used_] = 0;
    return full_ ? -1 : used_;
  }
  // Drops what was already written, unlike finish, which keeps the part that fitted.
  int fail() {
    buffer_[0] = 0;
    return -1;
  }

 private:
  char16_t* buffer_;
  int capacity_;
  int used_ = 0;
  bool full_ = false;
};

enum class Length { None, Char, Short, Long, LongLong, LongDouble, IntMax, Size, PtrDiff };

struct Conversion {
  bool left = false;   // "-"
  bool plus = false;   // "+"
  bool space = false;  // " "
  bool alternate = false;  // "#"
  bool zero = false;   // "0"
  // In width and precision -1 means not given, which differs from 0: "%f" prints six decimals,
  // "%.0f" none.
  int width = -1;
  int precision = -1;
  Length length = Length::None;
  char kind = 0;
};

// A narrow printf conversion for conv; withWidth false leaves the width out.
int narrowSpec(char* spec, const Conversion& conv, const char* lengthText, bool withWidth) {
  // The longest result is 31 bytes with its terminator: '%', five flags, ten digits of width, a
  // point and ten digits of precision, two length letters and the kind. It relies on formatInto
  // limiting both numbers to 0x3FFFFFFF.
  char* p = spec;
  *p++ = '%';
  if (conv.left) *p++ = '-';
  if (conv.plus) *p++ = '+';
  if (conv.space) *p++ = ' ';
  if (conv.alternate) *p++ = '#';
  if (conv.zero) *p++ = '0';
  if (withWidth && conv.width >= 0) p += std::snprintf(p, 16, "%d", conv.width);
  if (conv.precision >= 0) p += std::snprintf(p, 16, ".%d", conv.precision);
  for (const char* l = lengthText; *l; ++l) *p++ = *l;
  *p++ = conv.kind;
  *p = 0;
  return static_cast<int>(p - spec);
}

// Widens the exponent of an e-form number to three digits in text[0, *count) (capacity room).
void widenExponent(char* text, size_t* count, size_t room) {
  // The exponent ends the text: "e", a sign and at least two digits.
  const size_t n = *count;
  if (n < 4) return;
  // Tries a two-digit exponent first, then a three-digit one. Texts without an exponent, such as
  // "0.5" or "-inf", match neither and stay as they are.
  size_t e = n - 4;
  if (text[e] != 'e' && text[e] != 'E') {
    if (n < 5 || (text[n - 5] != 'e' && text[n - 5] != 'E')) return;
    e = n - 5;
  }
  const size_t digitsAt = e + 2;
  const size_t digits = n - digitsAt;
  // Leaves longer exponents alone, and also the text when the wider form would not leave a spare
  // byte.
  if (digits >= 3 || n + (3 - digits) >= room) return;
  const size_t add = 3 - digits;
  // The digits move right and zeros fill the gap: in "1e+05" digitsAt is 3 and add is 1, giving
  // "1e+005".
  std::memmove(text + digitsAt + add, text + digitsAt, digits);
  std::memset(text + digitsAt, '0', add);
  *count = n + add;
}

locale_t cNumericLocale() {
  // Created once and kept for the life of the process. If creation fails it is null, and
  // formatNarrow then formats in the current locale.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// snprintf into a local buffer, or into *heap when the text is longer. Returns the text.
template <typename T>
const char* formatNarrow(char* local, size_t localSize, std::string* heap, const char* spec,
                         T value, size_t* count, bool cLocale) {
  locale_t previous = static_cast<locale_t>(nullptr);
  // uselocale switches the calling thread only, so other threads keep their locale. The decimal
  // separator is then a point whatever the program has set.
  if (cLocale && cNumericLocale()) previous = uselocale(cNumericLocale());
  int n = std::snprintf(local, localSize, spec, value);
  const char* text = local;
  // Formats again on the heap when the text was cut or came within four bytes of filling local.
  // The returned pointer leads into local or *heap, so both must outlive its use.
  if (n >= 0 && static_cast<size_t>(n) + 4 >= localSize) {
    heap->assign(static_cast<size_t>(n) + 8, '\0');
    n = std::snprintf(&(*heap)[0], heap->size(), spec, value);
    text = heap->data();
  }
  // Has to come after the second snprintf, which needs the same locale, and before returning, or
  // the thread would keep the "C" locale.
  if (previous) uselocale(previous);
  *count = n > 0 ? static_cast<size_t>(n) : 0;
  return text;
}

// Digits come out lowest first and are put in reverse. The do loop makes zero print as "0", and 24
// places hold the 20 digits of the largest 64-bit value.
void formatUnsignedDecimal(WideOut& out, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) out.put(static_cast<char16_t>(digits[--n]));
}

// The list is taken by reference so that the next conversion goes on after the argument read here.
void formatInteger(WideOut& out, const Conversion& conv, va_list& args) {
  const bool isSigned = conv.kind == 'd' || conv.kind == 'i';
  long long signedValue = 0;
  unsigned long long unsignedValue = 0;
  switch (conv.length) {
    case Length::Char:
      // Variadic calls promote char and short to int, so an int is read and then cut to the named
      // size: "%hhd" with 300 prints 44.
      if (isSigned) signedValue = static_cast<signed char>(va_arg(args, int));
      else unsignedValue = static_cast<unsigned char>(va_arg(args, unsigned int));
      break;
    case Length::Short:
      if (isSigned) signedValue = static_cast<short>(va_arg(args, int));
      else unsignedValue = static_cast<unsigned short>(va_arg(args, unsigned int));
      break;
    case Length::Long:
      if (isSigned) signedValue = va_arg(args, long);
      else unsignedValue = va_arg(args, unsigned long);
      break;
    case Length::LongLong:
      if (isSigned) signedValue = va_arg(args, long long);
      else unsignedValue = va_arg(args, unsigned long long);
      break;
    case Length::IntMax:
      if (isSigned) signedValue = va_arg(args, intmax_t);
      else unsignedValue = va_arg(args, uintmax_t);
      break;
    case Length::Size:
      if (isSigned) signedValue = va_arg(args, ptrdiff_t);
      else unsignedValue = va_arg(args, size_t);
      break;
    case Length::PtrDiff:
      if (isSigned) signedValue = va_arg(args, ptrdiff_t);
      else unsignedValue = static_cast<unsigned long long>(va_arg(args, ptrdiff_t));
      break;
    default:
      if (isSigned) signedValue = va_arg(args, int);
      else unsignedValue = va_arg(args, unsigned int);
  }
  // Without flags, width or precision a decimal number needs no printf call.
  const bool plain = !conv.left && !conv.plus && !conv.space && !conv.alternate && !conv.zero &&
                     conv.width < 0 && conv.precision < 0;
  if (plain && conv.kind != 'o' && conv.kind != 'x' && conv.kind != 'X') {
    if (isSigned && signedValue < 0) {
      out.put(u'-');
      // Negating in unsigned arithmetic also works for the lowest long long, whose magnitude has
      // no signed counterpart.
      formatUnsignedDecimal(out, 0ull - static_cast<unsigned long long>(signedValue));
    } else {
      formatUnsignedDecimal(out, isSigned ? static_cast<unsigned long long>(signedValue)
                                          : unsignedValue);
    }
    return;
  }
  char spec[64];
  // The value is already narrowed and then widened to 64 bits, so the length becomes "ll" whatever
  // the format said: "%5hd" runs as "%5lld".
  narrowSpec(spec, conv, "ll", true);
  char local[128];
  std::string heap;
  size_t count = 0;
  const char* text = isSigned
                         ? formatNarrow(local, sizeof local, &heap, spec, signedValue, &count, false)
                         : formatNarrow(local, sizeof local, &heap, spec, unsignedValue, &count, false);
  out.putAscii(text, count);
}

// Writes a printf float text without width, widening its exponent and padding it to the width
// as printf would: zeros go after the sign (and the 0x) of a finite value, else spaces.
void putPaddedFloat(WideOut& out, const Conversion& conv, const char* text, size_t count,
                    bool finite) {
  std::string body(text, count);
  // Four spare bytes let widenExponent grow the text in place; count still marks where the text
  // ends.
  body.append(4, '\0');
  const char kind = conv.kind;
  if (kind == 'e' || kind == 'E' || kind == 'g' || kind == 'G')
    widenExponent(&body[0], &count, body.size());
  // Measured after widening, so the added digit counts towards the width: "%8.1e" of 5.0 becomes
  // "5.0e+000", 8 units, and gets no padding.
  const long long pad =
      conv.width > static_cast<long long>(count) ? conv.width - static_cast<long long>(count) : 0;
  // Left alignment is tested before the zero flag and so overrides it, as in printf.
  if (pad == 0 || conv.left) {
    out.putAscii(body.data(), count);
    out.repeat(u' ', pad);
  } else if (conv.zero && finite) {
    // Zeros have to follow the sign: "%08.1f" of -1.5 puts "-", four zeros and "1.5", giving
    // "-00001.5".
    size_t prefix = 0;
    if (prefix < count && (body[prefix] == '-' || body[prefix] == '+' || body[prefix] == ' '))
      ++prefix;
    // For hexadecimal floats the zeros also go behind "0x", which would otherwise end up in the
    // middle of the digits.
    if ((kind == 'a' || kind == 'A') && prefix + 1 < count && body[prefix] == '0' &&
        (body[prefix + 1] == 'x' || body[prefix + 1] == 'X'))
      prefix += 2;
    out.putAscii(body.data(), prefix);
    out.repeat(u'0', pad);
    out.putAscii(body.data() + prefix, count - prefix);
  } else {
    out.repeat(u' ', pad);
    out.putAscii(body.data(), count);
  }
}

void formatFloat(WideOut& out, const Conversion& conv, va_list& args) {
  const char kind = conv.kind;
  char local[512];
  char spec[64];
  std::string heap;
  size_t count = 0;

  if (conv.length == Length::LongDouble) {
    const long double value = va_arg(args, long double);
    // The width is left out because printf would pad before the exponent is widened, making the
    // field a unit too long; putPaddedFloat applies it afterwards.
    narrowSpec(spec, conv, "L", false);
    const char* text = formatNarrow(local, sizeof local, &heap, spec, value, &count, true);
    putPaddedFloat(out, conv, text, count, std::isfinite(value));
    return;
  }

  const double value = va_arg(args, double);
  // Only a precision may be present here. Hexadecimal forms go through printf, which writes the
  // "0x" that std::to_chars omits.
  const bool plain = !conv.left && !conv.plus && !conv.space && !conv.alternate && !conv.zero &&
                     conv.width < 0 && kind != 'a' && kind != 'A';
  if (plain) {
    // The common case ("%.16g" of every float written out) without printf's overhead.
    const std::chars_format format = (kind == 'f' || kind == 'F')   ? std::chars_format::fixed
                                     : (kind == 'e' || kind == 'E') ? std::chars_format::scientific
                                                                    : std::chars_format::general;
    const int precision = conv.precision < 0 ? 6 : conv.precision;
    const std::to_chars_result r =
        std::to_chars(local, local + sizeof local - 8, value, format, precision);
    // A text too long for local, such as "%.600f", fails here and falls through to the printf
    // path, which can use the heap.
    if (r.ec == std::errc()) {
      count = static_cast<size_t>(r.ptr - local);
      // std::to_chars writes lower case, so the capital kinds are converted afterwards, "inf" and
      // "nan" included.
      if (kind == 'E' || kind == 'F' || kind == 'G')
        for (size_t i = 0; i < count; ++i)
          if (local[i] >= 'a' && local[i] <= 'z') local[i] = static_cast<char>(local[i] - 32);
      if (kind != 'f' && kind != 'F') widenExponent(local, &count, sizeof local);
      out.putAscii(local, count);
      return;
    }
  }
  narrowSpec(spec, conv, "", false);
  const char* text = formatNarrow(local, sizeof local, &heap, spec, value, &count, true);
  putPaddedFloat(out, conv, text, count, std::isfinite(value));
}

void formatText(WideOut& out, const Conversion& conv, va_list& args) {
  char16_t single[2] = {0, 0};
  const char16_t* text;
  long long count;
  if (conv.kind == 'c') {
    single[0] = static_cast<char16_t>(va_arg(args, int));
    text = single;
    // The count is fixed at 1, so "%c" with 0 puts a zero unit into the text and still counts it.
    count = 1;
  } else {
    text = va_arg(args, const char16_t*);
    // The replacement obeys the precision like any other text: "%.3s" with null prints "(nu".
    if (!text) text = u"(null)";
    count = 0;
    while (text[count] && (conv.precision < 0 || count < conv.precision)) ++count;
  }
  // Counted in UTF-16 units, so a surrogate pair takes two places of the width. The zero flag has
  // no effect on text.
  const long long pad = conv.width > count ? conv.width - count : 0;
  if (!conv.left) out.repeat(u' ', pad);
  for (long long i = 0; i < count; ++i) out.put(text[i]);
  if (conv.left) out.repeat(u' ', pad);
}

// Reads a decimal number of the format; false when it is too large to be a width.
bool readCount(const char16_t*& f, int* value) {
  // Checking after each digit keeps n far below the long long limit however many digits follow.
  // With no digit the value is 0, so "%.f" means precision 0.
  long long n = 0;
  while (isDigit(*f)) {
    n = n * 10 + (*f++ - u'0');
    if (n > 0x3FFFFFFF) return false;
  }
  *value = static_cast<int>(n);
  return true;
}

// Long because it is one pass over the format: each conversion's flags, width and precision in turn.
int formatInto(char16_t* buffer, int capacity, const char16_t* format, va_list& args) {
  // With no usable buffer nothing is written, not even a terminator.
  if (!buffer || capacity <= 0) return -1;
  WideOut out(buffer, capacity);
  if (!format) return out.fail();
  for (const char16_t* f = format; *f;) {
    if (*f != u'%') {
      out.put(*f++);
      continue;
    }
    ++f;
    // Only "%%" itself prints a percent sign; "%5%" reaches the switch on kind and is refused.
    if (*f == u'%') {
      out.put(u'%');
      ++f;
      continue;
    }
    Conversion conv;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" has the zero
    // flag and width 5.
    for (;; ++f) {
      if (*f == u'-') conv.left = true;
      else if (*f == u'+') conv.plus = true;
      else if (*f == u' ') conv.space = true;
      else if (*f == u'#') conv.alternate = true;
      else if (*f == u'0') conv.zero = true;
      else break;
    }
    if (*f == u'*') {
      ++f;
      const int width = va_arg(args, int);
      // A negative "*" width means left alignment, as in printf. INT_MIN has no positive
      // counterpart, so it becomes INT_MAX, which the limit below refuses.
      if (width < 0) {
        conv.left = true;
        conv.width = width == INT_MIN ? INT_MAX : -width;
      } else {
        conv.width = width;
      }
    } else if (isDigit(*f)) {
      if (!readCount(f, &conv.width)) return out.fail();
    }
    if (*f == u'.') {
      ++f;
      if (*f == u'*') {
        ++f;
        const int precision = va_arg(args, int);
        // A negative "*" precision counts as not given.
        conv.precision = precision < 0 ? -1 : precision;
      } else {
        conv.precision = 0;
        if (!readCount(f, &conv.precision)) return out.fail();
      }
    }
    // readCount limits only digits in the format; this applies the same limit to values that came
    // through "*".
    if (conv.width > 0x3FFFFFFF || conv.precision > 0x3FFFFFFF) return out.fail();
    switch (*f) {
      case u'h':
        ++f;
        if (*f == u'h') {
          ++f;
          conv.length = Length::Char;
        } else {
          conv.length = Length::Short;
        }
        break;
      case u'l':
        ++f;
        if (*f == u'l') {
          ++f;
          conv.length = Length::LongLong;
        } else {
          conv.length = Length::Long;
        }
        break;
      case u'L': ++f; conv.length = Length::LongDouble; break;
      case u'j': ++f; conv.length = Length::IntMax; break;
      case u'z': ++f; conv.length = Length::Size; break;
      case u't': ++f; conv.length = Length::PtrDiff; break;
      default: break;
    }
    const char16_t kind = *f;
    // The format ended inside a conversion, as in "%5"; stepping on would pass its terminator.
    if (!kind) return out.fail();
    ++f;
    // The switch tests the full unit, so U+0164, whose low byte is 'd', is not taken for "%d".
    conv.kind = static_cast<char>(kind < 0x80 ? kind : 0);
    switch (kind) {
      case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
        if (conv.length == Length::LongDouble) return out.fail();
        formatInteger(out, conv, args);
        break;
      case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A':
        if (conv.length != Length::None && conv.length != Length::Long &&
            conv.length != Length::LongDouble)
          return out.fail();
        // "%lf" takes a double just like "%f", so the length is dropped.
        if (conv.length == Length::Long) conv.length = Length::None;
        if (conv.precision > 0) {
          // A precision from a graph may be huge; printf would build the whole text first.
          // Beyond the digits a double (or long double) holds exactly, %g prints the same
          // text; every other form prints at least that many units, which cannot fit.
          if ((kind == u'g' || kind == u'G') && !conv.alternate) {
            const int exact = conv.length == Length::LongDouble ? 12000 : 800;
            if (conv.precision > exact) conv.precision = exact;
          } else if (conv.precision >= capacity) {
            return out.fail();
          }
        }
        formatFloat(out, conv, args);
        break;
      case u'c': case u's':
        // "%s" and "%ls" both take UTF-16 text here, while "%hs" is refused.
        if (conv.length != Length::None && conv.length != Length::Long) return out.fail();
        formatText(out, conv, args);
        break;
      default:
        // %n and anything unknown: refused rather than guessed at.
        return out.fail();
    }
  }
  return out.finish();
}

}  // namespace

int wideSprintf(char16_t* buffer, int capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // Refusals come back as a return value, so va_end runs on every path.
  const int written = formatInto(buffer, capacity, format, args);
  va_end(args);
  return written;
}

QString messageNumberText(double v) {
  char16_t buffer[64];
  // Six significant digits keep this short: "-1.23457e-308" is 13 units, well within the buffer.
  const int n = wideSprintf(buffer, u"%g", v);
  return QString::fromUtf16(buffer, n > 0 ? n : 0);
}

// Accepts literal text around exactly one float conversion. On success *room, if wanted, receives
// an estimate of the longest text, capped at 1 << 30; on failure it is left untouched.
bool checkFloatFormat(const QString& format, int* room) {
  const int n = format.size();
  int literal = 0;
  int conversions = 0;
  long long width = 0;
  long long precision = -1;
  QChar kind;
  for (int i = 0; i < n; ++i) {
    if (format[i] != QLatin1Char('%')) {
      ++literal;
      continue;
    }
    if (i + 1 < n && format[i + 1] == QLatin1Char('%')) {
      ++literal;
      ++i;
      continue;
    }
    // A second conversion would read an argument that a single value does not supply. A "*" is
    // refused for the same reason by the kind test below.
    if (++conversions > 1) return false;
    ++i;
    while (i < n && QStringLiteral("-+ #0").contains(format[i])) ++i;
    // QChar::isDigit also accepts digits of other scripts, which formatInto does not read as
    // numbers, hence the ASCII test.
    while (i < n && format[i].isDigit() && format[i].unicode() < 128) {
      // Clamping at each step keeps a long run of digits from overflowing.
      width = std::min<long long>(width * 10 + format[i].digitValue(), 1 << 30);
      ++i;
    }
    if (i < n && format[i] == QLatin1Char('.')) {
      precision = 0;
      ++i;
      while (i < n && format[i].isDigit() && format[i].unicode() < 128) {
        precision = std::min<long long>(precision * 10 + format[i].digitValue(), 1 << 30);
        ++i;
      }
    }
    // Takes one 'l' at most; "ll", "h" and "L" then fail the kind test.
    if (i < n && format[i] == QLatin1Char('l')) ++i;
    if (i >= n || !QStringLiteral("eEfFgGaA").contains(format[i])) return false;
    kind = format[i].toLower();
  }
  if (conversions != 1) return false;
  if (room != nullptr) {
    // 6 is printf's default precision. For "%.2f mm" the sum is 309 + 2 + 3 = 314, and three
    // literal units make 317.
    const long long p = precision < 0 ? 6 : precision;
    // Sign, digits, point, exponent of three or four digits.
    long long most = kind == QLatin1Char('f') ? 309 + p + 3 : kind == QLatin1Char('a') ? p + 24 : p + 14;
    // The width is a minimum field, so the larger of the two counts: "%400.2f" needs 400 rather
    // than 314.
    most = std::max(most, width);
    most += literal;
    *room = int(std::min<long long>(most, 1 << 30));
  }
  return true;
}
