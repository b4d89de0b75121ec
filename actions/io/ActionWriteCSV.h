#pragma once
// writeCSV: writes the table arriving on its input pin into delimited text files and passes
// every row on, unchanged, on its output pin. Rows can be filtered on one column, a list of
// columns written instead of all, and the output split by size, by the values of a column,
// or appended to an existing file.
//
// Ownership. The output row borrows the input row's values (copyFrom), or points at the values
// of the input's block: they stay valid until the consumer pulls again. The action owns its
// writers, their buffers and the threads of the parallel road until close.
//
// Two roads. A single file (split 0) with a line end is written by the parallel road
// (CsvParallelWriter: formatter threads and a writer thread) unless its target or settings
// need the serial one; the rows then come as blocks where the input offers them. Splits,
// append, other line ends, "s3:" targets, separators or qualifiers that are surrogates, stateful
// code pages and values that cannot fit the buffer at all stay on the serial road
// (CsvFileWriter alone), which writes the same bytes.

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

#include "actions/io/CsvFileWriter.h"
#include "actions/io/CsvParallelWriter.h"
#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/core/RowBlock.h"

// Checks the names of the columns (the list, or every column of row) for duplicates; each is
// logged with its 1-based column numbers, as an error (run state Error, error flag) when
// isError, else as a warning. Returns the action's error flag. Also used by writeTub.
char doCheckNameCollision(const OneRow* row, bool isError, ActionItem* action, const QVector<int>& columns,
                          const QString& fileName);

class ActionWriteCSV : public ActionItem {
 public:
  // Reads the attributes of attributeTable() (names in any case) and the "c" children.
  ActionWriteCSV(XMLNode element, GlobalParameters* gp);
  ~ActionWriteCSV() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::WriteCSV); }
  void save(QString& out, const QString& extraAttributes) override;
  // True on a configuration error (logged, run state Error).
  char init() override;
  // Closes every writer; true when a file could not be completed.
  char close() override;
  void resetStepFunction() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;
  // The rows go on in the blocks of the input when the parallel road may take the file and
  // the consumer asks for blocks: the input's own blocks once the parallel road writes, parts
  // of them before (and on the serial road, which passes each written row by itself), valid
  // until the next pull.
  bool offersBlocks(int pin) const override;
  const RowBlock* nextBlock(int pin, bool* declined) override;

  // One input row per call; true at the end of the input or on failure.
  static bool step(ActionItem* action);
  // The row filter: the text of row's value in column (a missing value is the empty text)
  // equals value exactly. Reads only; any thread.
  static bool passesFilter(const OneRow* row, int column, const QString& value);

  // ---- Settings ----
  QString filename;
  QString fillInNull;
  QString missingText;  // fillInNull, wrapped in the qualifier when forceQualifier is set
  QString floatToString;
  QString testCol;
  QString testValue;
  QString splitVar;
  QString sep;
  char16_t separator = u',';
  char16_t otherBlank = u'\t';
  char16_t qualifier = u'"';
  bool firstLineContainsColumnNames = true;
  bool checkNameCollision = true;
  bool writeAllColumns = true;
  bool writeAllRows = true;
  bool useComma = false;
  bool noNans = true;
  bool createDir = false;
  bool advancedNaming = false;
  bool E = false;
  int forceQualifier = 0;  // a CsvQuoting, kept as read
  int bufferSize = 10;
  QStringList columnNames;
  double segmentSize = 1.0;
  int split = 0;     // a CsvSplit, kept as read
  int eol = 0;       // a CsvLineEnd, kept as read
  int encoding = 0;  // a CsvEncoding, kept as read

  // ---- Run state ----
  // The cell rules of every writer, set at the first written row.
  CsvCellRules cellRules;
  CsvFileWriter writer{this};
  // The parallel road of the main writer, while it writes.
  std::unique_ptr<CsvParallelWriter> parallel;
  // How the input's rows come: not yet asked, one by one, or in blocks.
  enum class Input { Undecided, Rows, Blocks };
  Input input = Input::Undecided;
  const RowBlock* block = nullptr;  // the input's block being passed on
  int blockRow = 0;                 // its next row
  bool blockHandedOver = false;     // its rows are the parallel road's to write
  int blockHandedFrom = 0;          // from this row
  uint64_t blockRowNumber = 0;      // the number the parallel road gave that row
  // Rows first .. first + rows - 1 of a block, passed on by themselves.
  class BlockRows : public RowBlock {
   public:
    void set(const RowBlock* from, int first, int rows) {
      from_ = from;
      first_ = first;
      rows_ = rows;
      columns_ = from->columnCount();
      meta_ = from->metaData();
    }
    void rowAt(int r, const unsigned char** cols) const override { from_->rowAt(first_ + r, cols); }

   private:
    const RowBlock* from_ = nullptr;
    int first_ = 0;
  };
  BlockRows passedRows;
  int sizeSplitCounter = 0;
  bool firstRow = true;
  int testColIndex = -1;
  int64_t bufferBytes = 0;  // B
  int floatRoom = 26;       // units a float may take
  QVector<int> columns;
  uint64_t segmentLimit = 0;
  int splitColumn = -1;
  QString currentSplitValue;
  bool hasSplitValue = false;
  bool splitByKey = false;
  bool sortedOnSplit = false;
  QMap<QString, CsvFileWriter*> writersByText;
  QHash<uint32_t, CsvFileWriter*> writersByKey;
  // Split values whose file was already written in this run (sorted split).
  QSet<QString> splitValuesDone;

 private:
  // The set-up at the first row that passes the filter; true on failure.
  bool setUp(const OneRow* row, bool* skip);
  bool passesFilter(const OneRow* row) const { return passesFilter(row, testColIndex, testValue); }
  bool writeSplitRow(const OneRow* row);
  QString expandedFileName() const;
  // The settings allow the parallel road before the first row (it may still decline then).
  bool mayWriteInParallel() const;
  // After the main writer's open: the parallel road takes the file when it can.
  void startParallelRoad();
  // Lets the parallel road finish and leaves the rest to the serial one; true on failure.
  bool endParallelRoad();
  // The next input row: pulled, or the next row of the input's block placed in the output row.
  // Null at the end; *stop when the parallel road failed (reported) or the run stopped.
  const OneRow* nextInputRow(bool* stop);
  // Pulls the input's next block (block, null at the end; *rowsInstead when the input serves
  // rows) and hands it to the parallel road when it writes. True on failure (reported) or when
  // the run stopped.
  bool pullInputBlock(bool* rowsInstead);
  // Row r of the block in the output row, which then borrows its values.
  OneRow* placeBlockRow(int r);
  // The work of a row passed on: the filter, the set-up at the first row written, the write.
  // True on failure (reported).
  bool writeInputRow(const OneRow* row);
};
