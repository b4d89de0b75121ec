/*
 * Turns one or more delimited text files into rows on output pin 0, pulled singly through step or
 * in blocks through nextBlock. The first pull runs open, which takes the column names and count
 * from the first file that is not empty; later files are poured into those same columns. Parsing
 * goes either through chunks (the chunked road) or through text (the serial road), and open
 * settles which, so startText, readRow and the file loops branch on chunked. Both roads rely on
 * the settings, file index and completion held in text. The order is init, open at the first pull,
 * rows, then close, and endText has to end both roads before the input or their buffers are freed.
 */
#include "actions/io/ActionReadCSV.h"

#include <QThread>

#include <algorithm>
#include <cstdlib>

#include "actions/io/FileReaderSetUp.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/ArchiveInputFile.h"
#include "fileaccess/FilePatterns.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// Chunks grow with the columns, up to this many units.
constexpr int64_t kMaxColumnChunk = 100663296;
// 64 bits wide, so that the product with bufferSizeMB in open is computed without int overflow.
constexpr int64_t kMiB = 1048576;
// bufferSize is counted in MiB; the reads count bytes in an int.
constexpr int kBufferSizeLimit = 2048;

}  // namespace

// Built at the first call and shared by all instances. The constructor reads through it and save
// writes through it, so a row added here works in both directions; fileName is the exception and
// is handled by hand on both sides.
const AttributeTable& ActionReadCSV::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  static const AttributeTable table = {
      R::separator("sep", QStringLiteral(","))
          .field<&ActionReadCSV::separatorText>()
          .means("field separator: a text, or a name in any case: COMMA, SEMICOLON (also DOT-COMMA), PIPE, TAB, SPACE, "
                 "HASH (also DASH, which is \"#\" too)"),
      R::flag("firstLineContainsColumnNames", true)
          .field<&ActionReadCSV::firstLineContainsColumnNames>()
          .means("the first line of each file holds the column names (else the columns are C0, C1 ...)"),
      R::flag("dropLastColumnIfEmptyName", true)
          .field<&ActionReadCSV::dropLastColumnIfEmptyName>()
          .means("a header line that ends with the separator has one column less"),
      R::text("textqualifier", QStringLiteral("\""))
          .field<&ActionReadCSV::textQualifierText>()
          .means("the text qualifier: exactly one character, or {none}"),
      R::enumeration("fillInEOL", 0, Read::WholeInt,
                     {{CsvMissingCell::Null, "the null text"}, {CsvMissingCell::Empty, "the empty text"}, {CsvMissingCell::Zero, "the text \"0\""}})
          .field<&ActionReadCSV::fillInEOL>()
          .means("what the missing cells of a short row hold; other values act as 0"),
      R::flag("acceptIncompleteRows", true)
          .field<&ActionReadCSV::acceptIncompleteRows>()
          .means("rows with a wrong number of fields are emitted (cells filled or dropped) instead of dropped"),
      R::flag("dropEmptyLine", true)
          .field<&ActionReadCSV::dropEmptyLine>()
          .means("with acceptIncompleteRows, a row of one empty field is dropped when the file has more columns"),
      R::flag("allowCRInField", false)
          .access<ActionReadCSV, bool>([](const ActionReadCSV& a) { return !a.noCRInField; },
                                       [](ActionReadCSV& a, bool on) { a.noCRInField = !on; })
          .means("line ends inside qualified fields belong to the field"),
      R::flag("trim", true).field<&ActionReadCSV::trim>().means("blanks around fields are removed"),
      R::flag("amazonDamaged", false)
          .field<&ActionReadCSV::amazonDamaged>()
          .means("qualifiers inside fields that nobody doubled are taken as text"),
      R::enumeration("damagedFile", 0, Read::WholeInt,
                     {{CsvNulPolicy::Abort, "a NUL character ends the run with an error"},
                      {CsvNulPolicy::DropLine, "a line with NUL characters is dropped"},
                      {CsvNulPolicy::RemoveNul, "NUL characters are removed"},
                      {CsvNulPolicy::ReplaceNul, "NUL characters become replaceChar"}})
          .field<&ActionReadCSV::damagedFile>()
          .means("what a NUL character in the text does; other values act as 0"),
      R::flag("parsing", true)
          .access<ActionReadCSV, bool>([](const ActionReadCSV& a) { return !a.noParsing; },
                                       [](ActionReadCSV& a, bool on) { a.noParsing = !on; })
          .means("off: every line is one cell"),
      R::text("encoding", QStringLiteral("Auto"))
          .access<ActionReadCSV, QString>([](const ActionReadCSV& a) { return a.encodingName; },
                                          [](ActionReadCSV& a, const QString& name) {
                                            // Translated while reading, so the rest of the code
                                            // sees only the name, and save writes "UTF-8" where
                                            // "1" was read.
                                            a.encodingName = name == QLatin1String("1") ? QStringLiteral("UTF-8") : name;
                                          })
          .means("the files' encoding, any name iconv knows; \"1\" is UTF-8; Auto: a byte-order mark, else the ANSI code "
                 "page"),
      R::flag("iconvDiscardUnconvertible", true)
          .field<&ActionReadCSV::iconvDiscardUnconvertible>()
          .means("bytes that do not decode are dropped with a warning instead of ending the file"),
      R::integer("bufferSize", 1, Read::WholeInt)
          .field<&ActionReadCSV::bufferSizeMB>()
          .means("the least size of a read chunk, in MiB (below 2048)"),
      R::integer("fixedNColumn", 0, Read::WholeInt)
          .field<&ActionReadCSV::fixedNColumn>()
          .means("the number of columns, instead of the header's; 0: the header's"),
      R::flag("fileNameFromPin", false)
          .field<&ActionReadCSV::fileNameFromPin>()
          .means("the file names are column 0 of the rows of input pin 0 (used as written, never run)"),
      R::flag("outputFilenames", false)
          .field<&ActionReadCSV::outputFilenames>()
          .means("a last column \"_FileNames\" holds the path of each row's file"),
      R::flag("abortIfMissing", true)
          .field<&ActionReadCSV::abortIfMissing>()
          .means("a file that cannot be opened ends the run with an error (else a warning)"),
      R::flag("abortIfEmpty", true)
          .field<&ActionReadCSV::abortIfEmpty>()
          .means("an empty first file ends the run with an error"),
      R::integer("timeOut", 0, Read::WholeInt)
          .field<&ActionReadCSV::timeOut>()
          .means("retries, one a second, when a file cannot be opened; negative: without end"),
      R::character("replaceChar", u' ', Read::LeadingChar)
          .field<&ActionReadCSV::replaceChar>()
          .means("what NUL characters become under damagedFile 3 (the first character of the text)"),
      R::text("fileName", QString(QLatin1String("")))
          .readByHand()
          .savedByHand()
          .means("file path or wildcard pattern (the element's text, when not empty, stands for it); saved relative "
                 "to the graph's folder"),
  };
  return table;
}

