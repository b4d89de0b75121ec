#pragma once
// The lineage report of a graph: which files, databases and outside services its actions
// read or write, answered from the action elements alone. Nothing is run, loaded, opened,
// evaluated, resolved or deciphered: values are reported as the graph stores them, except
// the passwords inside connection texts, which are reported as "###".
//
// A pure function of the parsed "ACTIONS" element; it keeps no state and logs nothing.

#include <QString>
#include <QVector>

#include "foundation/XMLNode.h"

struct LineageRecord {
  QString action;     // the type name as the tables write it, an element's own name, or a script's id
  QString direction;  // "in" or "out"
  QString type;       // "file", "db" or "cloud"
  bool hasExtra = false;
  QString extra;      // the connection used or the table written
  bool hasFileName = false;
  QString fileName;   // what is read or written, or a placeholder for what comes on a pin
  bool fileNameFirst = false;  // fileName is reported before extra
};

// The records of the child elements of actions, from the last element to the first; an
// element of a type the report does not know yields none. The empty node gives none.
QVector<LineageRecord> lineageRecords(const XMLNode& actions);

// text with the value of every "PWD=" / "Password=" field (any case, up to the next ";") and
// the password of a leading "user/password@" replaced by "###".
QString maskConnectionPasswords(const QString& text);
