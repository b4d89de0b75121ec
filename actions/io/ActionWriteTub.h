#pragma once
// writeTub: writes the table arriving on its input pin into Tub files and passes every row on,
// unchanged, on its output pin. Rows can be filtered on one column, a list of columns written
// (or every column but a skip list), and the output split by size or by the values of a column.
// A file is written as its final name + "_TMP" and renamed once complete, so that no reader
// sees a half-written file under the final name; an "s3:" path is written under its own name.
//
// Ownership. The output row borrows the input row (copyFrom); the selection row borrows the
// input row's values. Both stay valid until the consumer pulls again. The action owns its
// writers (the main one, one per value of an unsorted split) until close.

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/SortInfos.h"
#include "engine/tub/CItemHDWriter.h"

// "split": how the output is divided; init refuses any other number.
enum class TubSplit { OneFile = 0, BySize = 1, ByValue = 2, Other };
// "writeAllColumns": which columns are written; any other number writes every column.
enum class TubColumns { WriteList = 0, All = 1, AllButSkipList = 2 };
inline TubSplit tubSplit(int n) { return n >= 0 && n <= 2 ? TubSplit(n) : TubSplit::Other; }
inline TubColumns tubColumns(int n) { return n == 0 || n == 2 ? TubColumns(n) : TubColumns::All; }

class ActionWriteTub : public ActionItem {
 public:
  // Reads the attributes of attributeTable() (names in any case) and the write and skip lists
  // ("c" children directly under the element stand for the write list).
  ActionWriteTub(XMLNode element, GlobalParameters* gp);
  ~ActionWriteTub() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::WriteTub); }
  void save(QString& out, const QString& extraAttributes) override;
  // True on a configuration error (no file name, an unknown split mode), logged.
  char init() override;
  // Completes and renames every open file; true when one could not be.
  char close() override;
  void resetStepFunction() override;
  // The output file: file expanded with an empty split value.
  QString getHDFile(int pin, bool newKey) override;
  // The written file is the user's output, never a cache file to clean up.
  void clearHDFile() override {}
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // One input row per call; true at the end of the input or on failure.
  static bool step(ActionItem* action);

  // The writer for the next file of this split value, or null on failure (reported).
  CItemHDWriter* openOutput(const QString& splitValue);
  // Finishes writer's file and renames its "_TMP" file; true on failure (reported).
  bool closeAndRename(CItemHDWriter* writer);
  // Deletes name when it exists, waiting up to deleteTimeOut seconds while it is locked; true
  // when it could not be deleted.
  bool deleteFileWaitingForLock(const QString& name);

  // ---- Settings ----
  int idPin = -1;
  QString file;
  QString splitVar;
  QString testCol;
  QString testValue;
  QString idxFile;  // read, never saved
  bool writeAllRows = true;
  bool checkNameCollision = true;
  bool createDir = false;
  bool advancedNaming = false;
  bool alwaysDelete = false;
  int writeAllColumns = 1;
  int deleteTimeOut = 1;
  unsigned char algoC = 0;
  QStringList writeList;
  QStringList skipList;
  int segmentSize = 100;
  int nThread = -1;
  int split = 0;

  // ---- Run state ----
  QString currentFileName;
  int sizeSplitCounter = 0;
  int splitColumn = -1;
  int testColIndex = -1;
  CItemHDWriter mainWriter;
  QMap<QString, CItemHDWriter*> writersByText;
  QHash<uint32_t, CItemHDWriter*> writersByKey;
  QHash<CItemHDWriter*, QString> writerNames;  // the final name of each writer of an unsorted split
  QString currentSplitValue;
  bool hasSplitValue = false;
  CItemHDWriter* currentWriter = nullptr;  // sorted split; owned
  OneRow* selection = nullptr;             // owned
  PinOutMetaData selectionMeta;
  QVector<int> columns;
  bool firstRow = true;
  bool splitByKey = false;
  bool sortedOnSplit = false;
  // A split column sorted without regard to case: its values may come back, so every value
  // keeps its own writer as in an unsorted split.
  bool foldedSplit = false;
  bool noTemporaryName = false;
  uint64_t segmentLimit = 0;
  QStringList filesToRename;
  // The values whose file a sorted split has finished in this run.
  QSet<QString> splitValuesDone;

 private:
  bool passesFilter(const OneRow* row) const;
  // The set-up at the first row that passes the filter; true on failure, *skip when the row
  // does not pass.
  bool setUp(const OneRow* row, bool* skip);
  // Builds the selection row and the column index list; true on failure.
  bool selectColumns(const OneRow* row, const QVector<SortInfos>& sorts);
  // The writer of the row's split value; null with *stop false when the row is not written.
  CItemHDWriter* splitWriter(const OneRow* row, bool* stop);
  // The value's text in a file name (a key with at least five digits); null when missing.
  QString splitText(const OneRow* row) const;
  QString finalName(const QString& splitValue, bool* refused);
  QString expandedFileName() const;
};
