#pragma once
// inlineTable: a small constant table typed into the graph and stored in the action's own
// element. No input pin, one output pin; one row per step, every column a text, cells equal
// to the marker text nullValue becoming the null text.
//
// Ownership. The table's texts live in the action. The cells of the current output row point
// into rowArena and stay valid until the next step, init or close.

#include <QString>
#include <QVector>

#include <atomic>

#include "engine/core/ActionItem.h"
#include "engine/model/RowBuffer.h"

class ActionInlineTable : public ActionItem {
 public:
  // Reads the attributes of attributeTable(), the "ColumnNames" child and the "Rows" child.
  // Without "ColumnNames" the table is one column "C1" with one empty cell. Rows are cut or
  // filled up to the number of columns.
  ActionInlineTable(XMLNode element, GlobalParameters* gp);
  ~ActionInlineTable() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::InlineTable); }
  void save(QString& out, const QString& extraAttributes) override;
  // Back to the first row; never an error.
  char init() override;
  // Frees the arena; never an error.
  char close() override;
  void resetStepFunction() override;
  // Rows emitted over rows in the table (1 for a table without rows).
  float computeCompletion() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // One row per call; true once every row was emitted.
  static bool step(ActionItem* action);

  int idPin = -1;
  QVector<QVector<QString>> rows;
  QVector<QString> columnNames;
  bool trim = true;
  QString nullValue;
  // Read by the status thread's completion while the run thread advances it.
  std::atomic<int> nextRow{0};
  RowBuffer rowArena;
};