ActionReadCSV::ActionReadCSV(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters), text(this, globalParameters) {
  readAttributes(attributeTable());
  // Has to follow readAttributes, because it is given fileNameFromPin as read from the element.
  // fileName goes in by address, since its table row is marked as read by hand.
  setUpFileReader(this, &fileName, fileNameFromPin);
}

ActionReadCSV::~ActionReadCSV() {
  // Normally close has run; the threads must not outlive the buffers either way.
  endText();
  // close leaves this null and free accepts null, so destruction after close frees nothing twice.
  std::free(fileNameCell);
  deleteInput();
}

void ActionReadCSV::save(QString& out, const QString& extraAttributes) {
  // The first condition that holds decides, and the conditions run from the highest number down.
  // With abortIfEmpty on the result is 3.85 whatever the separator is; with it off, a
  // separatorText of "TAB" has three characters and gives 3.1.
  double version = 2.08;
  if (abortIfEmpty)
    version = 3.85;
  else if (separatorText.size() > 1)
    version = 3.1;
  else if (csvNulPolicy(damagedFile) == CsvNulPolicy::ReplaceNul)
    version = 2.14;
  saveAI(out, extraAttributes, version);
  saveAttributes(out, attributeTable());
  // The member itself is overwritten with the contracted path, so after a save fileName may differ
  // from what was read; open passes it through expandFile before use.
  if (gp) fileName = gp->contractFile(fileName);
  writeAttributeByHand(out, attributeTable(), "fileName", fileName);
  // Closes the element, so every attribute has to be written before this.
  out += QStringLiteral("/>\n");
}

