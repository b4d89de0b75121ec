/*
 * Feeds the rows of one or more Tub files to output pin 0, one row per pull. The first pull builds
 * the list of names, opens the first file and records its columns; later pulls drain the current
 * reader, and when it runs dry the action moves on to the next file and checks its first row
 * against the recorded columns. Emitted rows carry pointers into the reader's memory, so a reader
 * is replaced only once the consumer has asked for another row. The reader, the file list and the
 * index are changed under a mutex because the completion query may come from another thread.
 */
#include "actions/io/ActionReadTub.h"

#include <QMutexLocker>

#include <algorithm>

#include "actions/io/FileReaderSetUp.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "engine/tub/CItemHDReader.h"
#include "fileaccess/FilePatterns.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// The type's numeric value is itself a character code, so the messages can show it as a letter.
QString typeLetter(const MetaInfo& m) { return QString(QChar(char16_t(m.type))); }

}  // namespace

const AttributeTable& ActionReadTub::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  // Built once, at the first call. The constructor reads by this table and save writes by it, so a
  // setting added here is covered by both; only fileName, marked as handled by hand, needs its own
  // code in each.
  static const AttributeTable table = {
      R::flag("fileNameFromPin", false)
          .field<&ActionReadTub::fileNameFromPin>()
          .means("the file names are column 0 of the rows of input pin 0 (used as written, never run)"),
      R::flag("accurateProgressBar", true)
          .field<&ActionReadTub::accurateProgressBar>()
          .means("with fileNameFromPin, every name is read at the first step (off: one at a time)"),
      R::flag("readIncompleteFile", false)
          .field<&ActionReadTub::readIncompleteFile>()
          .means("a truncated file is read as far as it goes, with a warning"),
      R::flag("skipCorruptedBlocks", false)
          .field<&ActionReadTub::skipCorruptedBlocks>()
          .means("a block that fails its check is skipped, with a warning"),
      R::flag("abortIfMissing", true)
          .field<&ActionReadTub::abortIfMissing>()
          .means("a missing file is an error (off: a warning, and the file is passed over)"),
      R::integer("nBlockForward", 1, Read::WholeInt)
          .field<&ActionReadTub::nBlockForward>()
          .means("read-ahead buffers when the whole output is needed"),
      R::flag("allowMoreColumns", false)
          .field<&ActionReadTub::allowMoreColumns>()
          .means("later files are matched to the first one's columns by name"),
      R::integer("timeOut", 0, Read::WholeInt)
          .field<&ActionReadTub::timeOut>()
          .means("further attempts, one a second, to find a missing file; negative: without end"),
      R::text("nRows", QStringLiteral("0"))
          .field<&ActionReadTub::nRows>()
          .means("the most rows emitted over all files (may be a \">\" expression); 0 or negative: no limit"),
      R::integer("idpin", -1, Read::WholeInt)
          .field<&ActionReadTub::idPin>()
          .whenAbove(-1)
          .means("kept and saved (a non-negative value stamps version 4.2); no effect on reading"),
      R::text("fileName", QStringLiteral(""))
          .readByHand()
          .savedByHand()
          .means("the Tub file or a wildcard pattern (the element's text, when not empty, stands for it); saved "
                 "relative to the graph's folder"),
  };
  return table;
}

ActionReadTub::ActionReadTub(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  // Must follow readAttributes, because fileNameFromPin is passed with the value just read.
  setUpFileReader(this, &fileName, fileNameFromPin);
}

ActionReadTub::~ActionReadTub() { replaceReader(false); }

void ActionReadTub::save(QString& out, const QString& extraAttributes) {
  // The member itself is changed: after a save, fileName holds the contracted form. Without global
  // parameters it is written as it stands.
  if (gp) fileName = gp->contractFile(fileName);
  double version = 2.08;
  // The first match wins: idPin 0 with nRows "10" stamps 4.2, nRows "10" alone 2.46. The test on
  // nRows compares texts, so even "00" counts as changed.
  if (idPin >= 0)
    version = 4.2;
  else if (nRows != QLatin1String("0"))
    version = 2.46;
  saveAI(out, extraAttributes, version);
  saveAttributes(out, attributeTable());
  writeAttributeByHand(out, attributeTable(), "fileName", fileName);
  out += QStringLiteral("/>\n");
}

char ActionReadTub::init() {
  remapCount = -1;
  remapFrom.clear();
  remapTo.clear();
  fileList.clear();
  fileIndex = 0;
  firstStep = true;
  // In this mode fileList stays empty for the whole run and endOfFile pulls each further name from
  // the pin.
  namesOneByOne = fileNameFromPin && !accurateProgressBar;
  if (ActionItem::init()) return true;
  // Made last, so a failed base init leaves no new reader behind. The true passed on success of
  // nothing else: init returns true for failure and false for success.
  replaceReader(true);
  return false;
}

