/*
 * Writes the rows of input pin 0 to delimited text files while passing them on through output pin
 * 0. Rows arrive singly or in blocks; the first row that passes the filter triggers the set-up,
 * which resolves columns, fills the shared formatting rules and opens the output. After that each
 * row goes to the main writer, to a writer chosen by its split value, or to the parallel writer,
 * which uses the main writer's stream. The current block, the position in it and the flag that it
 * was handed over must stay in step, as both the row step and the block pull rely on them.
 */
#include "actions/io/ActionWriteCSV.h"

#include <algorithm>

#include "actions/io/ActionReadCSV.h"
#include "engine/core/RowBlock.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/CodePages.h"
#include "foundation/MainUI.h"
#include "foundation/WideFormat.h"
#include "foundation/XMLAttributes.h"

namespace {

constexpr int64_t kMiB = 1048576;

}  // namespace

// Looks for names used twice among the columns to be written; an empty list stands for all columns
// of the row. The result follows the action's errorFlag, so it is also 1 when an error was flagged
// before the call.
char doCheckNameCollision(const OneRow* row, bool isError, ActionItem* action, const QVector<int>& columns,
                          const QString& fileName) {
  const QString head = (isError ? QStringLiteral("\nERROR") : QStringLiteral("\nWARNING")) +
                       QStringLiteral(": writing to file '") + action->expandFile(fileName) +
                       QStringLiteral("': Column name collision:\nThe name '");
  QHash<QString, int> seen;
  const int n = columns.isEmpty() ? row->sz() : columns.size();
  for (int i = 0; i < n; ++i) {
    const int c = columns.isEmpty() ? i : columns[i];
    const QString name = row->colName(c);
    const auto it = seen.constFind(name);
    if (it == seen.constEnd()) {
      // The first position of a name is kept, and later ones are reported against it, counted from
      // 1. Names A, B, A give "column 1 and 3". The loop goes on after a collision, so a single
      // run reports them all.
      seen.insert(name, c);
      continue;
    }
    const QString line = head + name + QStringLiteral("' is used for column %1 and %2.").arg(it.value() + 1).arg(c + 1);
    if (isError) {
      action->fail(line);
    } else {
      MainUI::addLog(MainUI::Warning, line);
      action->warningFlag = true;
    }
  }
  return action->errorFlag ? 1 : 0;
}