// Checks the settings that can be judged without a file and returns true on failure. No file is
// touched here: notOpened makes the first step or nextBlock call open.
char ActionReadCSV::init() {
  if (ActionItem::init()) return true;
  warningFlag = false;
  notOpened = true;
  if (textQualifierText == QLatin1String("{none}")) {
    // Zero stands for having no qualifier. An empty text does not mean the same: it falls through
    // to the error below, as does a text of two characters.
    text.qualifier = 0;
  } else if (textQualifierText.size() == 1) {
    text.qualifier = textQualifierText.at(0).unicode();
  } else {
    fail(QStringLiteral("ERROR: The text qualifier (currently:%1) must be one character long.").arg(textQualifierText));
    return true;
  }
  // The largest value let through, 2047, gives 2146435072 bytes, which still fits a 32-bit int;
  // 2048 would give 2147483648, one more than its maximum. Zero and negative values pass and later
  // count as no minimum.
  if (bufferSizeMB >= kBufferSizeLimit) {
    fail(QStringLiteral("ERROR: bufferSize (currently:%1) must be below 2048.").arg(bufferSizeMB));
    return true;
  }
  // From here on computeCompletion reports the progress of text; before, it answers -1.
  initDone = true;
  text.setCompletion(0.0f);
  text.separator = u',';
  return false;
}

char ActionReadCSV::close() {
  ActionItem::close();
  // Comes before the releases below, because the reader threads may still be using the buffers,
  // the file name cell and the input.
  endText();
  text.rowArena.deepReset(0);
  std::free(fileNameCell);
  fileNameCell = nullptr;
  text.freeText();
  deleteInput();
  files.clear();
  text.fileIndex = 0;
  return false;
}

void ActionReadCSV::resetStepFunction() { stepFunction = &ActionReadCSV::step; }

// Unlike endText, this only wakes the chunk reader and does not end its file; that is left to the
// endText call in close or in the next change of file.
void ActionReadCSV::wakeAll() {
  chunks.wake();
  text.endFile();
}

// Ends both roads whatever chunked says, since it also runs after a failed open and again in the
// destructor after close. Both endFile calls therefore have to tolerate a road that was not
// started or has already ended.
void ActionReadCSV::endText() {
  chunks.endFile();
  text.endFile();
}

// Starts parsing the current input on the road in use. Only the chunked road takes header into
// account; on the serial road the caller has to consume the header line itself. The chunked road
// also receives the file name cell and a width that counts its column, so setFileNameCell has to
// run first.
bool ActionReadCSV::startText(bool detectMark, int skipBytes, CsvChunkReader::Header header) {
  if (!chunked) return text.startFile(detectMark, skipBytes);
  const int width = text.nCols + (outputFilenames ? 1 : 0);
  return chunks.startFile(detectMark, skipBytes, header, outputFilenames ? fileNameCell : nullptr, width);
}

// True means that row holds a new row. parseCsvRow signals that with 0, hence the comparison.
bool ActionReadCSV::readRow(OneRow* row) { return chunked ? chunks.nextRow(row) : text.parseCsvRow(row) == 0; }

float ActionReadCSV::computeCompletion() { return initDone ? text.completion() : -1.0f; }

ActionItem* ActionReadCSV::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionReadCSV(elementNode, globalParameters);
}

// Joins folder and the entry at text.fileIndex. An index outside the list, as after the last file
// or after close, gives the folder alone.
QString ActionReadCSV::currentFilePath() const {
  const int i = text.fileIndex;
  return i >= 0 && i < files.size() ? folder + files[i] : folder;
}

// text holds a second pointer to the same input, so it is cleared too and cannot dangle. Calling
// this with no input is allowed.
void ActionReadCSV::deleteInput() {
  if (input != nullptr) input->close();
  delete input;
  input = nullptr;
  text.input = nullptr;
}

// Builds the path cell of the current file and puts it right after the data columns: with 3
// columns these are 0 to 2 and the path is column 3. The previous cell is freed first, so the
// chunked road, which keeps a pointer to it, has to be ended before the call.
void ActionReadCSV::setFileNameCell() {
  std::free(fileNameCell);
  const QString path = currentFilePath();
  fileNameCell = static_cast<unsigned char*>(std::malloc(size_t(memConsumptionInByte(path.size()))));
  if (fileNameCell == nullptr) {
    // Without memory the column shows the null text and reading goes on; fileNameCell stays null,
    // and that is what startText then hands to the chunked road.
    getOutputRowForOutputPin(0)->setCol(text.nCols, nullTextCell);
    return;
  }
  bytesFromQString(fileNameCell, path);
  getOutputRowForOutputPin(0)->setCol(text.nCols, fileNameCell);
}