char ActionReadTub::close() {
  // checkColumns takes an empty name list as the sign that no file has fixed the columns yet, so
  // the names of one run must not survive into the next.
  refColumnNames.clear();
  refColumnTypes.clear();
  remapFrom.clear();
  remapTo.clear();
  {
    QMutexLocker lock(&readerMutex);
    fileList.clear();
    fileIndex = 0;
  }
  ActionItem::close();
  replaceReader(false);
  return false;
}

void ActionReadTub::resetStepFunction() { stepFunction = &ActionReadTub::runReadTub; }

float ActionReadTub::computeCompletion() {
  QMutexLocker lock(&readerMutex);
  if (reader == nullptr) return 1.0f;
  // Negative completions are raised to 0 so that the share never falls below that of the files
  // already finished.
  const float current = std::max(0.0f, reader->completion());
  if (namesOneByOne) return current;
  // Before the first step has made the list there is nothing done yet.
  if (fileList.isEmpty()) return 0.0f;
  // Finished files count as whole ones: with 4 files, fileIndex 1 and the current file half read,
  // the result is (1 + 0.5) / 4 = 0.375.
  return (float(fileIndex) + current) / float(fileList.size());
}

QString ActionReadTub::getHDFile(int, bool) { return fileNameFromPin ? QString() : expandFile(fileName); }

ActionItem* ActionReadTub::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionReadTub(elementNode, globalParameters);
}

QString ActionReadTub::currentFileName() const {
  // An index outside the list yields the prefix alone, which firstStepRun then tries to open like
  // any other name when the list is empty.
  return fileIndex >= 0 && fileIndex < fileList.size() ? dirPrefix + fileList[fileIndex] : dirPrefix;
}

// Reading ahead pays only when the whole output will be consumed; otherwise a single buffer is
// asked for.
int ActionReadTub::bufferCount() const { return mustComputeFull() ? nBlockForward : 1; }

bool ActionReadTub::initReader(const QString& name) {
  return reader->init(gp, name, -1, bufferCount(), readIncompleteFile, skipCorruptedBlocks) != 0;
}

// The pointer is swapped under the mutex, but the old reader is closed and deleted after the lock
// is released. computeCompletion holds the same mutex while it uses the reader, so it can't meet
// one being destroyed, and it doesn't wait for the closing either. Rows borrowed from the old
// reader are invalid afterwards.
void ActionReadTub::replaceReader(bool makeNew) {
  CItemHDReader* old = nullptr;
  {
    QMutexLocker lock(&readerMutex);
    old = reader;
    reader = makeNew ? new CItemHDReader(getMetaDataForOutputPin(0), true) : nullptr;
  }
  if (old != nullptr) {
    old->closeHD();
    delete old;
  }
}

// Tries once, then up to timeOut more times. With timeOut 2, left goes 2, 1, 0, with a warning and
// a one-second wait after each of the first two failures; the third failure takes it to -1 and
// ends the search. With timeOut 0 the first failure is final. A negative timeOut skips the
// countdown and its messages, and the loop ends only when the file appears or the run stops.
int ActionReadTub::openWithRetry(const QString& name) {
  if (!initReader(name)) return 0;
  int left = timeOut;
  for (;;) {
    if (left >= 0) {
      --left;
      if (left < 0) {
        if (abortIfMissing) {
          fail(QStringLiteral("Error: The HD cache file '%1' does not exists").arg(name));
          return 1;
        }
        MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: The HD cache file '%1' does not exists").arg(name));
        warningFlag = true;
        return 2;
      }
      MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: cannot read file '%1': Attempting again...").arg(name));
    }
    // Each attempt starts from a fresh reader instead of reusing the one whose init failed.
    replaceReader(true);
    // A stopped run returns 1 without a message: the action ends, but a missing file is not
    // reported as an error.
    if (runState() != GlobalParameters::Running) return 1;
    if (!sleepWhileRunning(gp, 1000)) return 1;
    if (!initReader(name)) return 0;
  }
}

QString ActionReadTub::expandedName(const OneRow* row) const {
  unsigned short buffer[32];
  // A name from a row is data: the graph-relative rule only, never an expression.
  return expandDataFile(detach(row->col(0, buffer)));
}

// Keeps the names and types that later files are compared with, after the reader that supplied
// this row is gone. The lists are cut to the row's own column count, and the two remap arrays get
// one slot per reference column, the most that checkColumns can fill.
void ActionReadTub::recordReference(const OneRow* row) {
  refColumnNames = row->getColNamesDeep();
  refColumnTypes = row->getMetaDataDeep();
  refColumnNames.resize(row->sz());
  refColumnTypes.resize(row->sz());
  if (allowMoreColumns) {
    remapFrom.resize(row->sz());
    remapTo.resize(row->sz());
  }
}

