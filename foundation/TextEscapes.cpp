/*
 * Turns text or bytes into forms that can stand in URLs, XML element text and JSON strings. The
 * two URI functions share percentEncode and differ in whether a slash survives, while form
 * encoding has its own loop because a space becomes a plus there. Each function builds a new
 * result and reserves room ahead to limit reallocation.
 */
#include "foundation/TextEscapes.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

inline bool isUnreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a character outside ASCII gives one escape per UTF-8 byte: U+00E9 is C3
// A9 and becomes "%C3%A9".
QByteArray percentEncode(const QByteArray& bytes, bool keepSlash) {
  QByteArray out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    // With a signed char, a byte of 0x80 or more would be negative and c >> 4 would index outside
    // kHexDigits.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (isUnreservedByte(c) || (keepSlash && c == '/')) {
      out.append(ch);
    } else {
      out.append('%');
      out.append(kHexDigits[c >> 4]);
      out.append(kHexDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace

QByteArray uriEncodePath(const QByteArray& bytes) { return percentEncode(bytes, true); }

QByteArray uriEncode(const QString& text) { return percentEncode(text.toUtf8(), false); }

QString urlEncodeText(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  QString out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (isUnreservedByte(c)) {
      out.append(QLatin1Char(ch));
    } else if (c == ' ') {
      // A plus sign in the text itself becomes "%2B", so it stays distinct from an encoded space.
      out.append(QLatin1Char('+'));
    } else {
      out.append(QLatin1Char('%'));
      out.append(QLatin1Char(kHexDigits[c >> 4]));
      out.append(QLatin1Char(kHexDigits[c & 15]));
    }
  }
  return out;
}

QString xmlEscapeText(const QString& text) {
  QString out;
  out.reserve(text.size() * 3);
  for (const QChar c : text) {
    if (c == QLatin1Char('&'))
      out.append(QLatin1String("&amp;"));
    else if (c == QLatin1Char('<'))
      out.append(QLatin1String("&lt;"));
    else
      out.append(c);
  }
  // Spaces at either end would be lost by readers that trim element text.
  if (!out.isEmpty()) {
    // The end goes first: a text of one space is then already replaced, no longer starts with a
    // space and is not escaped twice.
    if (out.endsWith(QLatin1Char(' '))) out.replace(out.size() - 1, 1, QLatin1String("&#32;"));
    if (out.startsWith(QLatin1Char(' '))) out.replace(0, 1, QLatin1String("&#32;"));
  }
  return out;
}

QString jsonEscapeText(const QString& text) {
  static const char kLowerHex[] = "0123456789abcdef";
  QString out;
  out.reserve(text.size() * 3);
  for (const QChar c : text) {
    const ushort u = c.unicode();
    switch (u) {
      case '\\': out.append(QLatin1String("\\\\")); break;
      case '"': out.append(QLatin1String("\\\"")); break;
      case '\b': out.append(QLatin1String("\\b")); break;
      case '\t': out.append(QLatin1String("\\t")); break;
      case '\n': out.append(QLatin1String("\\n")); break;
      case '\f': out.append(QLatin1String("\\f")); break;
      case '\r': out.append(QLatin1String("\\r")); break;
      default:
        if (u < 0x20) {
          // A raw control character makes the JSON invalid.
          out.append(QLatin1String("\\u00"));
          out.append(QLatin1Char(kLowerHex[u >> 4]));
          out.append(QLatin1Char(kLowerHex[u & 15]));
        } else {
          out.append(c);
        }
    }
  }
  return out;
}
