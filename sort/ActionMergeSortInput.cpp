/*
 * Merges sorted files, whose names arrive as rows on input pin 0, into one sorted output. The
 * first step opens the files, checks a row of each against a reference file and builds a heap of
 * key records; each later step reads on in the file emitted last and emits the new least row. One
 * index, kept in a record's tag, ties together a file's reader, names, column map and name cell.
 * Output values point into the readers' rows, so a reader moves on only at the start of the next
 * step. readersMutex guards the reader list shared with computeCompletion.
 */
#include "sort/ActionMergeSortInput.h"

#include <QMutexLocker>
#include <QtGlobal>

#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "engine/tub/CItemHDReader.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "sort/KeyQuickSort.h"
#include "sort/MergeHeap.h"

const AttributeTable& ActionMergeSortInput::attributeTable() {
  using R = AttributeRow;
  using A = ActionMergeSortInput;
  static const AttributeTable table = {
      R::flag("checkSort", true).field<&A::checkSort>().means("every file must declare the order of the fields (off: the action declares it)"),
      R::flag("allowNullInput", false)
          .field<&A::allowNullInput>()
          .means("when no file can be opened: a warning and an empty output (else an error)"),
      R::flag("allowMoreColumns", false)
          .field<&A::allowMoreColumns>()
          .means("the files are matched to the first one's columns by name"),
      R::flag("skipCorruptedBlocks", false)
          .field<&A::skipCorruptedBlocks>()
          .means("a block that fails its check is skipped, with a warning"),
      R::flag("doubleBuffering", false)
          .field<&A::doubleBuffering>()
          .means("every reader reads ahead with two buffers instead of one"),
      sortCheckNumericRow().field<&A::checkNumeric>(),
      sortAllowEmptyRow().field<&A::allowEmpty>(),
      R::flag("outputFileName", false)
          .field<&A::outputFileName>()
          .means("a last column \"_filename\" holds the name of each row's file"),
  };
  return table;
}

ActionMergeSortInput::ActionMergeSortInput(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  // A source: the category of every source action.
  shape = 1;
  displayKind = 0;
  fields = readSortFields(element);
}

// Readers are still open here when a run stopped early. After a completed run this second close
// finds its lists empty.
ActionMergeSortInput::~ActionMergeSortInput() { close(); }

void ActionMergeSortInput::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, sortSaveVersion(allowEmpty));
  saveAttributes(out, attributeTable());
  out += QStringLiteral(">\n");
  for (const SortField& f : fields) writeSortFieldXml(f, out);
  out += QStringLiteral("</mergeSortInput>\n");
}

char ActionMergeSortInput::init() {
  if (ActionItem::init()) return true;
  rowsEmitted = 0;
  heapCount = 0;
  keyFlags = sortExtractionFlags(checkNumeric, allowEmpty);
  finished = false;
  if (fields.isEmpty()) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Error MergeSortInput: no column on which to sort?"));
    errorFlag = true;
    return true;
  }
  for (SortField& f : fields) f.effectiveType = f.type;
  return dateFieldLacksFormat(*this, fields);
}

char ActionMergeSortInput::close() {
  ActionItem::close();
  {
    QMutexLocker lock(&readersMutex);
    // Set under the same lock that empties the readers, so computeCompletion sees either the
    // readers or a finished run, not an empty list that would count as 0.
    finished = true;
    for (int i = readers.size() - 1; i >= 0; --i) {
      readers[i]->closeHD();
      delete readers[i];
    }
    readers.clear();
  }
  columnMaps.clear();
  // The readers were built on these metadata objects, so they are freed only after the readers.
  readerMetas.clear();
  heap.clear();
  heapCount = 0;
  std::vector<unsigned char>().swap(keyRecords);
  fileNameCells.clear();
  nameCells_.deepReset(0);
  return false;
}

void ActionMergeSortInput::resetStepFunction() { stepFunction = &ActionMergeSortInput::runMergeSortInput; }

// Each file weighs the same whatever its size: three readers at 1.0, 0.5 and 0 give 0.5.
float ActionMergeSortInput::computeCompletion() {
  QMutexLocker lock(&readersMutex);
  if (finished) return 1.0f;
  // Before the first step no file is open: nothing is done yet.
  if (readers.isEmpty()) return 0.0f;
  float sum = 0;
  for (CItemHDReader* r : readers) sum += r->completion();
  return sum / float(readers.size());
}

ActionItem* ActionMergeSortInput::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionMergeSortInput(elementNode, globalParameters);
}

