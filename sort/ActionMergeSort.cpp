/*
 * Merges the sorted rows of several input pins into one sorted output. The first step reads a row
 * from every pin, checks it against the first pin that has one and builds a heap of key records;
 * each later step advances one pin and emits the new least row. rowsEmitted selects between the
 * two kinds of step, and a record's tag leads back to its pin. A pin is advanced only at the start
 * of the step after its row was emitted, because the output row points into that row. Steps return
 * true when the run ends or fails.
 */
#include "sort/ActionMergeSort.h"

#include <QtGlobal>

#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "sort/KeyQuickSort.h"
#include "sort/MergeHeap.h"

const AttributeTable& ActionMergeSort::attributeTable() {
  using R = AttributeRow;
  static const AttributeTable table = {
      R::integer("nPinIn", 2, AttributeReader::LeadingInt)
          .field<&ActionItem::nPinIn>()
          .bounded(0, kMaxInputPins)
          .means("number of sorted inputs merged (0 to 4096)"),
      R::flag("allowNullInput", false)
          .field<&ActionMergeSort::allowNullInput>()
          .means("when no input yields a row: a warning and an empty output (else an error)"),
      sortCheckNumericRow().field<&ActionMergeSort::checkNumeric>(),
      R::flag("checkSort", true)
          .field<&ActionMergeSort::checkSort>()
          .means("every input must declare the order of the fields (off: the action declares it)"),
      sortAllowEmptyRow().field<&ActionMergeSort::allowEmpty>(),
  };
  return table;
}

ActionMergeSort::ActionMergeSort(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  isVariableNPinIn = true;
  fields = readSortFields(element);
}

ActionMergeSort::~ActionMergeSort() = default;

// saveAI leaves the start tag open, so the attributes must be written before the ">" and the
// fields after it.
void ActionMergeSort::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, sortSaveVersion(allowEmpty));
  saveAttributes(out, attributeTable());
  out += QStringLiteral(">\n");
  for (const SortField& f : fields) writeSortFieldXml(f, out);
  out += QStringLiteral("</mergeSort>\n");
}

char ActionMergeSort::init() {
  if (ActionItem::init()) return true;
  rowsEmitted = 0;
  heapCount = 0;
  keyFlags = sortExtractionFlags(checkNumeric, allowEmpty);
  if (fields.isEmpty()) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Error MergeSort: no column on which to sort?"));
    errorFlag = true;
    return true;
  }
  for (SortField& f : fields) f.effectiveType = f.type;
  return dateFieldLacksFormat(*this, fields);
}

// The heap holds pointers into keyRecords, so both are emptied together. Swapping with an empty
// vector gives the memory back, which clear() does not promise.
char ActionMergeSort::close() {
  ActionItem::close();
  heap.clear();
  heapCount = 0;
  std::vector<unsigned char>().swap(keyRecords);
  return false;
}

void ActionMergeSort::resetStepFunction() { stepFunction = &ActionMergeSort::runMergeSort; }

float ActionMergeSort::computeCompletion() { return completionIsSumOfAllCompletions(this); }

ActionItem* ActionMergeSort::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionMergeSort(elementNode, globalParameters);
}

bool ActionMergeSort::runMergeSort(ActionItem* action) {
  auto* self = static_cast<ActionMergeSort*>(action);
  return self->rowsEmitted == 0 ? self->firstStep() : self->nextStep();
}

// Keeps deep copies for the comparison with later pins. Only the first n sort entries count: with
// 2 fields, a table sorted on 3 columns is accepted and its third entry dropped.
bool ActionMergeSort::checkReference(int pin, const OneRow& row) {
  const int n = fields.size();
  referencePin_ = pin;
  referenceNames_ = row.getColNamesDeep();
  referenceTypes_ = row.getMetaDataDeep();
  referenceSort_ = row.getSortInfosDeep();
  if (checkSort) {
    if (referenceSort_.size() < n)
      return fail(QStringLiteral("Error: The table on pin %1 is sorted on %2 columns instead of the required minimum "
                                 "%3 columns.\n")
                      .arg(pin)
                      .arg(referenceSort_.size())
                      .arg(n));
    referenceSort_.resize(n);
  } else {
    referenceSort_.resize(n);
  }
  return checkDeclaredSort(*this, fields, row, checkSort, QStringLiteral("pin %1").arg(pin), referenceSort_);
}