// Opens the file at text.fileIndex. With later false, as open calls it, files that cannot be
// opened are skipped here by advancing the index; with later true the result is NextFile and
// startNextFile advances it. Finished covers both an error and a stopped run, so callers must give
// up on it.
ActionReadCSV::OpenResult ActionReadCSV::openInput(bool later) {
  for (;;) {
    text.currentFilePath = currentFilePath();
    deleteInput();
    input = new ArchiveInputFile(gp, text.currentFilePath, false);
    int retries = 0;
    // A timeOut of 3 means up to four attempts: the one above and three retries, each after 50
    // slices of 20 ms. Zero gives up after the first attempt, and a negative value repeats until
    // the file opens or the run stops.
    while (!input->isOpen() && (timeOut < 0 || retries < timeOut)) {
      // An endless wait is not logged, as it would add a line every second.
      if (timeOut >= 0)
        MainUI::addLog(MainUI::Warning,
                       QStringLiteral("Warning: cannot read file '%1': Attempting again...").arg(text.currentFilePath));
      input->close();
      // A second, in slices, so that a stop ends the wait at once.
      for (int slice = 0; slice < 50; ++slice) {
        if (runState() != GlobalParameters::Running) return Finished;
        QThread::msleep(20);
      }
      if (runState() != GlobalParameters::Running) return Finished;
      delete input;
      input = new ArchiveInputFile(gp, text.currentFilePath, false);
      ++retries;
    }
    if (input->isOpen()) {
      // Set only once the file is open, so text does not see an input that failed to open.
      text.input = input;
      return Opened;
    }
    const QString end = later ? QStringLiteral("\n") : QString();
    if (abortIfMissing) {
      fail(QStringLiteral("ERROR: cannot open CSV/TXT file '%1'").arg(text.currentFilePath) + end);
      deleteInput();
      return Finished;
    }
    MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: cannot open CSV/TXT file '%1'").arg(text.currentFilePath) + end);
    warningFlag = true;
    deleteInput();
    if (later) return NextFile;
    // The next file takes over the role of the first: if file 0 is missing and abortIfMissing is
    // off, file 1 supplies the columns.
    ++text.fileIndex;
    if (text.fileIndex >= files.size()) return Finished;
  }
}

