#pragma once
// How the diagnostic records of an ODBC handle become log lines: each record reads
// "State:<state>, Native Error Code:<code in 32-bit upper-case hex>, Error Text: <message>",
// and records are gathered into lines of at most 389 characters.

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

struct OdbcDiagRecord {
  QString state;
  int32_t nativeCode = 0;
  QString message;
};

// The text of one record.
QString odbcDiagRecordText(const OdbcDiagRecord& record);

// The log lines for records under context, in order. The first line reads "ODBC <kind>
// '<context>':" followed by its records, the others have " continued:" before the records;
// records in a line are separated by line feeds. The kind is "Error" once any record read so
// far had a non-zero native code, else "Warning". A record too long for a line of its own is
// left out. Without records: one line with the head alone.
QStringList odbcDiagnosticLines(const QString& context, const QVector<OdbcDiagRecord>& records);

// The largest native code of records; a negative one only when no code is positive.
int32_t odbcLargestNativeCode(const QVector<OdbcDiagRecord>& records);
