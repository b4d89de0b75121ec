// The attribute-text converters of the XML library, and their QString forms.

#include <clocale>
#include <climits>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "foundation/XMLAttributes.h"

namespace {

inline bool isCSpace(XMLCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Leading blanks, an optional sign, decimal digits; 0 when there is no digit. Values past the
// range of the result saturate at its limits.
long long parseInteger(XMLCSTR t, long long lo, long long hi) {
  while (isCSpace(*t)) ++t;
  bool negative = false;
  if (*t == u'+' || *t == u'-') negative = *t++ == u'-';
  // Accumulate as a negative number so that the lowest value is reachable.
  long long v = 0;
  bool saturated = false;
  for (; *t >= u'0' && *t <= u'9'; ++t) {
    const int digit = *t - u'0';
    if (!saturated) {
      if (v < (LLONG_MIN + digit) / 10) {
        saturated = true;
      } else {
        v = v * 10 - digit;
      }
    }
  }
  if (saturated) return negative ? lo : hi;
  if (!negative) {
    if (v < -hi) return hi;
    return -v;
  }
  return v < lo ? lo : v;
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return loc;
}

}  // namespace

char xmltob(XMLCSTR t, char defaultValue) {
  if (!t || !*t) return defaultValue;
  return static_cast<char>(static_cast<unsigned char>(parseInteger(t, INT_MIN, INT_MAX) & 0xFF));
}

int xmltoi(XMLCSTR t, int defaultValue) {
  if (!t || !*t) return defaultValue;
  return int(parseInteger(t, INT_MIN, INT_MAX));
}

long long xmltol(XMLCSTR t, long long defaultValue) {
  if (!t || !*t) return defaultValue;
  return parseInteger(t, LLONG_MIN, LLONG_MAX);
}

double xmltof(XMLCSTR t, double defaultValue) {
  if (!t || !*t) return defaultValue;
  // A number is plain ASCII: read up to the first unit that cannot belong to one.
  std::string ascii;
  for (XMLCSTR p = t; *p && *p < 128; ++p) ascii.push_back(char(*p));
  const char* start = ascii.c_str();
  char* end = nullptr;
  const double v = strtod_l(start, &end, cLocale());
  return end == start ? defaultValue : v;
}

XMLCSTR xmltoa(XMLCSTR t, XMLCSTR defaultValue) { return t ? t : defaultValue; }

XMLCHAR xmltoc(XMLCSTR t, XMLCHAR defaultValue) {
  if (!t || !*t) return defaultValue;
  return t[0];
}

QString attributeText(const XMLNode& node, XMLCSTR name) {
  const XMLCSTR v = node.getAttribute(name);
  if (!v) return QString();
  // fromUtf16 gives a null QString for an empty text; present-but-empty must stay non-null.
  const QString s = QString::fromUtf16(v);
  return s.isNull() ? QString(QLatin1String("")) : s;
}

QString elementName(const XMLNode& node) {
  const XMLCSTR n = node.getName();
  return n ? QString::fromUtf16(n) : QString();
}

int intAttribute(const XMLNode& node, XMLCSTR name, int defaultValue) {
  const XMLCSTR text = node.getAttribute(name);
  if (text == nullptr) return defaultValue;
  bool ok = false;
  const int v = QString::fromUtf16(text).trimmed().toInt(&ok);
  return ok ? v : defaultValue;
}