// Long because the name, the encoding, the header and the column types of a file are settled
// together before its first row.
bool ActionReadCSV::open() {
  // Cleared before anything can fail, so open runs once per init even when it returns false.
  notOpened = false;
  // The separator, evaluated at the first step: only its first character separates.
  const QString sep = expandString(separatorText);
  text.separator = sep.isEmpty() ? u',' : char16_t(sep.at(0).unicode());
  // text works from its own copies of the settings, so a new parsing attribute has to be copied
  // here as well, ahead of normaliseSettings.
  text.replaceChar = replaceChar;
  text.noParsing = noParsing;
  text.trim = trim;
  text.noCRInField = noCRInField;
  text.amazonDamaged = amazonDamaged;
  text.acceptIncompleteRows = acceptIncompleteRows;
  text.dropEmptyLine = dropEmptyLine;
  text.firstLineContainsColumnNames = firstLineContainsColumnNames;
  text.dropLastColumnIfEmptyName = dropLastColumnIfEmptyName;
  text.iconvDiscardUnconvertible = iconvDiscardUnconvertible;
  text.damagedFile = damagedFile;
  text.fillInEOL = fillInEOL;
  text.encodingName = encodingName;
  text.normaliseSettings();

  files.clear();
  if (fileNameFromPin) {
    const OneRow* row = getNextRowFromInPin(0);
    // A pin without a single row is an error, whereas a wildcard that matches nothing merely ends
    // without rows further down.
    if (row == nullptr) {
      fail(QStringLiteral("ERROR: Cannot read the name of the csv file on input pin??"));
      return false;
    }
    // Names from the pin stand on their own; currentFilePath puts folder in front of each entry,
    // so it has to be empty.
    folder = QString();
    // Names from rows are data: the graph-relative rule only, never an expression.
    while (row != nullptr) {
      // The pin is read to its end before any file is opened, so the list is complete when
      // fileCount, the divisor of the completion, is set.
      unsigned short buffer[32];
      files.append(expandDataFile(detach(row->col(0, buffer))));
      row = getNextRowFromInPin(0);
    }
  } else {
    files = listFiles(expandFile(fileName), &folder);
  }
  text.fileIndex = 0;
  text.fileCount = files.size();
  if (files.isEmpty()) return false;

  int count = 0;
  int bom = 0;
  int64_t scanned = 0;
  // Each pass tries one file, and the first that is not empty fixes the columns and returns true.
  // Every return of false means that there will be no rows.
  for (;;) {
    if (openInput(false) != Opened) return false;
    bool empty = false;
    if (noParsing) {
      count = 1;
      char first[20];
      // Without parsing there is no header to scan, so a probe of 20 bytes finds out whether there
      // is any text and how long the byte-order mark is. The decoder is opened only for that and
      // closed again.
      const int n = input->read(first, 20);
      if (n < 0) {
        fail(QStringLiteral("ERROR: cannot read CSV/TXT file '%1'").arg(text.currentFilePath));
        return false;
      }
      empty = n == 0;
      if (!empty) {
        int64_t left = n;
        if (text.openTextDecoder(first, &left, &bom) == nullptr) return false;
        text.closeDecoder();
        // A file holding nothing but a byte-order mark also counts as empty. A full 20 bytes never
        // does, since no mark is that long.
        empty = left == 0 && n < 20;
      }
      scanned = 0;
    } else {
      // Yields the column count, the bytes scanned and the length of the mark. A negative count is
      // an error, distinct from an empty file, which goes on to the check at the end of the loop.
      count = text.readCsvHeader(&scanned, &bom, &empty);
      if (count < 0) return false;
    }
    if (!empty) {
      // A positive fixedNColumn overrides the header in both directions: a header of 3 names with
      // fixedNColumn 5 gives 5 columns, with 2 it gives 2.
      text.nCols = fixedNColumn > 0 ? fixedNColumn : count;
      OneRow* row = getOutputRowForOutputPin(0);
      const int width = text.nCols + (outputFilenames ? 1 : 0);
      row->setNumberOfColumns(width);
      for (int i = 0; i < width; ++i) {
        row->setMetaType(i, MetaInfo(MetaInfo::Unknown, 0));
        row->setCol(i, nullTextCell);
      }
      const int64_t bufferBytes = bufferSizeMB > 0 ? int64_t(bufferSizeMB) * kMiB : 0;
      // The largest of three needs, with the cap applying to the column part alone. With 20
      // columns, bufferSize 1 and 300 bytes scanned, the candidates are 200, 1048576 and 300, so
      // the chunk has 1048576 units; with bufferSize 0 it would have 300, enough for the header
      // just scanned.
      const int64_t capacity =
          std::max({std::min<int64_t>(10 * int64_t(text.nCols), kMaxColumnChunk), bufferBytes, scanned});
      if (!text.allocateText(capacity)) {
        fail(QStringLiteral("ERROR: cannot allocate the text buffer of CSV/TXT file '%1'").arg(text.currentFilePath));
        return false;
      }
      // Decided anew for each file tried in this loop, then fixed once open succeeds:
      // startNextFile keeps the road for all later files.
      chunked = CsvChunkReader::covers(text);
      // Before the text starts: the chunked road puts the cell into every row it parses.
      if (outputFilenames) setFileNameCell();
      // The mark was measured above, so its length is skipped and detection stays off.
      if (!startText(false, bom, firstLineContainsColumnNames ? CsvChunkReader::Header::Names : CsvChunkReader::Header::None))
        return false;
      QVector<QString> names;
      if (firstLineContainsColumnNames) {
        // The scan above only counted the columns; this reads their names. If no header row comes
        // out, the text is ended and the file is treated as empty.
        if (!(chunked ? chunks.headerRow(row) : text.parseHeaderRow(row) == 0)) {
          endText();
          empty = true;
        } else {
          names = row->getRowDeep();
          // Cuts off the file name column, which the row already includes: with 5 data columns and
          // outputFilenames the row is 6 wide and 5 names remain. A header of 3 names then leaves
          // columns 3 and 4 to be called C3 and C4.
          names.resize(text.nCols);
          for (int i = 0; i < text.nCols; ++i)
            if (i >= count || names[i].isNull()) names[i] = QStringLiteral("C%1").arg(i);
        }
      } else {
        for (int i = 0; i < text.nCols; ++i) names.append(QStringLiteral("C%1").arg(i));
      }
      if (!empty) {
        // Appended last, so the name lands on index nCols, the column that setFileNameCell fills.
        if (outputFilenames) names.append(QStringLiteral("_FileNames"));
        for (int i = 0; i < names.size(); ++i) row->setColName(i, names[i]);
        return true;
      }
    }
    // An empty file.
    if (abortIfEmpty) {
      fail(QStringLiteral("Empty file: No column names?\n"));
      return false;
    }
    MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: Empty file '%1'?").arg(text.currentFilePath));
    warningFlag = true;
    deleteInput();
    // The next file then has to supply the columns. If none is left, the run ends without rows and
    // with warnings only.
    ++text.fileIndex;
    if (text.fileIndex >= files.size()) return false;
  }
}

