#pragma once
// Two small text functions of the hand-written XML writers: one element holding a text, and
// the short display form of a list.

#include <QString>
#include <QStringList>

// Appends "<name>text</name>" to out, the text escaped so that its reader gets it back
// exactly (line ends and blanks at either end included); a null value gives
// "<name isNull='1'/>".
void toXML(const QString& name, const QString& value, QString& out);

// A short display form of a list: entries joined by ", " while they fit below
// maximumLength - 4 characters, then ",..."; a first entry too long is cut and ends with
// "...". An empty list gives a null text.
QString stringFromStringList(const QStringList& list, int maximumLength);
