#include "engine/core/GraphLimits.h"

#include <climits>

namespace graphlimits {

namespace {

constexpr int64_t kAnyNegative = INT_MIN;

// Buffer sizes ("bufferSize", "rowBufferSize") are not here: their units and ranges differ
// from action to action, and each action that reads one refuses what it cannot hold with its
// own message.
const AttributeLimit kLimits[] = {
    {u"idx", 0, kMaxActionIndex},
    {u"nPinIn", 0, kMaxPins},
    {u"nPinOut", 0, kMaxPins},
    {u"idPin", kAnyNegative, kMaxPins - 1},
    {u"nColumn", kAnyNegative, kMaxColumns},
    {u"nThreads", kAnyNegative, kMaxThreads},
    {u"nThread", kAnyNegative, kMaxThreads},
};

// The value as the attribute converters read it, on 64 bits: a text past their range (or
// an int's) then still shows as beyond the limit instead of wrapping or saturating inside it.
int64_t valueOf(XMLCSTR text) { return xmltol(text, 0); }

QString shown(XMLCSTR text) {
  QString s = QString::fromUtf16(text).trimmed();
  if (s.size() > 40) s = s.left(40) + QStringLiteral("...");
  return s;
}

}  // namespace

const AttributeLimit* attributeLimits(int* count) {
  *count = int(sizeof kLimits / sizeof kLimits[0]);
  return kLimits;
}

bool beyondLimits(const XMLNode& element, QString* reason) {
  for (const AttributeLimit& limit : kLimits) {
    // Every attribute of that name: lookups find the first, but none may be out of range.
    int at = 0;
    while (XMLCSTR text = element.getAttribute(limit.name, &at)) {
      if (*text == 0) continue;  // empty: the default
      const int64_t v = valueOf(text);
      if (v >= limit.lowest && v <= limit.highest) continue;
      if (reason) {
        const QString range = limit.lowest == kAnyNegative ? QStringLiteral("at most %1").arg(limit.highest)
                                                           : QStringLiteral("outside %1 to %2").arg(limit.lowest).arg(limit.highest);
        *reason = QStringLiteral("its attribute '%1' (%2) is %3")
                      .arg(QString::fromUtf16(limit.name), shown(text),
                           limit.lowest == kAnyNegative ? QStringLiteral("beyond the limit: ") + range : range);
      }
      return true;
    }
  }
  const XMLNode names = element.getChildNode(u"ColumnNames");
  if (names.nChildNode() > kMaxListedColumns) {
    if (reason)
      *reason = QStringLiteral("its column list has %1 names, more than %2").arg(names.nChildNode()).arg(kMaxListedColumns);
    return true;
  }
  return false;
}

}  // namespace graphlimits