// Passes over files that give no row, such as one with only a header line, until one does. False
// means that the list is used up, the run was stopped or an opening error ended it.
bool ActionReadCSV::nextFile() {
  OneRow* row = getOutputRowForOutputPin(0);
  while (startNextFile()) {
    // The serial road needs this ahead of a row; step has made its own call before the previous
    // file ran out, so it is repeated for the new file.
    if (!chunked) text.releaseOwed();
    if (readRow(row)) return true;
  }
  return false;
}

// The block counterpart of nextFile. It asks chunks directly, so it may be called only on the
// chunked road, which nextBlock has checked.
const RowBlock* ActionReadCSV::nextFileBlock() {
  PinOutMetaData* meta = getOutputRowForOutputPin(0)->currentMetaData();
  while (startNextFile())
    if (const RowBlock* block = chunks.nextBlock(meta)) return block;
  return nullptr;
}

// Ends the current file and moves on to the next one that can be started. On true the text is
// running and the header line has been dealt with, so the caller can ask for data at once.
bool ActionReadCSV::startNextFile() {
  OneRow* row = getOutputRowForOutputPin(0);
  for (;;) {
    // Has to come before the input is switched or deleted and before setFileNameCell frees the old
    // cell, because a running reader still uses them.
    endText();
    ++text.fileIndex;
    if (text.fileIndex >= files.size() || runState() != GlobalParameters::Running) {
      deleteInput();
      return false;
    }
    text.currentFilePath = currentFilePath();
    // Another entry of the same zip file is read through the open archive.
    if (input == nullptr || !input->isOpen() || !input->switchZipEntry(text.currentFilePath)) {
      const OpenResult r = openInput(true);
      if (r == Finished) return false;
      if (r == NextFile) continue;
    }
    if (outputFilenames) setFileNameCell();
    // The share of files already behind: starting the second of four files gives 1 / 4 = 0.25.
    text.setCompletion(float(text.fileIndex) / float(std::max(1, text.fileCount)));
    // The header of a later file is dropped, not compared.
    if (!startText(true, 0, firstLineContainsColumnNames ? CsvChunkReader::Header::Dropped : CsvChunkReader::Header::None))
      continue;
    // The chunked road drops the header through the argument above; the serial road has to parse
    // it here and then step over the line ends, or the names would come out as data.
    if (!chunked && firstLineContainsColumnNames && text.parseHeaderRow(row) == 0) text.skipLineEnds();
    return true;
  }
}

// Returns true at the end of the data and false when a row is ready. It is static because
// stepFunction holds a plain function pointer, so the action arrives as an argument.
bool ActionReadCSV::step(ActionItem* action) {
  ActionReadCSV* self = static_cast<ActionReadCSV*>(action);
  if (self->notOpened && !self->open()) {
    self->endText();
    return true;
  }
  if (!self->chunked) self->text.releaseOwed();
  OneRow* row = self->getOutputRowForOutputPin(0);
  // nextFile is tried only once the current file has no more rows, and it leaves the first row of
  // the new file in the same output row.
  if (self->readRow(row) || self->nextFile()) {
    self->setRowReadyForOutput(0);
    return false;
  }
  self->text.setCompletion(1.0f);
  return true;
}

bool ActionReadCSV::offersBlocks(int pin) const {
  // Whether the chunked road reads the files is settled when they are opened; a first block
  // pull that finds the serial road declines.
  return pin == 0 && CsvChunkReader::enabled() && !noParsing && !amazonDamaged;
}

// Returns null in two cases that the caller must tell apart: with declined set, the rows have to
// be fetched through step; with declined untouched, the data has ended or opening failed.
const RowBlock* ActionReadCSV::nextBlock(int, bool* declined) {
  if (notOpened) {
    if (!open()) {
      endText();
      return nullptr;
    }
  }
  // open has read at most the header and cleared notOpened, so step can carry on with the first
  // data row of the same file and nothing is lost or read twice.
  if (!chunked) {
    *declined = true;
    return nullptr;
  }
  if (const RowBlock* block = chunks.nextBlock(getOutputRowForOutputPin(0)->currentMetaData())) return block;
  if (const RowBlock* block = nextFileBlock()) return block;
  text.setCompletion(1.0f);
  return nullptr;
}