// Copies pointers, not values, so the mapped row holds only until the file's next read. With
// reference columns id, name, city and a file holding city, id, the pairs are 1 to 0 and 0 to 2;
// name has no pair and keeps the null that checkLater set.
void ActionMergeSortInput::copyColumnsByMap(ColumnMap& map, const OneRow& source) {
  unsigned char** values = map.mappedRow->getAllColForWrite();
  const unsigned char* const* from = source.getAllColForRead();
  for (int k = int(map.sourceColumns.size()) - 1; k >= 0; --k)
    values[map.targetColumns[size_t(k)]] = const_cast<unsigned char*>(from[map.sourceColumns[size_t(k)]]);
}

bool ActionMergeSortInput::runMergeSortInput(ActionItem* action) {
  auto* self = static_cast<ActionMergeSortInput*>(action);
  return self->rowsEmitted == 0 ? self->firstStep() : self->nextStep();
}

// Opens a reader per input row and returns true if the run was stopped. The last entry of
// readerMetas is a spare for the next reader. Only a file that opens uses it up, so three open
// files leave four entries, and a failed one leaves its spare for the next name.
bool ActionMergeSortInput::openFiles() {
  readerMetas.clear();
  readerMetas.push_back(std::make_unique<PinOutMetaData>());
  expandedNames_.clear();
  givenNames_.clear();
  unsigned short buffer[32];
  while (const OneRow* row = getNextRowFromInPin(0)) {
    heartbeat = 1;
    const QString given = row->sz() > 0 ? detach(row->col(0, buffer)) : QString();
    // A name from a row is data: the graph-relative rule only, never an expression.
    const QString file = expandDataFile(given);
    auto* reader = new CItemHDReader(readerMetas.back().get(), true);
    // A true result means failure: the file is skipped, and firstStep reacts only if no file at
    // all is left.
    if (reader->init(gp, file, -1, doubleBuffering ? 2 : 1, false, skipCorruptedBlocks)) {
      reader->closeHD();
      delete reader;
      continue;
    }
    {
      QMutexLocker lock(&readersMutex);
      readers.append(reader);
    }
    readerMetas.push_back(std::make_unique<PinOutMetaData>());
    // Names are added only for opened files, which keeps their indices equal to the readers'.
    expandedNames_.append(file);
    givenNames_.append(given);
  }
  return runState() != GlobalParameters::Running;
}

bool ActionMergeSortInput::checkReference(int i, const OneRow& row) {
  const int n = fields.size();
  referenceFile_ = expandedNames_[i];
  referenceNames_ = row.getColNamesDeep();
  referenceTypes_ = row.getMetaDataDeep();
  referenceSort_ = row.getSortInfosDeep();
  // The file name is filled in last, as %3, so a percent sign and digit inside it cannot be taken
  // for a placeholder.
  if (checkSort && referenceSort_.size() < n)
    return fail(QStringLiteral("Error: The table in file '%3' is sorted on %1 columns instead of the required minimum "
                               "%2 columns.\n")
                    .arg(referenceSort_.size())
                    .arg(n)
                    .arg(referenceFile_));
  referenceSort_.resize(n);
  return checkDeclaredSort(*this, fields, row, checkSort, QStringLiteral("file '%1'").arg(referenceFile_), referenceSort_);
}