bool ActionMergeSort::checkLater(int pin, const OneRow& row) {
  const QVector<QString> names = row.getColNamesDeep();
  bool same = names.size() == referenceNames_.size();
  for (int i = names.size() - 1; same && i >= 0; --i) same = names[i] == referenceNames_[i];
  if (!same)
    return fail(QStringLiteral("Error: Column Name mismatch between pins %1 and %2: the column names must be the same "
                               "and in the exact same order on all pins.\n")
                    .arg(referencePin_)
                    .arg(pin));
  const QVector<MetaInfo> types = row.getMetaDataDeep();
  same = types.size() == referenceTypes_.size();
  for (int i = types.size() - 1; same && i >= 0; --i) same = types[i].type == referenceTypes_[i].type;
  if (!same)
    return fail(QStringLiteral("Error: Meta-Type mismatch between pins %1 and %2: the Meta-Types must be the same and "
                               "in the exact same order on all pins.\n")
                    .arg(referencePin_)
                    .arg(pin));
  if (checkSort) {
    QVector<SortInfos> sort = row.getSortInfosDeep();
    // Sorting on further columns does not matter, so extra entries are cut; a shorter list stays
    // shorter and fails the comparison.
    if (sort.size() > referenceSort_.size()) sort.resize(referenceSort_.size());
    if (sort != referenceSort_)
      return fail(QStringLiteral("Error: The table on pin %1 is not properly sorted.\n").arg(pin));
  }
  return false;
}

bool ActionMergeSort::firstStep() {
  const int n = fields.size();
  // Sized once for every pin, empty ones included, since the heap keeps pointers into this buffer;
  // growing it during the run would leave them dangling.
  keyRecords.assign(size_t(qMax(nPinIn, 0)) * size_t(SortKeyRecord::sizeFor(n)), 0);
  heap.clear();
  heap.reserve(nPinIn);
  heapCount = 0;
  referencePin_ = -1;
  referenceNames_.clear();
  referenceTypes_.clear();
  referenceSort_.clear();
  for (int pin = 0; pin < nPinIn; ++pin) {
    const OneRow* row = getNextRowFromInPin(pin);
    // A null row can also mean that the run was stopped, so this is tested before the pin is taken
    // as empty.
    if (runState() != GlobalParameters::Running) return true;
    // An empty pin gets no heap entry, and its names and types are not checked. If pin 0 is empty,
    // pin 1 becomes the reference and pin 2 is compared with it.
    if (row == nullptr) continue;
    if (referencePin_ < 0 ? checkReference(pin, *row) : checkLater(pin, *row)) return true;
    SortKeyRecord* record = recordOf(pin);
    record->fieldCount = n;
    record->row = nullptr;
    heap.append(record);
    if (extractSortKeys(*record, fields.constData(), *row, keyFlags))
      return fail(QStringLiteral(
          "Error: trying to sort in Numerical Order an empty field or a field with characters on row 0."));
    record->tag = pin;
  }
  heapCount = heap.size();
  if (heapCount == 0) {
    if (allowNullInput) {
      MainUI::addLog(MainUI::Warning, QStringLiteral("MergeSort: Warning: no No input row on any pin?"));
      warningFlag = true;
      return true;
    }
    return fail(QStringLiteral("MergeSort: Error: no No input row on any pin?"));
  }
  QuickSortWorkspace ws;
  // An array in ascending order already is a valid heap with the least key on top, so no separate
  // build is needed.
  quickSortKeys(ws, heap.data(), 0, heapCount, nullptr);
  releaseQuickSortStack(ws);
  OneRow* output = getOutputRowForOutputPin(0);
  output->copyFrom(getCurRowFromInPin(heap[0]->tag));
  output->setSortInfos(referenceSort_);
  setRowReadyForOutput(0);
  ++rowsEmitted;
  return false;
}

bool ActionMergeSort::emitTop() {
  const OneRow* row = getCurRowFromInPin(heap[0]->tag);
  if (row == nullptr) return true;
  OneRow* output = getOutputRowForOutputPin(0);
  output->copyFrom(row);
  // Every row carries the output's own metadata, with the order it declared.
  output->setCurrentMetaData(output->ownMetaData());
  setRowReadyForOutput(0);
  ++rowsEmitted;
  return false;
}

// Only the top record changes, so one sift restores the heap: with heads 3, 5 and 7, a new row 6
// on the first pin sinks and 5 comes up.
bool ActionMergeSort::nextStep() {
  SortKeyRecord* r = heap[0];
  const OneRow* row = getNextRowFromInPin(r->tag);
  if (row != nullptr) {
    // The keys refer to the pin's current row and must be extracted again before the record is
    // compared. The row number in the message counts emitted rows, not rows of this pin.
    if (extractSortKeys(*r, fields.constData(), *row, keyFlags))
      return fail(QStringLiteral("Error: trying to sort in Numerical Order an empty field or a field with characters "
                                 "on row %1")
                      .arg(rowsEmitted));
    siftDownMergeHeap(r, heap.data(), heapCount);
  } else {
    // Without this test a stopped run would look like an exhausted pin.
    if (runState() != GlobalParameters::Running) return true;
    --heapCount;
    if (heapCount == 0) {
      heap[0] = nullptr;
      return true;
    }
    // The last record fills the hole at the top and sinks to its place: of three records, the one
    // at index 2 moves to the top of a heap of two.
    SortKeyRecord* item = heap[heapCount];
    heap[heapCount] = nullptr;
    siftDownMergeHeap(item, heap.data(), heapCount);
  }
  heartbeat = 10;
  return emitTop();
}