const AttributeTable& ActionWriteCSV::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  // Shared by the constructor and save. The filename is read by the table like the rest but
  // written by hand, because save has to contract it first.
  static const AttributeTable table = {
      R::separator("sep", QStringLiteral(","))
          .field<&ActionWriteCSV::sep>()
          .always()
          .means("field separator, a text or a name as readCSV's; expanded at the first row, its first character is "
                 "used"),
      R::flag("useComma", false, Read::DecimalInt)
          .field<&ActionWriteCSV::useComma>()
          .means("the decimal point of floats becomes a comma"),
      R::flag("firstLineContainsColumnNames", true, Read::DecimalInt)
          .field<&ActionWriteCSV::firstLineContainsColumnNames>()
          .means("a header line with the column names is written"),
      R::flag("checkNameCollision", true, Read::DecimalInt)
          .field<&ActionWriteCSV::checkNameCollision>()
          .means("with a header line, two columns of one name are an error (else a warning)"),
      R::enumeration("eol", 0, Read::DecimalInt,
                     {{CsvLineEnd::LF, "LF"}, {CsvLineEnd::CRLF, "CR LF"}, {CsvLineEnd::CR, "CR"}})
          .field<&ActionWriteCSV::eol>()
          .means("the line end; other values write none"),
      R::enumeration("forceQualifier", 0, Read::DecimalInt,
                     {{CsvQuoting::AsNeeded, "texts quoted when they need it"},
                      {CsvQuoting::Texts, "every text quoted"},
                      {CsvQuoting::Everything, "every value quoted (also above 2)"}})
          .field<&ActionWriteCSV::forceQualifier>()
          .means("which values are written between qualifiers; a negative value acts as 1"),
      R::flag("createDir", false, Read::DecimalInt)
          .field<&ActionWriteCSV::createDir>()
          .means("missing folders of the output path are created"),
      R::flag("writeAllColumns", true, Read::DecimalInt)
          .field<&ActionWriteCSV::writeAllColumns>()
          .means("off: only the columns the c children name are written, in their order"),
      R::flag("noNans", true, Read::DecimalInt)
          .field<&ActionWriteCSV::noNans>()
          .means("floats that are not finite are written as empty fields"),
      R::character("textqualifier", u'"', Read::CharOrNone)
          .field<&ActionWriteCSV::qualifier>()
          .means("the text qualifier (its first character); empty: none"),
      R::text("fillInNull", QStringLiteral(""))
          .field<&ActionWriteCSV::fillInNull>()
          .means("the text written for a missing value"),
      R::enumeration("encoding", 0, Read::DecimalInt,
                     {{CsvEncoding::Utf8WithMark, "UTF-8 with a byte-order mark"},
                      {CsvEncoding::Utf8, "UTF-8"},
                      {CsvEncoding::Ansi, "the ANSI code page"},
                      {CsvEncoding::Utf16WithMark, "UTF-16 little-endian with a byte-order mark"}})
          .field<&ActionWriteCSV::encoding>()
          .means("the files' encoding; above 3 UTF-16 without a mark, below 0 UTF-8 without one"),
      R::text("floatToString", QStringLiteral("%g"))
          .field<&ActionWriteCSV::floatToString>()
          .means("printf format of floats: one floating conversion (%g, %.2f, %e ...) and literal text"),
      R::enumeration("split", 0, Read::DecimalInt,
                     {{CsvSplit::OneFile, "one file"},
                      {CsvSplit::BySize, "a series of files of segmentSize MiB, numbered 000, 001 ..."},
                      {CsvSplit::ByValue, "one file per value of splitVar"},
                      {CsvSplit::Append, "appended to the existing file"}})
          .field<&ActionWriteCSV::split>()
          .means("how the output is divided; other values write nothing"),
      R::real("segmentSize", 1.0, Read::WholeReal)
          .field<&ActionWriteCSV::segmentSize>()
          .means("size limit of each file of split 1, in MiB"),
      R::text("splitVar", QStringLiteral(""))
          .field<&ActionWriteCSV::splitVar>()
          .means("the column whose values split the output (split 2)"),
      R::flag("advancedNaming", false, Read::DecimalInt)
          .field<&ActionWriteCSV::advancedNaming>()
          .means("split 2 names each file by the filename expression, which sees the value as SplitVal"),
      R::flag("writeAllRows", true, Read::DecimalInt)
          .field<&ActionWriteCSV::writeAllRows>()
          .means("off: only rows whose testCol value is testValue are written"),
      R::text("testCol", QStringLiteral(""))
          .field<&ActionWriteCSV::testCol>()
          .means("the column of the row filter"),
      R::text("testValue", QStringLiteral(""))
          .field<&ActionWriteCSV::testValue>()
          .means("the value of the row filter"),
      R::flag("E", false, Read::DecimalInt)
          .field<&ActionWriteCSV::E>()
          .means("the exponent marker of floats is written \"E\""),
      R::integer("bufferSize", 10, Read::DecimalInt)
          .field<&ActionWriteCSV::bufferSize>()
          .means("size of each file's text and byte buffers, in MiB (1 to 1023)"),
      R::text("filename", QStringLiteral(""))
          .field<&ActionWriteCSV::filename>()
          .savedByHand()
          .means("the output file; may be a \">\" expression; saved relative to the graph's folder"),
  };
  return table;
}

