/*
 * Carries sort fields from XML to bound columns and back to XML. readSortFields builds the list
 * with its columns still unset; bindSortFields or checkDeclaredSort then looks up each name in the
 * input row and stores the column index. Two letters travel with a field: the one as written,
 * which is saved, checked and reported, and the effective one, which bindSortFields may change for
 * key columns. The functions that can fail return true on failure, so callers stop on true.
 */
#include "sort/SortField.h"

#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/MetaInfo.h"
#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// Turns the stored character code back into text for the messages: 68 gives "D".
QString letter(int type) { return QString(QChar(static_cast<ushort>(type))); }

}  // namespace

QVector<SortField> readSortFields(const XMLNode& element) {
  QVector<SortField> fields;
  const int n = element.nChildNode();
  fields.reserve(n);
  for (int i = 0; i < n; ++i) {
    const XMLNode child = element.getChildNode(i);
    SortField f;
    const QString type = attributeText(child, u"type");
    f.type = type.isEmpty() ? SortInfos::TextAscending : static_cast<int>(type.at(0).unicode());
    // Starts equal to the written letter; only binding knows the column's meta-type and can change
    // it.
    f.effectiveType = f.type;
    f.dateFormat = attributeText(child, u"dateFormat");
    XMLCSTR name = child.getText();
    f.name = name != nullptr ? QString::fromUtf16(name) : QString(QLatin1String(""));
    fields.append(f);
  }
  return fields;
}

AttributeRow sortCheckNumericRow() {
  return AttributeRow::flag("checkNumeric", true)
      .means("a value of a numeric field that is no number is an error (off: it sorts as the missing value)");
}

AttributeRow sortAllowEmptyRow() {
  return AttributeRow::flag("allowEmpty", true)
      .defaultFrom([](const AttributeContext& c) -> AttributeValue {
                     // A version of exactly 3.05 still gives 0, and 3.06 gives 1. Without global
                     // parameters there is no version to go by, so the default is 1.
                     return static_cast<long long>(!c.hasGlobalParameters || c.version > 3.05 ? 1 : 0);
                   },
                   "1; 0 in graphs of version 3.05 or lower")
      .means("with checkNumeric, a blank value of a numeric field is no error: it sorts as the missing value");
}

// The two stamps lie on either side of the 3.05 limit in sortAllowEmptyRow, so each one goes with
// the default that equals the saved setting.
double sortSaveVersion(bool allowEmpty) { return allowEmpty ? 3.06 : 2.08; }

void writeSortFieldXml(const SortField& field, QString& out) {
  out += QStringLiteral("  <field type='");
  // Writes the letter as written, not the effective one: a 0 bound to a key column is saved as 0
  // again.
  out += QChar(static_cast<ushort>(field.type));
  out += QLatin1Char('\'');
  if (field.type == SortInfos::DateAscending || field.type == SortInfos::DateDescending) {
    out += QStringLiteral(" dateFormat='");
    out += xmlEscaped(field.dateFormat);
    out += QLatin1Char('\'');
  }
  out += QLatin1Char('>');
  out += xmlEscaped(field.name);
  out += QStringLiteral("</field>\n");
}

namespace {

// Keys and floats are compared as numbers only: a text letter would read their bytes as an
// encoded text, whose length prefix they do not hold.
bool refusesLetterOnNumbers(ActionItem& action, const SortField& f, int32_t meta, const QString& name) {
  // Tests the written letter, so the change to a key letter in bindSortFields does not affect the
  // outcome. A letter 1 written on a key column is refused, although binding a 0 there produces
  // that same letter.
  if (meta != MetaInfo::Key && meta != MetaInfo::Float) return false;
  if (f.type == SortInfos::NumericAscending || f.type == SortInfos::NumericDescending) return false;
  return action.fail(
      QStringLiteral("\nError: Sort: Meta-type of Column '%1' is Key or Float: Only numeric Sort is Allowed.").arg(name));
}

}  // namespace

