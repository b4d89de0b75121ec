/*
 * Converts script values to native text and integers, and text to and from the configured 8-bit
 * code page. Both code page directions share one iconv loop and differ in how many input bytes
 * they drop at an error and what they write instead.
 */
#include "script/classes/ScriptArguments.h"

#include <iconv.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/CodePages.h"
#include "foundation/NumberRules.h"

QString scriptTextArgument(const QScriptValue& value) {
  if (value.isNull() || value.isUndefined()) return QString("");
  return value.toString();
}

int64_t scriptInteger64(const QScriptValue& value) {
  const double x = value.toInteger();
  if (std::isnan(x)) return 0;
  constexpr double limit = TextNumbers::twoTo63;
  // The range is tested before the cast, which is undefined for values outside it. The upper test
  // includes the limit because 2^63 itself does not fit, while -2^63 does; 1e19 gives the maximum.
  if (x >= limit) return std::numeric_limits<int64_t>::max();
  if (x < -limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

namespace {

// Converts n bytes of in through iconv from one code to another; on an invalid sequence
// `skip` input bytes are dropped and `replacement` (may be empty) written.
QByteArray convert(const char* to, const char* from, const char* in, size_t n, size_t skip,
                   const QByteArray& replacement) {
  iconv_t cd = iconv_open(to, from);
  // With an unknown code page name the result is empty.
  if (cd == iconv_t(-1)) return QByteArray();
  std::vector<char> out(n * 4 + 16);
  char* src = const_cast<char*>(in);
  size_t inLeft = n;
  QByteArray result;
  while (true) {
    char* dst = out.data();
    size_t outLeft = out.size();
    const size_t r = iconv(cd, inLeft ? &src : nullptr, inLeft ? &inLeft : nullptr, &dst, &outLeft);
    result.append(out.data(), int(dst - out.data()));
    if (r != size_t(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    // The buffer was full, but its bytes are already appended and src has advanced, so the next
    // pass continues from there.
    if (errno == E2BIG) continue;
    // An invalid or unrepresentable unit, or an incomplete one at the end.
    const size_t drop = std::min(skip, inLeft);
    src += drop;
    inLeft -= drop;
    result.append(replacement);
    if (inLeft == 0) break;
  }
  char* dst = out.data();
  size_t outLeft = out.size();
  // Lets a stateful encoding write its closing shift sequence.
  iconv(cd, nullptr, nullptr, &dst, &outLeft);
  result.append(out.data(), int(dst - out.data()));
  iconv_close(cd);
  return result;
}

}  // namespace

QByteArray ansiBytesFromText(const QString& text) {
  if (text.isEmpty()) return QByteArray("");
  return convert(currentACPName().toLatin1().constData(), "UTF-16LE", reinterpret_cast<const char*>(text.utf16()),
                 size_t(text.size()) * 2, 2, QByteArray("?"));
}

QString textFromAnsiBytes(const char* bytes, int n) {
  if (n <= 0) return QString("");
  // Naming the byte order keeps iconv from writing a byte order mark into the text.
  const QByteArray units = convert("UTF-16LE", currentACPName().toLatin1().constData(), bytes, size_t(n), 1, QByteArray());
  return QString(reinterpret_cast<const QChar*>(units.constData()), units.size() / 2);
}