ActionWriteCSV::ActionWriteCSV(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  shape = 2;
  displayKind = 2;
  nPinIn = 1;
  nPinOut = 1;
  // The children's names matter only when writeAllColumns is off, but save writes them back either
  // way.
  columnNames = fromXMLSL(element);
}

ActionWriteCSV::~ActionWriteCSV() {
  // Its threads use the main writer's stream.
  parallel.reset();
  qDeleteAll(writersByText);
  qDeleteAll(writersByKey);
}

void ActionWriteCSV::save(QString& out, const QString& extraAttributes) {
  // The first match wins: a separator of several characters stamps 3.1 even if bufferSize was
  // changed too, and a one-character separator with bufferSize 20 gives 3.07.
  double version = 2.08;
  if (sep.size() > 1)
    version = 3.1;
  else if (bufferSize != 10)
    version = 3.07;
  else if (advancedNaming)
    version = 2.5;
  saveAI(out, extraAttributes, version);
  saveAttributes(out, attributeTable());
  if (gp) filename = gp->contractFile(filename);
  writeAttributeByHand(out, attributeTable(), "filename", filename);
  // The element's start tag is still open here: it is closed either around the column names or at
  // once with "/>".
  if (!columnNames.isEmpty()) {
    out += QStringLiteral(">\n  ");
    toXML(columnNames, out);
    out += QStringLiteral("\n</writeCSV>\n");
  } else {
    out += QStringLiteral("/>\n");
  }
}

char ActionWriteCSV::init() {
  if (ActionItem::init()) return true;
  // A run that only wants metadata needs no valid file settings; close and writeInputRow leave
  // early on the same condition, so no file is touched.
  if (gp && gp->metadataOnly) return false;
  if (filename.isEmpty()) return fail(QStringLiteral("No filename?"));
  if (bufferSize < 1 || bufferSize > 1023)
    return fail(QStringLiteral("ERROR: bufferSize (currently:%1) must lie between 1 and 1023.").arg(bufferSize));
  // The pattern comes from the graph: one floating conversion and nothing that reads more.
  if (!checkFloatFormat(floatToString, &floatRoom))
    return fail(QStringLiteral("ERROR: floatToString '%1' must format one floating-point number.").arg(floatToString));
  floatRoom = std::max(floatRoom, 26);
  sizeSplitCounter = 0;
  firstRow = true;
  testColIndex = -1;
  const int64_t forced = CsvParallelWriter::tuning().bufferBytes;
  // A size forced by the tuning wins over the attribute; otherwise bufferSize 10 gives 10485760
  // bytes.
  bufferBytes = forced > 0 ? forced : int64_t(bufferSize) * kMiB;
  parallel.reset();
  // Blocks or rows is settled at the first pull, by nextInputRow or by nextBlock.
  input = Input::Undecided;
  block = nullptr;
  blockRow = 0;
  blockHandedOver = false;
  // segmentSize 1.5 becomes 1572864 bytes. Zero or a negative size gives a limit of 0, and
  // writeInputRow then starts a new file as soon as the current one holds anything.
  segmentLimit = segmentSize > 0 ? uint64_t(segmentSize * double(kMiB)) : 0;
  // setUp appends to this list, so columns left from an earlier run would be written again.
  columns.clear();
  hasSplitValue = false;
  splitValuesDone.clear();
  return false;
}

