#pragma once
// readCSV: reads one or more delimited text files (plain, or inside zip, rar, gzip and ".Z"
// files) in any encoding iconv knows and emits their rows on its one output pin, every column
// a text. The names come from a pattern (in name order) or, with fileNameFromPin, from column
// 0 of the rows of input pin 0 (data: never evaluated as expressions). The columns are named
// by the first file's header line (or C0, C1 ...); a later file's header is dropped unread.
//
// Ownership. The cells of the output row point into the text buffer of the reader (in place),
// into its row arena or at the shared constant cells; the "_FileNames" cell is the action's
// own, shared by every row of a file. All of them stay valid until the consumer pulls the
// next row (the half a row lives in is refilled only after that), or until close.
//
// Threads. The step runs on whichever thread pulls; the reader's decode thread fills the
// other half of its buffer meanwhile. computeCompletion may run on the status thread.

#include <QString>
#include <QStringList>

#include "actions/io/CsvChunkReader.h"
#include "actions/io/CsvTextReader.h"
#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "foundation/XMLAttributes.h"

class ArchiveInputFile;

class ActionReadCSV : public ActionItem {
 public:
  // Reads the attributes of attributeTable() (names in any case); the element's first text,
  // when not empty, stands for "fileName".
  ActionReadCSV(XMLNode element, GlobalParameters* gp);
  ~ActionReadCSV() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::ReadCSV); }
  void save(QString& out, const QString& extraAttributes) override;
  // True on a configuration error (the qualifier, bufferSize), logged with run state Error.
  char init() override;
  // Stops the decode thread and frees the buffers, the input and the file list; never an error.
  char close() override;
  void resetStepFunction() override;
  // Stops the decode thread.
  void wakeAll() override;
  // -1 before init, then the share of the files read.
  float computeCompletion() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // One row per call; true once the files are read or when opening failed.
  static bool step(ActionItem* action);
  // The block pull: the rows of the chunked road as blocks, a block per parsed chunk.
  bool offersBlocks(int pin) const override;
  const RowBlock* nextBlock(int pin, bool* declined) override;

  // folder + the current file's name.
  QString currentFilePath() const;

  // ---- Settings ----
  QString fileName;
  QString textQualifierText;
  QString separatorText;
  char16_t replaceChar = u' ';
  bool noParsing = false;
  bool fileNameFromPin = false;
  bool firstLineContainsColumnNames = true;
  bool acceptIncompleteRows = true;
  bool dropEmptyLine = true;
  bool dropLastColumnIfEmptyName = true;
  bool outputFilenames = false;
  bool noCRInField = true;
  bool abortIfMissing = true;
  bool abortIfEmpty = true;
  bool trim = true;
  bool amazonDamaged = false;
  bool iconvDiscardUnconvertible = true;
  int fixedNColumn = 0;
  int fillInEOL = 0;
  int damagedFile = 0;
  int timeOut = 0;
  QString encodingName;
  int bufferSizeMB = 1;

  // ---- Run state ----
  CsvTextReader text;
  // The chunked road, when the settings allow it (CsvChunkReader::covers); else the rows come
  // from text's own parser.
  CsvChunkReader chunks{&text};
  bool chunked = false;
  ArchiveInputFile* input = nullptr;  // owned
  unsigned char* fileNameCell = nullptr;  // malloc'ed, owned
  QStringList files;
  QString folder;
  bool notOpened = true;
  bool initDone = false;

 private:
  enum OpenResult { Opened, NextFile, Finished };
  // Opens the whole action: separator, file list, first usable file, buffers, names.
  bool open();
  // A new input for the current file with the retries of timeOut; later: the messages of a
  // later file. NextFile: skipped (warning), Finished: fatal or stopped.
  OpenResult openInput(bool later);
  // Moves to the next file that opens and yields a first data row; false when none is left.
  bool nextFile();
  // The same for the block pull: the first block of the next file that has one.
  const RowBlock* nextFileBlock();
  // Opens the file after the current one and drops its header; false when none is left.
  bool startNextFile();
  // Starts the current file's text on the road of this opening.
  bool startText(bool detectMark, int skipBytes, CsvChunkReader::Header header);
  // The next data row of the current file.
  bool readRow(OneRow* row);
  // Stops the decoding of the current file (both roads) and closes the decoder.
  void endText();
  void setFileNameCell();
  void deleteInput();
};
