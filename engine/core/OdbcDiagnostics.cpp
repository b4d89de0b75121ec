#include "engine/core/OdbcDiagnostics.h"

namespace {

// A line holds records only while its length stays below this.
constexpr int kLineLimit = 390;

QString head(const QString& context, bool error) {
  return QStringLiteral("ODBC ") + (error ? QStringLiteral("Error") : QStringLiteral("Warning")) +
         QStringLiteral(" '") + context + QStringLiteral("':");
}

}  // namespace

QString odbcDiagRecordText(const OdbcDiagRecord& record) {
  // Native codes are 32-bit; printed through an unsigned 32-bit value so that negative codes
  // read as on every other platform rather than sign-extended to 64 bits.
  return QStringLiteral("State:") + record.state + QStringLiteral(", Native Error Code:") +
         QString::number(static_cast<uint32_t>(record.nativeCode), 16).toUpper() +
         QStringLiteral(", Error Text: ") + record.message;
}

QStringList odbcDiagnosticLines(const QString& context, const QVector<OdbcDiagRecord>& records) {
  QStringList lines;
  QString line;
  bool error = false;
  auto flush = [&] {
    lines.append(head(context, error) + (lines.isEmpty() ? QString() : QStringLiteral(" continued:")) + line);
    line.clear();
  };
  for (const OdbcDiagRecord& record : records) {
    if (record.nativeCode != 0) error = true;
    const QString text = odbcDiagRecordText(record);
    if (line.size() + text.size() + 1 < kLineLimit) {
      if (!line.isEmpty()) line += QLatin1Char('\n');
      line += text;
    } else if (text.size() + 1 < kLineLimit) {
      flush();
      line = text;
    }
  }
  if (!line.isEmpty() || lines.isEmpty()) flush();
  return lines;
}

int32_t odbcLargestNativeCode(const QVector<OdbcDiagRecord>& records) {
  int32_t largest = 0;
  int32_t negative = 0;
  for (const OdbcDiagRecord& record : records) {
    if (record.nativeCode > largest) largest = record.nativeCode;
    if (record.nativeCode < 0) negative = record.nativeCode;
  }
  return largest > 0 ? largest : negative;
}