char ActionWriteCSV::close() {
  ActionItem::close();
  if (gp && gp->metadataOnly) return false;
  bool failed = false;
  // The parallel road must finish before the main writer is closed, because its output goes to
  // that writer's stream.
  if (parallel) failed = endParallelRoad();
  block = nullptr;
  blockHandedOver = false;
  const CsvSplit mode = csvSplit(split);
  if (mode == CsvSplit::OneFile || mode == CsvSplit::BySize || mode == CsvSplit::Append ||
      (mode == CsvSplit::ByValue && sortedOnSplit)) {
    failed = writer.closeAndFreeBuffer() || failed;
  } else if (mode == CsvSplit::ByValue) {
    // The call stands before "|| failed" so that each writer is closed even after an earlier one
    // has failed.
    for (CsvFileWriter* w : writersByText) failed = w->closeAndFreeBuffer() || failed;
    for (CsvFileWriter* w : writersByKey) failed = w->closeAndFreeBuffer() || failed;
    // Deleted only after all of them are closed, and the maps are emptied so that neither the
    // destructor nor another close meets the old pointers.
    qDeleteAll(writersByText);
    qDeleteAll(writersByKey);
    writersByText.clear();
    writersByKey.clear();
    writer.closeAndFreeBuffer();
  }
  columns.clear();
  return failed;
}

void ActionWriteCSV::resetStepFunction() { stepFunction = &ActionWriteCSV::step; }

ActionItem* ActionWriteCSV::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionWriteCSV(elementNode, globalParameters);
}

QString ActionWriteCSV::expandedFileName() const { return expandFile(filename); }

// Compares the cell's text with the wanted value, exactly and with regard to case.
bool ActionWriteCSV::passesFilter(const OneRow* row, int column, const QString& value) {
  unsigned short buffer[32];
  const QString v = row->col(column, buffer);
  // A missing value equals the empty text.
  if (v.isEmpty()) return value.isEmpty();
  return v == value;
}

// Runs on the first row that reaches it and returns true on failure. If that row fails the filter,
// skip is set and firstRow stays true, so a later row does the set-up; by then testColIndex is
// known and writeInputRow filters rows before they get here. The parallel road is started last,
// since it takes over the rules, the columns, the filter column and the open writer.
bool ActionWriteCSV::setUp(const OneRow* row, bool* skip) {
  *skip = false;
  if (!writeAllRows && testColIndex < 0) {
    testColIndex = row->getIndexOfColumn(testCol);
    if (testColIndex < 0)
      return fail(QStringLiteral("\nERROR writing to CSV file '") + expandedFileName() + QStringLiteral("': cannot find column '") +
                  testCol + QStringLiteral("' to test\n"));
    if (!passesFilter(row)) {
      *skip = true;
      return false;
    }
  }
  // Cleared before the steps that can fail, so a failed set-up is not repeated for the next row.
  firstRow = false;
  const QString s = expandString(sep);
  // Only the first character counts: ";|" separates by a semicolon. An expression that yields an
  // empty text falls back to the comma.
  separator = s.isEmpty() ? u',' : char16_t(s.at(0).unicode());
  // Space when the separator is a tab, else a tab, so it never equals the separator.
  otherBlank = separator == u'\t' ? u' ' : u'\t';
  if (!writeAllColumns) {
    bool missing = false;
    for (const QString& name : columnNames) {
      const int i = row->getIndexOfColumn(name);
      if (i < 0) {
        // The loop goes on after a missing column so that all of them are reported at once. The -1
        // appended below is never used, because the set-up then fails.
        fail(QStringLiteral("\nERROR writing to CSV file '") + expandedFileName() + QStringLiteral("': cannot find column '") +
             name + QStringLiteral("' to write\n"));
        missing = true;
      }
      columns.append(i);
    }
    if (missing) return true;
  }
  // A collision is an error only if a header line is written and the check is on; in the other
  // cases it is a warning and the writing goes on.
  if (doCheckNameCollision(row, checkNameCollision && firstLineContainsColumnNames, this, columns, filename)) return true;
  // Prepared once for all missing cells. With forceQualifier 1, a double quote as qualifier and
  // fillInNull NA, the text is "NA" with its quotes; with quoting only as needed, or without a
  // qualifier, it is NA alone.
  missingText = csvQuoting(forceQualifier) != CsvQuoting::AsNeeded && qualifier != 0 ? QString(QChar(qualifier)) + fillInNull + QString(QChar(qualifier))
                                                      : fillInNull;
  cellRules.separator = separator;
  cellRules.otherBlank = otherBlank;
  cellRules.qualifier = qualifier;
  cellRules.quoting = csvQuoting(forceQualifier);
  cellRules.eol = csvLineEnd(eol);
  cellRules.noNans = noNans;
  cellRules.useComma = useComma;
  cellRules.E = E;
  // The rules hold pointers into the storage of floatToString, fillInNull and missingText, not
  // copies. These strings must not change while a writer or the parallel road uses the rules.
  cellRules.floatFormat = reinterpret_cast<const char16_t*>(floatToString.utf16());
  cellRules.floatRoom = floatRoom;
  cellRules.fillInNull = reinterpret_cast<const char16_t*>(fillInNull.utf16());
  cellRules.fillInNullSize = fillInNull.size();
  cellRules.missingText = reinterpret_cast<const char16_t*>(missingText.utf16());
  cellRules.missingTextSize = missingText.size();
  const CsvSplit mode = csvSplit(split);
  if (mode == CsvSplit::OneFile || mode == CsvSplit::BySize || mode == CsvSplit::Append) {
    if (writer.open(QString())) return true;
    if (mode == CsvSplit::OneFile) startParallelRoad();
    return false;
  }
  if (mode == CsvSplit::ByValue) {
    splitColumn = row->getIndexOfColumn(splitVar);
    if (splitColumn < 0)
      return fail(QStringLiteral("\nERROR writing to CSV file '") + expandedFileName() + QStringLiteral("': cannot find column '") +
                  splitVar + QStringLiteral("' for split\n"));
    splitByKey = row->getMetaType(splitColumn).type == MetaInfo::Key;
    const QVector<SortInfos> sorts = row->sortInfos();
    // Only the first sort column counts. If it is the split column, equal values come together and
    // one open file at a time is enough; otherwise each value keeps its own writer open until
    // close.
    sortedOnSplit = !sorts.isEmpty() && sorts[0].column == splitColumn;
    hasSplitValue = false;
    if (!sortedOnSplit) {
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("\nWARNING writing to CSV file: The table to split is not sorted on the split variable: The "
                                    "number of splits (i.e. the number of files) is limited to the maximum number of "
                                    "simultaneous opened file allowed by the OS.\n"));
      warningFlag = true;
    }
  }
  // With a split value outside the known modes no file is opened, and the rows are merely passed
  // on.
  return false;
}

