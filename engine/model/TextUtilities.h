#pragma once
// Small text helpers that actions and plug-ins share: trimming, punctuation removal, safe
// file-name parts, file extensions, and lists of texts kept as child elements of an action's
// XML element.
//
// A blank, for the trimming functions, is a character for which QChar::isSpace() is true, or
// the NUL character.

#include <QString>
#include <QStringList>
#include <QVector>

#include "foundation/XMLNode.h"

// s without its leading and trailing blanks. A text that needs no trimming comes back shared
// (a null text stays null); a text of blanks only gives an empty, non-null text.
QString myTrim(const QString& s);
// The same on the leading end only.
QString myTrimLeft(const QString& s);
// The same on the trailing end only.
QString myTrimRight(const QString& s);

// s with each of . ! ? ; , : replaced by a space; same length.
QString removePonctuation(const QString& s);
// s with each of | space " ' / : * ? < > ( ) replaced by "_"; same length. The backslash stays.
QString stringToFilename(const QString& s);

// Appends ext to the file part of *path (the text before the first "|") when that part does not
// already end with ext, ignoring case. Empty paths and ">" expressions are left as they are.
void addExtentionIfRequired(QString* path, const QString& ext);

// The one text held by node: null when its "isNull" attribute is set, a single blank when
// "isSpace" is set, else its first text, or an empty non-null text when it has none.
QString fromXMLS(const XMLNode& node);
// fromXMLS of every child element of node, in document order, whatever each is named.
QStringList fromXMLSL(const XMLNode& node);
QVector<QString> fromXMLSV(const XMLNode& node);

// Appends every text, in order, as one "c" element (see the one-text toXML).
void toXML(const QVector<QString>& v, QString& out);
void toXML(const QStringList& l, QString& out);
