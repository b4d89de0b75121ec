/*
 * Trims and rewrites short texts, and moves lists of texts to and from XML child elements. The
 * trims share trimEnds and the character replacers share replaceEach. List reading goes through
 * fromXMLS, which keeps null, single-blank and empty texts apart; list writing goes through the
 * one-text toXML.
 */
#include "engine/model/TextUtilities.h"

#include "engine/model/XMLTextTools.h"
#include "foundation/XMLAttributes.h"

namespace {

inline bool isBlank(QChar c) { return c.unicode() == 0 || c.isSpace(); }

// Trims the ends asked for; shares s when nothing has to go.
QString trimEnds(const QString& s, bool left, bool right) {
  const int n = s.size();
  if (n == 0) return s;
  const QChar* p = s.constData();
  const bool blankLeft = left && isBlank(p[0]);
  const bool blankRight = right && isBlank(p[n - 1]);
  if (!blankLeft && !blankRight) return s;
  int begin = 0;
  int end = n;
  // For "  ab " trimmed on both sides, begin stops at 2 and end at 4. On blanks only, the first
  // loop that runs makes the two meet.
  if (left)
    while (begin < end && isBlank(p[begin])) ++begin;
  if (right)
    while (end > begin && isBlank(p[end - 1])) --end;
  if (begin == end) return QStringLiteral("");
  return QString(p + begin, end - begin);
}

// Replaces, in a copy of s, every character that appears in chars by replacement.
QString replaceEach(const QString& s, const char16_t* chars, QChar replacement) {
  QString r = s;
  const int n = r.size();
  for (int i = 0; i < n; ++i) {
    // at() reads without detaching, so r shares the data of s until the first replacement; a text
    // without a match is never copied.
    const char16_t c = r.at(i).unicode();
    for (const char16_t* q = chars; *q; ++q) {
      if (*q == c) {
        r[i] = replacement;
        break;
      }
    }
  }
  return r;
}

}  // namespace

QString myTrim(const QString& s) { return trimEnds(s, true, true); }
QString myTrimLeft(const QString& s) { return trimEnds(s, true, false); }
QString myTrimRight(const QString& s) { return trimEnds(s, false, true); }

QString removePonctuation(const QString& s) { return replaceEach(s, u".!?;,:", QLatin1Char(' ')); }

QString stringToFilename(const QString& s) {
  return replaceEach(s, u"| \"'/:*?<>()", QLatin1Char('_'));
}

void addExtentionIfRequired(QString* path, const QString& ext) {
  if (path == nullptr || path->isEmpty() || path->startsWith(QLatin1Char('>'))) return;
  // Empty parts are kept so that join restores them: "data|x||y" with ".csv" becomes
  // "data.csv|x||y". A split yields at least one part, so parts[0] exists.
  QStringList parts = path->split(QLatin1Char('|'), Qt::KeepEmptyParts);
  if (!parts[0].endsWith(ext, Qt::CaseInsensitive)) parts[0] += ext;
  *path = parts.join(QLatin1Char('|'));
}

QString fromXMLS(const XMLNode& node) {
  // Tested first, so a null mark wins over "isSpace" and over any text in the node.
  if (xmlFlag(node, u"isNull", false)) return QString();
  if (xmlFlag(node, u"isSpace", false)) return QStringLiteral(" ");
  XMLCSTR text = node.getText(0);
  if (text == nullptr) return QStringLiteral("");
  return QString::fromUtf16(text);
}

QStringList fromXMLSL(const XMLNode& node) {
  QStringList result;
  const int n = node.nChildNode();
  result.reserve(n);
  // Null and empty texts are appended too, so index i in the result is child i.
  for (int i = 0; i < n; ++i) result.append(fromXMLS(node.getChildNode(i)));
  return result;
}

QVector<QString> fromXMLSV(const XMLNode& node) {
  QVector<QString> result;
  const int n = node.nChildNode();
  result.reserve(n);
  for (int i = 0; i < n; ++i) result.append(fromXMLS(node.getChildNode(i)));
  return result;
}

void toXML(const QVector<QString>& v, QString& out) {
  const QString name = QStringLiteral("c");
  for (const QString& s : v) toXML(name, s, out);
}

void toXML(const QStringList& l, QString& out) {
  const QString name = QStringLiteral("c");
  for (const QString& s : l) toXML(name, s, out);
}