bool bindSortFields(ActionItem& action, QVector<SortField>& fields, const OneRow& input, SortFieldNames names,
                    QVector<SortInfos>* sortInfos) {
  // Entries are appended as the fields are bound, so after a failure the list holds only the
  // fields before the failing one.
  if (sortInfos) sortInfos->clear();
  for (SortField& f : fields) {
    // Names from data are never run as expressions.
    const QString name = names == SortFieldNames::FromGraph ? action.expandString(f.name) : f.name;
    f.column = input.getIndexOfColumn(name);
    if (f.column < 0) return action.fail(QStringLiteral("\nError: Sort: column '%1' not found\n").arg(name));
    // Reset on each call, so a field that was bound to a key column before does not keep the key
    // letter when it now names another kind of column.
    f.effectiveType = f.type;
    const int32_t meta = input.getMetaType(f.column).type;
    if (meta == MetaInfo::Key) {
      if (f.type == SortInfos::NumericAscending) f.effectiveType = SortInfos::KeyAscending;
      if (f.type == SortInfos::NumericDescending) f.effectiveType = SortInfos::KeyDescending;
    }
    if (refusesLetterOnNumbers(action, f, meta, name)) return true;
    // Passes on the written letter, the same one that checkDeclaredSort compares with a declared
    // sort.
    if (sortInfos) sortInfos->append(SortInfos(f.column, static_cast<SortInfos::SortType>(f.type)));
  }
  return false;
}

// declared is indexed by field position whether checkSort is on or off, so it needs an entry for
// each field beforehand. Fields before a failing one keep their new columns.
bool checkDeclaredSort(ActionItem& action, QVector<SortField>& fields, const OneRow& input, bool checkSort,
                       const QString& where, QVector<SortInfos>& declared) {
  for (int k = 0; k < fields.size(); ++k) {
    SortField& f = fields[k];
    const QString name = action.expandString(f.name);
    f.column = input.getIndexOfColumn(name);
    if (f.column < 0) return action.fail(QStringLiteral("\nError: Sort: column '%1' not found\n").arg(name));
    // The letter stays as written: a 0 on a key column compares the keys as numbers.
    if (refusesLetterOnNumbers(action, f, input.getMetaType(f.column).type, name)) return true;
    if (!checkSort) {
      declared[k] = SortInfos(f.column, static_cast<SortInfos::SortType>(f.type));
      continue;
    }
    const SortInfos& entry = declared[k];
    if (entry.column != f.column) {
      // The declared column may lie outside this row, so its name is read only when the index is
      // in range; otherwise the message shows an empty name.
      const QString sortedOn =
          entry.column >= 0 && entry.column < input.sz() ? input.colName(entry.column) : QString();
      // The position counts from 0: a mismatch in the first field is reported as position 0. The
      // arguments are filled in together, so a percent sign followed by a digit in a column name
      // is not taken for a placeholder.
      return action.fail(QStringLiteral("\nError: Merge Sort: The input table in %1 must be sorted on the Column '%3' "
                                        "in position %2 (and not on column '")
                             .arg(where, QString::number(k), name) +
                         sortedOn + QStringLiteral("')"));
    }
    // Reached only when the columns agree, so a wrong column is reported before a wrong letter.
    if (int(entry.type) != f.type)
      return action.fail(QStringLiteral("\nError: Merge Sort: The sorting type of the input table in %1 must be '%2' "
                                        "for the Column '%4' (and not '%3').")
                             .arg(where, letter(f.type), letter(int(entry.type)), name));
  }
  return false;
}

bool dateFieldLacksFormat(ActionItem& action, const QVector<SortField>& fields) {
  // Stops at the first hit from the end: if fields 0 and 2 both lack a format, only field 2 is
  // logged.
  for (int i = fields.size() - 1; i >= 0; --i) {
    const SortField& f = fields[i];
    if ((f.type == SortInfos::DateAscending || f.type == SortInfos::DateDescending) && f.dateFormat.isEmpty()) {
      MainUI::addLog(MainUI::Error,
                     QStringLiteral("\nError: %1 must have a date format specified\n").arg(action.expandString(f.name)));
      action.errorFlag = true;
      return true;
    }
  }
  return false;
}
