// The attribute-text converters of the XML library, and their QString forms.

#include <clocale>
#include <climits>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "foundation/XMLAttributes.h"
#include "foundation/ToXMLStringTool.h"

namespace {

// Only the ASCII blanks count: the space, and tab to carriage return, units 9 to 13. A no-break
// space ends the skipping, and the number then reads as 0.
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
      // Tests before multiplying, since a signed overflow is undefined. With v at
      // -922337203685477580, digit 8 still passes and gives LLONG_MIN, while digit 9 makes the
      // bound -922337203685477579 and saturates. The remaining digits are then only skipped.
      if (v < (LLONG_MIN + digit) / 10) {
        saturated = true;
      } else {
        v = v * 10 - digit;
      }
    }
  }
  if (saturated) return negative ? lo : hi;
  if (!negative) {
    // The range test precedes the negation because LLONG_MIN has no positive counterpart. With hi
    // at INT_MAX, v = -2147483648 returns INT_MAX here.
    if (v < -hi) return hi;
    return -v;
  }
  return v < lo ? lo : v;
}

// Created at the first call and kept for the life of the process, so that xmltof reads "." as the
// decimal point whatever locale the process has set.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return loc;
}

}  // namespace

char xmltob(XMLCSTR t, char defaultValue) {
  if (!t || !*t) return defaultValue;
  // Saturation comes before the cut to one byte: "99999999999" becomes INT_MAX and gives 0xFF, but
  // "-99999999999" becomes INT_MIN, whose low byte is 0.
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
  // strtod_l stops at the first character that does not continue the number, so "2.5mm" gives 2.5
  // and "1,5" gives 1. If it consumes nothing, end stays at start, which tells a text without a
  // number from a real 0.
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

bool xmlFlag(const XMLNode& node, XMLCSTR name, bool defaultValue) {
  return xmltob(node.getAttribute(name), defaultValue ? 1 : 0) != 0;
}

int xmlInt(const XMLNode& node, XMLCSTR name, int defaultValue) { return xmltoi(node.getAttribute(name), defaultValue); }

long long xmlLong(const XMLNode& node, XMLCSTR name, long long defaultValue) {
  return xmltol(node.getAttribute(name), defaultValue);
}

uint64_t xmlUnsignedLong(const XMLNode& node, XMLCSTR name, uint64_t defaultValue) {
  const XMLCSTR text = node.getAttribute(name);
  if (text == nullptr || *text == 0) return defaultValue;
  // The whole range of the key, as it is saved; above the signed range xmltol would saturate.
  bool ok = false;
  const qulonglong whole = QString::fromUtf16(text).toULongLong(&ok);
  if (ok) return whole;
  // The text is not empty here, so the default passed along is not used.
  return static_cast<uint64_t>(xmltol(text, static_cast<long long>(defaultValue)));
}

double xmlReal(const XMLNode& node, XMLCSTR name, double defaultValue) {
  return xmltof(node.getAttribute(name), defaultValue);
}

char16_t xmlChar(const XMLNode& node, XMLCSTR name, char16_t defaultValue) {
  return xmltoc(node.getAttribute(name), defaultValue);
}

int xmlWholeInt(const XMLNode& node, XMLCSTR name, int defaultValue) {
  const XMLCSTR text = node.getAttribute(name);
  if (text == nullptr) return defaultValue;
  bool ok = false;
  const int v = QString::fromUtf16(text).trimmed().toInt(&ok);
  return ok ? v : defaultValue;
}

int xmlDecimalInt(const XMLNode& node, XMLCSTR name, int defaultValue) {
  const QString t = attributeText(node, name);
  if (t.trimmed().isEmpty()) return defaultValue;
  return xmlWholeInt(node, name, defaultValue);
}

double xmlWholeReal(const XMLNode& node, XMLCSTR name, double defaultValue) {
  bool ok = false;
  const double v = attributeText(node, name).trimmed().toDouble(&ok);
  return ok ? v : defaultValue;
}

QString xmlTextOr(const XMLNode& node, XMLCSTR name, const QString& defaultValue) {
  const QString t = attributeText(node, name);
  return t.isNull() ? defaultValue : t;
}

QString xmlNonEmptyText(const XMLNode& node, XMLCSTR name, const QString& defaultValue) {
  const QString t = attributeText(node, name);
  return t.isEmpty() ? defaultValue : t;
}

char16_t xmlCharOrNone(const XMLNode& node, XMLCSTR name, char16_t defaultValue) {
  const QString t = attributeText(node, name);
  if (t.isNull()) return defaultValue;
  return t.isEmpty() ? char16_t(0) : char16_t(t.at(0).unicode());
}

QString xmlSeparator(const XMLNode& node, XMLCSTR name, const QString& defaultText) {
  return separatorFromName(attributeText(node, name), defaultText);
}

QString separatorFromName(const QString& text, const QString& defaultText) {
  // The default goes through the same table as the text: a null text with the default "COMMA"
  // gives ",". An empty text is not null and stays empty.
  const QString t = text.isNull() ? defaultText : text;
  static const struct {
    const char* name;
    const char16_t* value;
  } kNames[] = {{"DASH", u"#"}, {"HASH", u"#"}, {"COMMA", u","}, {"DOT-COMMA", u";"},
                {"PIPE", u"|"}, {"TAB", u"\t"}, {"SEMICOLON", u";"}, {"SPACE", u" "}};
  for (const auto& n : kNames)
    if (t.compare(QLatin1String(n.name), Qt::CaseInsensitive) == 0) return QString::fromUtf16(n.value);
  return t;
}

QString xmlEscaped(const QString& s) { return QString::fromUtf16(ToXMLStringTool::shared().toXML(xmlText(s))); }

void writeXmlAttribute(QString& out, const char* name, const QString& value, const char* lead) {
  out += QLatin1String(lead);
  out += QLatin1String(name);
  out += QStringLiteral("='");
  // The value stands between single quotes, so it has to go through xmlEscaped; name and lead are
  // written as they are. Name "x" with value "5" and the default lead appends " x='5'".
  out += xmlEscaped(value);
  out += QLatin1Char('\'');
}
