#pragma once
// mergeSortInput: merges sorted Tub files into one sorted output. Its one input pin names the
// files, one per row in column 0 (data: never run as an expression); every file that exists is
// opened with a reader of its own, the others are passed over. The last file with a row is the
// reference: the others must have its columns in its order, or, with allowMoreColumns, are
// mapped onto them by name. The merge itself is that of mergeSort: one key record per file, a
// merge heap of the heads. What the files declare is trusted: rows that are not in fact sorted
// come out unsorted, without a message.
//
// Ownership. The action owns its readers, their metadata, the column maps and the file-name
// cells. The output row borrows the chosen file's current (or mapped) row.
//
// Threads. The step runs on the thread that pulls; computeCompletion runs on the status thread,
// so every change of readers and the completion hold readersMutex.

#include <QMutex>
#include <QString>
#include <QVector>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/MetaInfo.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"
#include "sort/SortField.h"
#include "sort/SortKeyRecord.h"

class CItemHDReader;

class ActionMergeSortInput : public ActionItem {
 public:
  // How the rows of one file are laid onto the reference columns; empty (no mapped row) when
  // the file has the reference columns as they are.
  struct ColumnMap {
    std::unique_ptr<OneRow> mappedRow;
    std::unique_ptr<PinOutMetaData> mappedMeta;
    std::vector<int32_t> sourceColumns;
    std::vector<int32_t> targetColumns;
  };

  // Reads the attributes of attributeTable() and the fields.
  ActionMergeSortInput(XMLNode element, GlobalParameters* gp);

  // The attributes, in save order.
  static const AttributeTable& attributeTable();
  ~ActionMergeSortInput() override;

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::MergeSortInput); }
  void save(QString& out, const QString& extraAttributes) override;
  char init() override;
  // Closes and frees every reader, map and cell; harmless when called again.
  char close() override;
  void resetStepFunction() override;
  // 1 once finished; else the mean of the readers' completions, 0 before any file is open.
  float computeCompletion() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  static bool runMergeSortInput(ActionItem* action);
  // Points the mapped row's values at source's, pair by pair.
  static void copyColumnsByMap(ColumnMap& map, const OneRow& source);

  QVector<SortField> fields;
  uint64_t rowsEmitted = 0;
  bool checkSort = true;
  bool allowNullInput = false;
  bool doubleBuffering = false;
  bool skipCorruptedBlocks = false;
  bool allowMoreColumns = false;
  bool checkNumeric = true;
  bool allowEmpty = true;
  bool outputFileName = false;
  int32_t heapCount = 0;
  uint8_t keyFlags = 3;
  QVector<SortKeyRecord*> heap;
  std::vector<unsigned char> keyRecords;
  std::vector<ColumnMap> columnMaps;
  QVector<CItemHDReader*> readers;
  std::vector<std::unique_ptr<PinOutMetaData>> readerMetas;
  bool finished = false;
  QMutex readersMutex;
  std::vector<unsigned char*> fileNameCells;

 private:
  bool firstStep();
  bool nextStep();
  bool openFiles();
  bool checkReference(int i, const OneRow& row);
  bool checkLater(int i, const OneRow& row);
  SortKeyRecord* recordOf(int i) {
    return reinterpret_cast<SortKeyRecord*>(keyRecords.data() + size_t(i) * size_t(SortKeyRecord::sizeFor(fields.size())));
  }
  // The row of file i that the merge uses: its mapped row, or its reader's current row.
  const OneRow* sourceRow(int i) const;
  bool emitFrom(int i, bool first);

  QVector<QString> referenceNames_;
  QVector<MetaInfo> referenceTypes_;
  QVector<SortInfos> referenceSort_;
  QString referenceFile_;
  QVector<QString> expandedNames_;  // per reader, as given to it
  QVector<QString> givenNames_;     // per reader, as written on the pin
  RowBuffer nameCells_;
};