// A file with the reference's names in the same order is used as it is. Another one needs
// allowMoreColumns and gets a map that presents its rows in the reference's layout; columns the
// reference lacks are dropped, and those the file lacks are null.
bool ActionMergeSortInput::checkLater(int i, const OneRow& row) {
  const QString& file = expandedNames_[i];
  const int n = fields.size();
  const QVector<QString> names = row.getColNamesDeep();
  bool same = names.size() == referenceNames_.size();
  for (int c = names.size() - 1; same && c >= 0; --c) same = names[c] == referenceNames_[c];
  const QVector<MetaInfo> types = row.getMetaDataDeep();
  if (same) {
    bool sameTypes = types.size() == referenceTypes_.size();
    for (int c = types.size() - 1; sameTypes && c >= 0; --c) sameTypes = types[c].type == referenceTypes_[c].type;
    if (!sameTypes)
      return fail(QStringLiteral("Error: Meta-Type mismatch between file '%1' and '%2': the Meta-Types must be the "
                                 "same and in the exact same order on all pins.\n")
                      .arg(referenceFile_, file));
    if (checkSort) {
      QVector<SortInfos> sort = row.getSortInfosDeep();
      if (sort.size() > n) sort.resize(n);
      if (sort != referenceSort_)
        return fail(QStringLiteral("Error: The table in file '%1' is not properly sorted.\n").arg(file));
    }
    return false;
  }
  if (!allowMoreColumns)
    return fail(QStringLiteral("Error: Column Name mismatch between files '%1' and '%2': the column names must be the "
                               "same and in the exact same order on all pins.\n")
                    .arg(referenceFile_, file));
  ColumnMap& map = columnMaps[size_t(i)];
  // The heap is not sorted until all files are checked, so its first entry still is the reference
  // file, whose tag firstStep set before going on.
  const OneRow* reference = sourceRow(heap.first()->tag);
  map.mappedMeta = std::make_unique<PinOutMetaData>();
  map.mappedRow = std::make_unique<OneRow>(map.mappedMeta.get());
  // The reference row supplies the layout only: the loop below sets each column to null or pairs
  // it with a source column.
  map.mappedRow->copyFrom(reference);
  map.mappedRow->copyMeta();
  map.mappedRow->getAllColForWrite();
  for (int j = 0; j < referenceNames_.size(); ++j) {
    const int s = row.getIndexOfColumn(referenceNames_[j]);
    if (s < 0) {
      map.mappedRow->setNull(j);
      continue;
    }
    if (types.value(s).type != referenceTypes_.value(j).type)
      return fail(QStringLiteral("Error: Meta-Type mismatch between file '%1' and '%2': the Meta-Types must be the "
                                 "same for columns with the same names on all pins.\n")
                      .arg(referenceFile_, file));
    map.sourceColumns.push_back(s);
    map.targetColumns.push_back(j);
  }
  // nextStep does this for later rows; the first row needs it here, before its keys are extracted.
  copyColumnsByMap(map, row);
  if (checkSort) {
    QVector<SortInfos> sort = row.getSortInfosDeep();
    if (sort.size() < n) return fail(QStringLiteral("Error: The table in file '%1' is not properly sorted.\n").arg(file));
    for (int k = 0; k < n; ++k) {
      // The file numbers its columns in its own way, so the entry is translated before the
      // comparison. In the example at copyColumnsByMap, an order on id is column 1 in the file and
      // becomes 0.
      SortInfos entry = sort[k];
      for (size_t p = 0; p < map.sourceColumns.size(); ++p)
        if (map.sourceColumns[p] == entry.column) {
          entry.column = map.targetColumns[p];
          // Going on could translate the new number again: in that example 1 becomes 0, and the
          // next pair would turn 0 into 2.
          break;
        }
      if (entry != referenceSort_[k])
        return fail(QStringLiteral("Error: The table in file '%1' is not properly sorted.\n").arg(file));
    }
  }
  return false;
}

const OneRow* ActionMergeSortInput::sourceRow(int i) const {
  const ColumnMap& map = columnMaps[size_t(i)];
  if (map.mappedRow) return map.mappedRow.get();
  return readers[i]->currentRow();
}

// With first set, the output's metadata is built as well; later rows reuse it. A source without a
// current row closes the action and ends the run.
bool ActionMergeSortInput::emitFrom(int i, bool first) {
  const OneRow* source = sourceRow(i);
  if (source == nullptr) {
    close();
    return true;
  }
  OneRow* output = getOutputRowForOutputPin(0);
  if (outputFileName) {
    const int n = referenceNames_.size();
    if (first) {
      output->setNumberOfColumns(n + 1);
      QVector<QString> names = referenceNames_;
      names.append(QStringLiteral("_filename"));
      QVector<MetaInfo> types = referenceTypes_;
      types.resize(n);
      types.append(MetaInfo(MetaInfo::Unknown, 0));
      output->setColName(names);
      output->setMetaData(types);
      output->setSortInfos(referenceSort_);
    }
    unsigned char** values = output->getAllColForWrite();
    const unsigned char* const* from = source->getAllColForRead();
    for (int c = 0; c < n; ++c) values[c] = const_cast<unsigned char*>(from[c]);
    values[n] = fileNameCells[size_t(i)];
  } else {
    output->copyFrom(source);
    if (first) {
      output->setSortInfos(referenceSort_);
    } else {
      // Every row carries the output's own metadata, with the order it declared.
      output->setCurrentMetaData(output->ownMetaData());
    }
  }
  setRowReadyForOutput(0);
  ++rowsEmitted;
  return false;
}

