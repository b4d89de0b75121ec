#pragma once
// The plan of a ChangeDataType action, built from its first row: one converter per converted
// column (from the lists of the element, then from the rows of pin 1), the fixers after them,
// the reference times and the sort order the output keeps. The builder lives for one build; it
// fills the action's converter and fixer lists and the output row's metadata, and borrows the
// action and the first row for that time.

#include <QString>
#include <QVector>

#include "actions/transform/ActionChangeDataType.h"
#include "engine/model/MetaInfo.h"

class OneRow;

class ChangeDataTypePlan {
 public:
  ChangeDataTypePlan(ActionChangeDataType* action, const OneRow* in);
  ChangeDataTypePlan(const ChangeDataTypePlan&) = delete;
  ChangeDataTypePlan& operator=(const ChangeDataTypePlan&) = delete;

  // The failure modes of the converters: the attributes, or none at all when the run computes
  // only the metadata.
  void chooseFailureModes();
  // The conversions of the element's lists; false (logged) when the plan must stop.
  bool addListConversions();
  // The conversions of the rows of pin 1 (the table pin1, or read here when null); false
  // (logged) when the plan must stop.
  bool addPin1Conversions(const ActionChangeDataType::Pin1Table* pin1);
  // The fixers, after every converter, on the type each column has after the plan.
  void addFixers();
  // The reference times the elapsed-time conversions need; a time that cannot be parsed is
  // 1970-01-01 with a warning (logged unless quiet).
  void readReferenceTimes(bool quiet);
  // The sort order of the output ends before its first converted or fixed column.
  void cutSortOrder();

 private:
  // The column of name; -1 (logged) when there is none.
  int find(const QString& name);
  // False when column c has no conversion yet; else logs the conflict (the same conversion
  // twice, or two of them) and returns true.
  bool conflicts(const QString& name, const QString& label, int c, int newCode);
  void add(int c, ActionChangeDataType::Converter f, MetaInfo::MetaTypeColumn type, int code);
  // The conversions of one list entry or pin-1 row; false (logged) when the plan must stop.
  bool toKeyOf(int c, const QString& name, const QString& label);
  bool toFloatOf(int c, const QString& name, const QString& label);
  bool toElapsedOf(int c, const QString& name, bool asFloat);
  bool textFromNumberOf(int c, const QString& name, const QString& label);
  bool textFromElapsedOf(int c, const QString& name);

  ActionChangeDataType* a_;
  const OneRow* in_;
  OneRow* out_;
  QVector<int> codes_;  // the conversion code of every column so far (NotConverted: none)
  QVector<int> nullSet_;
  QVector<int> zeroSet_;
  bool producesElapsed_;
  bool printsElapsed_;
};
