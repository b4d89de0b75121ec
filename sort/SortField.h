#pragma once
// The sort fields of the four sort actions (sort, PartitionedSort, mergeSort,
// mergeSortInput): their XML element, the rows of the shared "checkNumeric" / "allowEmpty"
// attributes with their version rule, and the binding of the fields to the columns of the input.

#include <QString>
#include <QVector>

#include <cstdint>

#include "engine/core/ActionAttributes.h"
#include "engine/model/SortInfos.h"
#include "foundation/XMLNode.h"

class ActionItem;
class GlobalParameters;
class OneRow;

// One sort column. The constructors fill name, dateFormat and type; the action's init sets
// effectiveType and column before any key is extracted.
struct SortField {
  QString name;        // as written; may be a ">" expression (names written in the graph)
  QString dateFormat;  // Qt date-time pattern of the letters I and D; empty when not given
  int type = SortInfos::TextAscending;           // the letter as read: saved, and given to SortInfos
  int effectiveType = SortInfos::TextAscending;  // the letter that keys and comparisons use
  int column = -1;                               // index of the column in the input row
};

// Every child element of element, whatever its tag, is one field, in document order:
// "type" by its first character ("A" when absent or empty), "dateFormat", the first text as
// the name.
QVector<SortField> readSortFields(const XMLNode& element);

// The rows of the attributes "checkNumeric" and "allowEmpty", which the four sort actions
// share; each action binds them to its own members and places them in its save order.
AttributeRow sortCheckNumericRow();
AttributeRow sortAllowEmptyRow();
// The version an action with these attributes stamps in its save: 3.06 with allowEmpty on,
// else 2.08.
double sortSaveVersion(bool allowEmpty);
// The extraction flags of extractSortKeys: checkNumeric 1, allowEmpty 2.
inline uint8_t sortExtractionFlags(bool checkNumeric, bool allowEmpty) {
  return static_cast<uint8_t>((checkNumeric ? 1 : 0) + (allowEmpty ? 2 : 0));
}

// Appends the field's element, one line: "  <field type='D' dateFormat='...'>name</field>\n"
// (dateFormat only for the letters I and D).
void writeSortFieldXml(const SortField& field, QString& out);

// Where the names of a field list come from. Names written in the graph may be ">"
// expressions; names read from data (a definition on an input pin) are used as written.
enum class SortFieldNames { FromGraph, FromData };

// Binds every field to the column of input that it names and sets its effective letter: on
// a K column 0 becomes 1 and 9 becomes 8; on K and F columns only 0 and 9 are allowed; text
// columns take every letter. sortInfos (when given) receives {column, type as written} of
// each field. True on failure, after the message is logged, the run state is Error and the
// action's error flag is set.
bool bindSortFields(ActionItem& action, QVector<SortField>& fields, const OneRow& input, SortFieldNames names,
                    QVector<SortInfos>* sortInfos);

// Binds every field to the column of input that it names (names written in the graph),
// refuses a letter other than 0 and 9 on a K or F column as bindSortFields does (the effective
// letter stays as written), and checks the fields, in order, against the sort the input
// declares: declared, already cut to fields.size(), must hold each field's column with its
// letter as written. With checkSort off, declared receives the fields' own columns and letters
// instead. where names the input in the messages ("pin 1", "file 'a.tub'"). True on failure,
// after action.fail.
bool checkDeclaredSort(ActionItem& action, QVector<SortField>& fields, const OneRow& input, bool checkSort,
                       const QString& where, QVector<SortInfos>& declared);

// A date field (I or D) needs a date format: the first such field without one, from the last
// field to the first, is logged at Error and sets action's error flag. True when one was found.
bool dateFieldLacksFormat(ActionItem& action, const QVector<SortField>& fields);
