/*
 * Writes one text as an escaped XML element, and shortens a list of texts to a display line that
 * ends in dots when entries are left out.
 */
#include "engine/model/XMLTextTools.h"

void toXML(const QString& name, const QString& value, QString& out) {
  if (value.isNull()) {
    out += QLatin1Char('<') + name + QStringLiteral(" isNull='1'/>");
    return;
  }
  QString t = value;
  // The ampersand goes first: later steps insert references that start with one, and "&lt;" would
  // become "&amp;lt;".
  t.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
  t.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
  // XML parsers turn a literal carriage return into a line feed, so only a reference preserves it.
  t.replace(QLatin1Char('\r'), QStringLiteral("&#13;"));
  t.replace(QLatin1Char('\n'), QStringLiteral("&#10;"));
  // A reader trims white space at both ends of a text; character references keep it.
  if (t.startsWith(QLatin1Char(' ')))
    t.replace(0, 1, QStringLiteral("&#32;"));
  else if (t.startsWith(QLatin1Char('\t')))
    t.replace(0, 1, QStringLiteral("&#9;"));
  if (t.endsWith(QLatin1Char(' ')))
    t.replace(t.size() - 1, 1, QStringLiteral("&#32;"));
  else if (t.endsWith(QLatin1Char('\t')))
    t.replace(t.size() - 1, 1, QStringLiteral("&#9;"));
  out += QLatin1Char('<') + name + QLatin1Char('>') + t + QStringLiteral("</") + name + QLatin1Char('>');
}

QString stringFromStringList(const QStringList& list, int maximumLength) {
  if (list.isEmpty()) return QString();
  // With maximumLength 14 the limit is 10: "abc", "def", "gh" give "abc, def", then 8 + 2 is not
  // below 10 and ",..." follows.
  const int limit = qMax(0, maximumLength - 4);
  const QString& first = list.first();
  if (first.size() >= limit) return first.left(limit) + QStringLiteral("...");
  QString result = first;
  for (int i = 1; i < list.size(); ++i) {
    if (result.size() + list[i].size() < limit) {
      result += QStringLiteral(", ") + list[i];
    } else {
      result += QStringLiteral(",...");
      break;
    }
  }
  return result;
}
