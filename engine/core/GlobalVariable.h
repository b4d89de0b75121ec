#pragma once
// One named value of a graph, owned through a pointer by its GlobalParameters. Every action
// and script of the graph may read and write it, on several threads: once a run has started,
// touch `value` and `savedValue` only while holding GlobalParameters::variablesMutex() (the
// members of GlobalParameters and the script property accessor do).

#include <QString>
#include <QVariant>

class GlobalVariable {
 public:
  GlobalVariable() = default;
  GlobalVariable(const QString& n, const QVariant& v, bool h = false)
      : name(n), value(v), hidden(h) {}

  QString name;        // looked up case-sensitively
  QString comment;
  QVariant value;      // a value read from XML or the command line is a text
  QVariant savedValue; // never written to XML; the script runtime saves and restores into it
  bool hidden = false; // secret: left out of saves without hidden values, "###" in logs
  bool string = false; // stored, copied and written back
};
