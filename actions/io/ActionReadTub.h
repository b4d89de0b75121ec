#pragma once
// readTub: reads one Tub file, the files a pattern names (in name order), or the files named by
// column 0 of the rows of input pin 0 (data: never evaluated as expressions), and emits their
// rows on its one output pin. The first file that yields a row fixes the columns; every later
// file must agree by position, or, with allowMoreColumns, is matched to them by name.
//
// Ownership. The output row borrows the current reader's row, or, for a file matched by name,
// owns its array of value pointers, which point into the reader's block or at the shared
// constant cells. Either stays valid until the consumer pulls again. The action owns its one
// reader at a time.
//
// Threads. The step runs on the thread that pulls; computeCompletion may run on the status
// thread: readerMutex guards every replacement of the reader and every completion query.

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/MetaInfo.h"

class CItemHDReader;

class ActionReadTub : public ActionItem {
 public:
  // Reads the attributes of attributeTable() (names in any case); the element's first text,
  // when not empty, stands for "fileName".
  ActionReadTub(XMLNode element, GlobalParameters* gp);
  ~ActionReadTub() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::ReadTub); }
  void save(QString& out, const QString& extraAttributes) override;
  // Prepares a run and creates the first reader; never a configuration error.
  char init() override;
  // Releases the reader and the lists; never an error. Closing twice is harmless.
  char close() override;
  void resetStepFunction() override;
  // 0 before the first step, then the share of the files read (names one by one: of the
  // current file); 1 without a reader.
  float computeCompletion() override;
  // The expanded fileName; empty when the names come from the pin.
  QString getHDFile(int pin, bool newKey) override;
  // The file read is the user's: the engine's clean-up of cache files leaves it.
  void clearHDFile() override {}
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // At most one row per call; true once the files are read, rowsLeft reached 0, or on failure.
  static bool runReadTub(ActionItem* action);

  // dirPrefix + fileList[fileIndex].
  QString currentFileName() const;

  // ---- Settings ----
  int idPin = -1;
  QString fileName;
  QString dirPrefix;
  QString nRows = QStringLiteral("0");
  int nBlockForward = 1;
  int timeOut = 0;
  bool fileNameFromPin = false;
  bool accurateProgressBar = true;
  bool readIncompleteFile = false;
  bool skipCorruptedBlocks = false;
  bool abortIfMissing = true;
  bool allowMoreColumns = false;

  // ---- Run state ----
  QStringList fileList;
  int fileIndex = 0;
  bool firstStep = true;
  bool namesOneByOne = false;
  QVector<QString> refColumnNames;
  QVector<MetaInfo> refColumnTypes;
  CItemHDReader* reader = nullptr;  // owned; replaced only under readerMutex
  QMutex readerMutex;
  QVector<int> remapFrom;
  QVector<int> remapTo;
  int remapCount = -1;  // -1: rows are borrowed whole
  int64_t rowsLeft = 0;

 private:
  // 0 the reader is ready on name, 1 the action must stop, 2 the file is passed over.
  int openWithRetry(const QString& name);
  // Names the file to the reader; true when it does not exist.
  bool initReader(const QString& name);
  // Closes and destroys the reader (under the mutex), and makes a new one when asked.
  void replaceReader(bool makeNew);
  // The first step: the names, the first file and its first row.
  bool firstStepRun();
  // Moves on to the next file that yields a row and emits that row; lookAtStatus false skips
  // the reader's status once (a file just passed over). True when the action ends.
  bool endOfFile(bool lookAtStatus);
  // Compares a later file's first row with the reference; true on failure (logged).
  bool checkColumns(OneRow* row, const QString& path);
  void recordReference(const OneRow* row);
  void emitRow(OneRow* row);
  QString expandedName(const OneRow* row) const;
  int bufferCount() const;
};