// Sends the row to the file of its split value. A row whose value is missing is written to no
// file, and it also ends the current value, so the next row with a value opens its file anew.
bool ActionWriteCSV::writeSplitRow(const OneRow* row) {
  // The value's text as the file name takes it: a key with at least five digits.
  QString value;
  uint32_t key = 0;
  if (splitByKey) {
    bool ok = false;
    key = row->colAsKey(splitColumn, &ok);
    if (key >= kBlankKey) {
      hasSplitValue = false;
      return false;
    }
    // Pads with zeros to five digits: 42 becomes 00042, while 123456 stays as it is.
    value = QStringLiteral("%1").arg(key, 5, 10, QLatin1Char('0'));
  } else {
    unsigned short buffer[32];
    const QString v = row->col(splitColumn, buffer);
    // Null and empty differ here: an empty text is a value with a file of its own.
    if (v.isNull()) {
      hasSplitValue = false;
      return false;
    }
    // The text may lie in the local buffer, yet it is kept as currentSplitValue or as a key of the
    // map, so it is detached.
    value = detach(v);
  }
  if (sortedOnSplit) {
    if (!hasSplitValue || value != currentSplitValue) {
      // The one writer is reused, so the previous value's file has to be closed before the next is
      // opened.
      if (writer.close()) return true;
      currentSplitValue = value;
      hasSplitValue = true;
      // A value that comes back later in the run continues its own file.
      const bool again = splitValuesDone.contains(value);
      splitValuesDone.insert(value);
      if (writer.open(value, again)) return true;
    }
    return writer.writeRow(row);
  }
  CsvFileWriter* w = nullptr;
  if (splitByKey) {
    w = writersByKey.value(key, nullptr);
    if (w == nullptr) {
      w = new CsvFileWriter(this);
      // Stored before it is opened, so if the opening fails the map still owns the writer and
      // close or the destructor disposes of it.
      writersByKey.insert(key, w);
      if (w->open(value)) return true;
    }
  } else {
    w = writersByText.value(value, nullptr);
    if (w == nullptr) {
      w = new CsvFileWriter(this);
      writersByText.insert(value, w);
      if (w->open(value)) return true;
    }
  }
  return w->writeRow(row);
}

