/*
 * Emits a constant table kept in the action's own XML element, one row per call of step. The
 * constructor loads columnNames and rows and brings each row to the column count; step then
 * encodes the row that nextRow points at into rowArena and moves on. init sets nextRow back to 0,
 * and save writes the texts as they were read, since trimming and the null marker are applied on
 * output.
 */
#include "actions/io/ActionInlineTable.h"

#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/XMLAttributes.h"

const AttributeTable& ActionInlineTable::attributeTable() {
  using R = AttributeRow;
  static const AttributeTable table = {
      R::text("nullValue", QStringLiteral("null"))
          .field<&ActionInlineTable::nullValue>()
          .means("cells equal to this text (compared before trimming) are the null value"),
      R::flag("trim", true)
          .field<&ActionInlineTable::trim>()
          .means("white space around every cell is removed"),
      R::integer("idpin", -1, AttributeReader::LeadingInt)
          .field<&ActionInlineTable::idPin>()
          .whenAbove(-1)
          .means("kept and saved (a non-negative value stamps version 4.2); no other use"),
  };
  return table;
}

ActionInlineTable::ActionInlineTable(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  nPinIn = 0;
  shape = 1;
  displayKind = 0;

  // Without column names the rows are not looked at either: the constructor leaves with one column
  // and one row holding an empty text.
  XMLNode names = element.getChildNode(u"ColumnNames");
  if (names.isEmpty()) {
    columnNames.append(QStringLiteral("C1"));
    rows.append(QVector<QString>{QStringLiteral("")});
    return;
  }
  columnNames = fromXMLSV(names);
  XMLNode rowsNode = element.getChildNode(u"Rows");
  const int n = rowsNode.nChildNode();
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    // The resize below is what lets step index cells[i] up to the column count without a test.
    // With 3 columns, a row of 5 cells loses two and a row of 1 gains two.
    QVector<QString> cells = fromXMLSV(rowsNode.getChildNode(i));
    // The added cells are null texts, emitted as empty texts unless nullValue is empty.
    cells.resize(columnNames.size());
    rows.append(cells);
  }
}

ActionInlineTable::~ActionInlineTable() = default;

void ActionInlineTable::save(QString& out, const QString& extraAttributes) {
  // The version stamp follows the content: an idPin of -1 writes 2.08, while 0 or more writes 4.2.
  saveAI(out, extraAttributes, idPin < 0 ? 2.08 : 4.2);
  saveAttributes(out, attributeTable());
  out += QStringLiteral(">\n<ColumnNames>");
  toXML(columnNames, out);
  out += QStringLiteral("</ColumnNames>\n<Rows>\n");
  for (const QVector<QString>& r : rows) {
    out += QStringLiteral(" <r>");
    toXML(r, out);
    out += QStringLiteral("</r>\n");
  }
  out += QStringLiteral("</Rows>\n</inlineTable>\n");
}

char ActionInlineTable::init() {
  if (ActionItem::init()) return true;
  // Rewinds the table; the stored texts are not touched, so the action can run again.
  nextRow.store(0);
  return false;
}

char ActionInlineTable::close() {
  ActionItem::close();
  rowArena.deepReset(0);
  return false;
}

void ActionInlineTable::resetStepFunction() { stepFunction = &ActionInlineTable::step; }

float ActionInlineTable::computeCompletion() {
  // An empty table has nothing left to do; a plain division would give a NaN.
  if (rows.isEmpty()) return 1.0f;
  // With 1 of 4 rows emitted the result is 0.25. Relaxed order is enough because the number is
  // just a progress figure and no other data is read on the strength of it.
  return static_cast<float>(nextRow.load(std::memory_order_relaxed)) / static_cast<float>(rows.size());
}

ActionItem* ActionInlineTable::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionInlineTable(elementNode, globalParameters);
}

bool ActionInlineTable::step(ActionItem* action) {
  ActionInlineTable* self = static_cast<ActionInlineTable*>(action);
  self->rowArena.reset();
  const int nCols = self->columnNames.size();
  OneRow* row = self->getOutputRowForOutputPin(0);
  const int next = self->nextRow.load(std::memory_order_relaxed);
  // The columns are described before the end test below, so a table without rows still announces
  // its names.
  if (next == 0) {
    row->setNumberOfColumns(nCols);
    for (int i = 0; i < nCols; ++i) {
      row->setMetaType(i, MetaInfo(MetaInfo::Unknown, 0));
      row->setColName(i, self->columnNames[i]);
    }
  }
  // The last row was returned with false, so one more call is needed to report the end.
  if (next >= self->rows.size()) return true;
  const QVector<QString>& cells = self->rows[next];
  for (int i = 0; i < nCols; ++i) {
    // step refers to the stored text and never changes it; trimming makes a separate string.
    const QString& text = cells[i];
    // The marker is compared before trimming: " null" stays a text.
    if (text == self->nullValue) {
      row->setCol(i, nullTextCell);
      continue;
    }
    const QString value = self->trim ? myTrim(text) : text;
    const int n = value.size();
    // The cell is sized from the trimmed text: " ab " takes room for 2 units with trim and for 4
    // without. The encoder copies the units, so value may go out of scope while the row still
    // points to the cell.
    unsigned char* cell = self->rowArena.alloc(memConsumptionInByte(n));
    bytesFromUnits(cell, reinterpret_cast<const unsigned short*>(value.constData()), n);
    row->setCol(i, cell);
  }
  // A plain load and store suffice, because step alone advances the counter; the atomic type is
  // there for the reader on the other thread.
  self->nextRow.store(next + 1, std::memory_order_relaxed);
  self->setRowReadyForOutput(0);
  return false;
}