bool ActionMergeSortInput::firstStep() {
  if (openFiles()) return true;
  const int count = readers.size();
  if (count == 0) {
    if (allowNullInput) {
      MainUI::addLog(MainUI::Warning, QStringLiteral("MergeSortInput: Warning: no input files?"));
      warningFlag = true;
      return true;
    }
    return fail(QStringLiteral("MergeSortInput: Error: no input files?"));
  }
  const int n = fields.size();
  keyRecords.assign(size_t(count) * size_t(SortKeyRecord::sizeFor(n)), 0);
  columnMaps.clear();
  columnMaps.resize(size_t(count));
  heap.clear();
  heap.reserve(count);
  referenceNames_.clear();
  referenceTypes_.clear();
  referenceSort_.clear();
  referenceFile_.clear();
  // Runs from the last file to the first, so the reference is the last opened file that has a row.
  for (int i = count - 1; i >= 0; --i) {
    CItemHDReader* reader = readers[i];
    const OneRow* row = reader->readFromHD();
    // Judged before the row is looked at, because a null row alone does not tell a damaged file
    // from an empty one.
    if (judgeReadStatus(reader->readStatus.load())) return true;
    if (runState() != GlobalParameters::Running) return true;
    if (row == nullptr) continue;
    if (heap.isEmpty() ? checkReference(i, *row) : checkLater(i, *row)) return true;
    SortKeyRecord* record = recordOf(i);
    record->fieldCount = n;
    record->row = nullptr;
    heap.append(record);
    // Keys come from sourceRow, not from row, as the fields describe columns in the reference's
    // layout.
    if (extractSortKeys(*record, fields.constData(), *sourceRow(i), keyFlags))
      return fail(QStringLiteral(
          "Error: trying to sort in Numerical Order an empty field or a field with characters on row 0"));
    record->tag = i;
  }
  heapCount = heap.size();
  // allowNullInput has no effect here: it covers the case where no file opened, not files that
  // opened without rows.
  if (heapCount == 0) return fail(QStringLiteral("Error: No input row in any files?\n"));
  QuickSortWorkspace ws;
  quickSortKeys(ws, heap.data(), 0, heapCount, nullptr);
  releaseQuickSortStack(ws);
  if (outputFileName) {
    // One encoded name per file, shared by all its rows.
    OneRow scratch(nullptr);
    scratch.setNumberOfColumns(1);
    fileNameCells.assign(size_t(count), nullptr);
    for (int i = 0; i < count; ++i) {
      // The column shows the name as the input row gave it, not the expanded one.
      scratch.setColAsString(0, &nameCells_, givenNames_[i]);
      fileNameCells[size_t(i)] = scratch.getAllColForWrite()[0];
    }
  }
  return emitFrom(heap[0]->tag, true);
}

// The top record still is the file emitted last; only now may its reader replace the row the
// output pointed into.
bool ActionMergeSortInput::nextStep() {
  SortKeyRecord* r = heap[0];
  const int p = r->tag;
  CItemHDReader* reader = readers[p];
  const OneRow* row = reader->readFromHD();
  if (row != nullptr) {
    ColumnMap& map = columnMaps[size_t(p)];
    if (map.mappedRow) {
      // The mapped row is one object reused for the whole file, so its pointers must be renewed
      // before the keys are read.
      copyColumnsByMap(map, *row);
      row = map.mappedRow.get();
    }
    if (extractSortKeys(*r, fields.constData(), *row, keyFlags))
      return fail(QStringLiteral("Error: trying to sort in Numerical Order an empty field or a field with characters "
                                 "on row %1")
                      .arg(rowsEmitted));
    // A warning the reader reported (blocks skipped, a short file read as far as it goes) is
    // flagged once. A graver status stays for the end of this file: with two read-ahead
    // buffers the reader meets a damaged block while earlier rows are still handed out, and
    // that must fail the run when the file ends.
    const int status = reader->readStatus.load();
    // Storing 0 keeps the same warning from being met again, here or by judgeReadStatus at the end
    // of the file.
    if (status == 1 || status == 2) {
      warningFlag = true;
      reader->readStatus.store(0);
    }
    siftDownMergeHeap(r, heap.data(), heapCount);
  } else {
    // A graver status left standing by earlier rows is judged here, and a stop is tested next, so
    // that neither passes for a plain end of file.
    if (judgeReadStatus(reader->readStatus.load())) return true;
    if (runState() != GlobalParameters::Running) return true;
    --heapCount;
    if (heapCount == 0) {
      heap[0] = nullptr;
      close();
      return true;
    }
    // The last record takes the place of the exhausted one and sinks within the smaller heap.
    SortKeyRecord* item = heap[heapCount];
    heap[heapCount] = nullptr;
    siftDownMergeHeap(item, heap.data(), heapCount);
  }
  heartbeat = 10;
  return emitFrom(heap[0]->tag, false);
}