// Tests what the settings alone can tell, before a row is seen; it also decides whether the input
// is pulled as blocks. What depends on the opened file is tested in startParallelRoad, so a true
// here doesn't promise that the road is used.
bool ActionWriteCSV::mayWriteInParallel() const {
  if (gp && gp->metadataOnly) return false;
  if (csvSplit(split) != CsvSplit::OneFile || csvLineEnd(eol) == CsvLineEnd::None) return false;
  return !CsvParallelWriter::tuning().serialOnly;
}

// Each return before the end leaves parallel empty, and writeInputRow then writes through the main
// writer row by row. Falling back is therefore not an error.
void ActionWriteCSV::startParallelRoad() {
  if (!mayWriteInParallel() || !writer.isOpen() || YrimFileInfo::isNetDrive(writer.fileName())) return;
  // A surrogate as separator or qualifier could pair with a neighbouring value's unit, and a
  // value the empty buffer cannot hold fails at every row: both stay serial.
  const auto surrogate = [](char16_t c) { return c >= 0xD800 && c < 0xE000; };
  if (surrogate(cellRules.separator) || surrogate(cellRules.qualifier)) return;
  const int64_t capacity = writer.textCapacity();
  if (cellRules.floatRoom + 2 > capacity || cellRules.fillInNullSize > capacity || cellRules.missingTextSize > capacity)
    return;
  CsvParallelWriter::Settings s;
  // The settings point at the action's own cellRules and testValue, so the parallel writer must be
  // gone before they are; the destructor drops it first.
  s.rules = &cellRules;
  s.encoding = csvEncoding(encoding);
  if (s.encoding == CsvEncoding::Ansi) {
    s.codePage = currentACPName().toLatin1();
    // In a code page with shift states, the bytes of a text depend on what came before it, so
    // pieces converted apart could not simply be joined.
    if (!codePageIsStateless(s.codePage.constData())) return;
    // A code page iconv does not know fails the serial way, at the first flush.
    iconv_t cd = iconv_open(s.codePage.constData(), "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;
    iconv_close(cd);
  }
  s.fields.assign(columns.begin(), columns.end());
  s.testColumn = testColIndex;
  s.testValue = &testValue;
  s.textCapacity = capacity;
  // The capacity counts text units, the flush size bytes: in UTF-16 a unit takes two bytes, so
  // 1000 units make 2000 bytes.
  s.flushBytes = capacity * (isUtf16(s.encoding) ? 2 : 1);
  s.gp = gp;
  parallel.reset(new CsvParallelWriter(&writer, std::move(s)));
  if (!parallel->start()) parallel.reset();
}

// Finishes the handed-over rows before the writer object is destroyed, which lets the main writer
// carry on after them when the action falls back to the serial road. Clearing blockHandedOver
// makes writeInputRow handle the following rows itself.
bool ActionWriteCSV::endParallelRoad() {
  const bool failed = parallel->finish();
  parallel.reset();
  blockHandedOver = false;
  return failed;
}

// Fetches the next block and, once the parallel road runs, hands it over whole. True means a
// failure. False with a null block means that the input has ended or, if rowsInstead is set, that
// it serves rows.
bool ActionWriteCSV::pullInputBlock(bool* rowsInstead) {
  *rowsInstead = false;
  // The rows of the last block must be formatted before the next pull invalidates them.
  if (parallel && parallel->readyForNextBlock()) {
    endParallelRoad();
    return true;
  }
  block = getNextBlockFromInPin(0, rowsInstead);
  blockRow = 0;
  blockHandedOver = false;
  if (block == nullptr || !parallel) return false;
  // A block whose column count the parallel road won't take ends that road; its rows are then
  // written one by one.
  if (!parallel->takes(block->columnCount())) return endParallelRoad();
  // Read before addBlock raises the count, so it is the running number of the first row handed
  // over from this block.
  blockRowNumber = parallel->rowsHandedOver();
  blockHandedFrom = 0;
  if (parallel->addBlock(block, 0)) {
    endParallelRoad();
    return true;
  }
  blockHandedOver = true;
  return false;
}

// Makes the output row a view of row r: its pointers go to the block's cells and nothing is
// copied. The column count is set first because rowAt fills the row's pointer array.
OneRow* ActionWriteCSV::placeBlockRow(int r) {
  OneRow* out = getOutputRowForOutputPin(0);
  out->setNumberOfColumns(block->columnCount());
  out->setCurrentMetaData(block->metaData());
  block->rowAt(r, const_cast<const unsigned char**>(out->getAllColForWrite()));
  return out;
}

const OneRow* ActionWriteCSV::nextInputRow(bool* stop) {
  *stop = false;
  if (input == Input::Undecided) input = mayWriteInParallel() ? Input::Blocks : Input::Rows;
  if (input == Input::Blocks && (block == nullptr || blockRow >= block->rowCount())) {
    bool rowsInstead = false;
    if (pullInputBlock(&rowsInstead)) {
      *stop = true;
      return nullptr;
    }
    // The switch to rows lasts for the rest of the run, as input is set to Undecided again only by
    // init.
    if (rowsInstead) input = Input::Rows;
    else if (block == nullptr) return nullptr;
  }
  if (input == Input::Rows) return getNextRowFromInPin(0);
  // After this, blockRow is one past the current row; writeInputRow counts on that when it uses
  // blockRow - 1.
  return placeBlockRow(blockRow++);
}

// Writes or skips one row that was already placed or pulled; true means that the action must stop.
// With block input, blockRow must already have moved past this row.
bool ActionWriteCSV::writeInputRow(const OneRow* row) {
  if (gp && gp->metadataOnly) return false;
  if (blockHandedOver) {
    // The parallel road writes this row; a failure it met is seen here, by the row it met it in.
    if (parallel->failedBy(blockRowNumber + uint64_t(blockRow - 1 - blockHandedFrom))) {
      endParallelRoad();
      return true;
    }
    return false;
  }
  // Before the set-up has found the column, testColIndex is -1 and the first test is left to
  // setUp. Rows handed over don't come this far: the parallel road got the filter column and value
  // in its settings.
  if (testColIndex >= 0 && !passesFilter(row)) return false;
  // A row without columns writes nothing and must not trigger the set-up, which would look for
  // columns in it.
  if (row->sz() == 0) return false;
  if (firstRow) {
    bool skip = false;
    if (setUp(row, &skip)) return true;
    if (skip) return false;
  }
  switch (csvSplit(split)) {
    case CsvSplit::OneFile:
      if (parallel) {
        if (input == Input::Blocks) {
          // The row that set the file up: the rest of its block goes to the parallel road.
          blockRowNumber = parallel->rowsHandedOver();
          blockHandedFrom = blockRow - 1;
          if (parallel->addBlock(block, blockRow - 1)) {
            endParallelRoad();
            return true;
          }
          blockHandedOver = true;
          return false;
        }
        // The parallel road is finished first, so its rows stand in the file before this one,
        // which the main writer adds.
        if (!parallel->takes(row->sz())) {
          if (endParallelRoad()) return true;
          return writer.writeRow(row);
        }
        if (parallel->addRow(row)) {
          endParallelRoad();
          return true;
        }
        return false;
      }
      return writer.writeRow(row);
    case CsvSplit::Append:
      return writer.writeRow(row);
    case CsvSplit::BySize:
      // Tested before the row is written, so a file can pass the limit by its last row. Text still
      // in the buffer counts one per unit. With a limit of 1048576, 1048000 bytes written and 600
      // units pending make 1048600, and this row starts the next file.
      if (writer.bytesWritten() + uint64_t(writer.pendingUnits()) > segmentLimit) {
        if (writer.close()) return true;
        if (writer.open(QString())) return true;
      }
      return writer.writeRow(row);
    case CsvSplit::ByValue:
      return writeSplitRow(row);
    case CsvSplit::Other:
      break;
  }
  return false;
}

// Passes on each row it gets, including those the filter keeps out of the file, since the output
// is made ready before writeInputRow decides. The end of the input closes the files at once.
bool ActionWriteCSV::step(ActionItem* action) {
  ActionWriteCSV* self = static_cast<ActionWriteCSV*>(action);
  bool stop = false;
  const OneRow* row = self->nextInputRow(&stop);
  if (stop) return true;
  if (row == nullptr) {
    self->firstRow = false;
    self->close();
    return true;
  }
  OneRow* out = self->getOutputRowForOutputPin(0);
  // A row that came from a block already is the output row, so only a row pulled singly is copied.
  if (row != out) out->copyFrom(row);
  self->setRowReadyForOutput(0);
  return self->writeInputRow(row);
}

// The same test chooses block input in nextInputRow, so blocks are offered only where this action
// would ask for them itself.
bool ActionWriteCSV::offersBlocks(int pin) const { return pin == 0 && mayWriteInParallel(); }

// A null result with declined unset means the end of the input or a failure; with declined set,
// the caller has to go on by the step.
const RowBlock* ActionWriteCSV::nextBlock(int, bool* declined) {
  input = Input::Blocks;
  if (block == nullptr || blockRow >= block->rowCount()) {
    bool rowsInstead = false;
    if (pullInputBlock(&rowsInstead)) return nullptr;
    if (rowsInstead) {
      // The input serves rows: so does this action, from its step.
      input = Input::Rows;
      *declined = true;
      return nullptr;
    }
    if (block == nullptr) {
      firstRow = false;
      close();
      return nullptr;
    }
    if (blockHandedOver) {
      // Marks the block as used up, so the next call pulls a new one. A failure in writing it
      // shows at that pull, before the block is let go.
      blockRow = block->rowCount();
      return block;
    }
  }
  // Before the set-up and on the serial road the rows are written one by one, as the step
  // does. A row that may fail (the set-up, a write) goes on only once it is done, and the
  // rows before it go first: a failure then ends the pin after exactly the rows the step
  // would have passed on.
  const int first = blockRow;
  // Example on the serial road with a known filter column: rows 0 to 2 fail the filter and row 3
  // passes. The first call stops before row 3 and returns rows 0 to 2; the second writes row 3 and
  // returns it alone.
  while (blockRow < block->rowCount()) {
    const OneRow* row = placeBlockRow(blockRow);
    const bool mayFail = !(testColIndex >= 0 && !passesFilter(row)) && row->sz() > 0;
    if (mayFail && blockRow > first) break;
    // Moved on before the write, because writeInputRow takes blockRow - 1 as the current row.
    ++blockRow;
    if (writeInputRow(row)) return nullptr;
    if (blockHandedOver) {
      // The set-up started the parallel road, which took this row and the rest.
      blockRow = block->rowCount();
      break;
    }
    if (mayFail) break;
  }
  // A view of part of the input block, kept in a member that the next call may set anew, so the
  // consumer must be done with it by then.
  passedRows.set(block, first, blockRow - first);
  return &passedRows;
}