void ActionReadTub::emitRow(OneRow* row) {
  OneRow* out = getOutputRowForOutputPin(0);
  if (remapCount < 0) {
    out->copyFrom(row);
  } else {
    unsigned char** values = out->getAllColForWrite();
    const unsigned char* const* source = row->getAllColForRead();
    // Only pointers are written, not cell contents. Columns the file lacks are not touched here,
    // so they keep the constant cells that checkColumns put in place.
    for (int k = remapCount - 1; k >= 0; --k) values[remapTo[k]] = const_cast<unsigned char*>(source[remapFrom[k]]);
  }
  setRowReadyForOutput(0);
  // A warning the reader reported (blocks skipped, a short file read as far as it goes) is
  // flagged once. A graver status stays for the end of the file: the read-ahead thread may
  // have met it while earlier rows are still handed out, and it must fail the run then.
  const int status = reader->readStatus.load();
  if (status == 1 || status == 2) {
    warningFlag = true;
    reader->readStatus.store(0);
  }
  // With nRows 2 the counter reaches 0 after two rows and the next step ends the run. With nRows 0
  // the first row is emitted before any test and takes the counter to -1; from there it only
  // falls, so the test for exactly 0 doesn't stop the run.
  --rowsLeft;
}

bool ActionReadTub::checkColumns(OneRow* row, const QString& path) {
  // No earlier file yielded a row, so this one sets the reference, and its rows are borrowed whole
  // like those of a first file.
  if (refColumnNames.isEmpty()) {
    recordReference(row);
    return false;
  }
  const int n = refColumnNames.size();
  const QString head = QStringLiteral("An error occurred while initializing the 'ReadTub' Action \n");
  if (!allowMoreColumns) {
    if (row->sz() != n) {
      fail(QStringLiteral("Error: The HD cache file '%3' does not have the right number of columns (%1!=%2)")
               .arg(row->sz())
               .arg(n)
               .arg(path));
      return true;
    }
    for (int i = n - 1; i >= 0; --i) {
      const QString name = row->colName(i);
      if (name != refColumnNames[i]) {
        fail(head + QStringLiteral("The name of the column %1 do not match in first file and file '").arg(i) + path +
             QStringLiteral("' ('") + refColumnNames[i] + QStringLiteral("'!='") + name + QStringLiteral("'"));
        return true;
      }
      const MetaInfo type = row->getMetaType(i);
      if (type.type != refColumnTypes[i].type) {
        fail(head + QStringLiteral("The Meta-type of the column '") + refColumnNames[i] +
             QStringLiteral("' do not match in first file and file '") + path +
             QStringLiteral("' (type: %1!=%2)").arg(typeLetter(type), typeLetter(refColumnTypes[i])));
        return true;
      }
    }
    return false;
  }
  // By name. Every column is looked up before the output row is touched: sizing it may
  // size the metadata it shares with the reader's row.
  remapCount = 0;
  QVector<int> missing;
  for (int i = n - 1; i >= 0; --i) {
    const int j = row->getIndexOfColumn(refColumnNames[i]);
    if (j < 0) {
      missing.append(i);
      continue;
    }
    const MetaInfo type = row->getMetaType(j);
    if (type.type != refColumnTypes[i].type) {
      fail(head + QStringLiteral("The Meta-type of the column '") + refColumnNames[i] +
           QStringLiteral("' do not match in first file and file '") + path +
           QStringLiteral("' (type: %1!=%2)").arg(typeLetter(type), typeLetter(refColumnTypes[i])));
      return true;
    }
    remapFrom[remapCount] = j;
    remapTo[remapCount] = i;
    ++remapCount;
  }
  // The output row takes its own array, without copying the pointers it borrowed from the
  // reader just destroyed; the columns this file lacks point at the shared missing cells.
  OneRow* out = getOutputRowForOutputPin(0);
  out->setNumberOfColumns(n);
  unsigned char** values = out->getAllColForWrite();
  for (int i : missing) {
    const MetaInfo::MetaTypeColumn refType = refColumnTypes[i].type;
    // Keys and floats have their own missing cell; every other type gets the null text.
    values[i] = refType == MetaInfo::Key ? missingKeyCell : refType == MetaInfo::Float ? missingFloatCell : nullTextCell;
  }
  // The row must announce the first file's names and types, whatever the order of columns in the
  // current file.
  out->setColName(refColumnNames);
  out->setMetaData(refColumnTypes);
  return false;
}

// Loops until a file yields a row or the action has to end. Missing files that may be passed over
// and files without rows only cause another turn, so a single pull can go through several files.
bool ActionReadTub::endOfFile(bool lookAtStatus) {
  for (;;) {
    if (lookAtStatus && reader != nullptr && judgeReadStatus(reader->readStatus.load())) return true;
    lookAtStatus = true;
    if (runState() != GlobalParameters::Running) return true;
    QString name;
    if (namesOneByOne) {
      const OneRow* next = getNextRowFromInPin(0);
      // The name is taken out before anything else is pulled from the pin, since the input row is
      // only borrowed.
      if (next != nullptr) name = expandedName(next);
      replaceReader(false);
      if (next == nullptr) return true;
    } else {
      {
        QMutexLocker lock(&readerMutex);
        ++fileIndex;
      }
      // Dropping the reader before the end test leaves none after the last file, so the completion
      // query then answers 1.
      replaceReader(false);
      if (fileIndex >= fileList.size()) return true;
      name = currentFileName();
    }
    replaceReader(true);
    const int opened = openWithRetry(name);
    if (opened == 1) return true;
    if (opened == 2) continue;
    OneRow* row = reader->readFromHD();
    if (row == nullptr) {
      // A status above 2 is a failure that ends the action; otherwise the file merely had no rows
      // and is passed over with a warning.
      if (reader->readStatus.load() > 2) return failLogged();
      MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: cannot open HD cache file '%1' for read\n").arg(name));
      warningFlag = true;
      continue;
    }
    // Rows of several files one after the other need not be in order, even when each file is
    // sorted, so the sort information is cleared. Names from the pin count as several files,
    // because their number may not be known yet.
    if (fileList.size() > 1 || fileNameFromPin) row->setSortInfos(QVector<SortInfos>());
    // Must come before emitRow, which relies on the map and the output row prepared here.
    if (checkColumns(row, name)) return true;
    emitRow(row);
    return false;
  }
}

bool ActionReadTub::firstStepRun() {
  firstStep = false;
  bool ok = false;
  rowsLeft = expandString(nRows).trimmed().toLongLong(&ok);
  // A text that is not a whole number, such as "1e3", means no limit.
  if (!ok) rowsLeft = 0;
  QString name;
  if (!fileNameFromPin) {
    const QStringList names = listFiles(expandFile(fileName), &dirPrefix);
    QMutexLocker lock(&readerMutex);
    fileList = names;
    fileIndex = 0;
    // currentFileName takes no lock itself, so it can be called while the mutex is held.
    name = currentFileName();
  } else {
    const OneRow* row = getNextRowFromInPin(0);
    if (row == nullptr) {
      const QString text = QStringLiteral(": Cannot read the name of the Tarvelin Tub file on input pin??");
      if (abortIfMissing) {
        fail(QStringLiteral("ERROR") + text);
      } else {
        MainUI::addLog(MainUI::Warning, QStringLiteral("Warning") + text);
        warningFlag = true;
      }
      return true;
    }
    name = expandedName(row);
    if (accurateProgressBar) {
      // The names from the pin are already expanded, so nothing may be put in front of them.
      dirPrefix = QString();
      QStringList names{name};
      // Pulls the pin until it is empty, which gives computeCompletion the total number of files
      // from the start.
      for (row = getNextRowFromInPin(0); row != nullptr; row = getNextRowFromInPin(0)) names.append(expandedName(row));
      QMutexLocker lock(&readerMutex);
      fileList = names;
      fileIndex = 0;
    }
  }
  const int opened = openWithRetry(name);
  if (opened == 1) return true;
  // The reader's status is not judged here: the file was missing and has already been reported.
  if (opened == 2) return endOfFile(false);
  OneRow* row = reader->readFromHD();
  // An empty result may mean an empty file or a damaged one; endOfFile looks at the status to tell
  // them apart.
  if (row == nullptr) return endOfFile(true);
  recordReference(row);
  if (fileList.size() > 1 || fileNameFromPin) row->setSortInfos(QVector<SortInfos>());
  emitRow(row);
  heartbeat = 10;
  return false;
}

bool ActionReadTub::runReadTub(ActionItem* action) {
  ActionReadTub* self = static_cast<ActionReadTub*>(action);
  if (self->firstStep) return self->firstStepRun();
  if (self->rowsLeft == 0) {
    // The limit is used up: closing now releases the reader and its buffers without reading the
    // rest of the file.
    self->close();
    return true;
  }
  OneRow* row = self->reader != nullptr ? self->reader->readFromHD() : nullptr;
  if (row != nullptr) {
    self->emitRow(row);
    self->heartbeat = 10;
    return false;
  }
  return self->endOfFile(true);
}
