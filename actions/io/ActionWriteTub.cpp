/*
 * Rows arriving on the input pin are copied to the output pin first and then, if they pass the
 * filter, written to one Tub file, a series cut by size, or one file per value of a column. Run
 * state is cleared in init, while files and the column selection wait for the first row that
 * passes, so an input without such a row opens nothing. Output normally grows under a "_TMP" name
 * and takes its final name only after a successful close. That makes currentFileName shared state:
 * openOutput sets it, and closeAndRename must run before the next open. Writers that stay open
 * side by side have their names queued for close to rename. A metadata-only run just passes the
 * rows on.
 */
#include "actions/io/ActionWriteTub.h"

#include "actions/io/ActionWriteCSV.h"
#include "engine/core/Expansion.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/FilePatterns.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// The texts of the "c" children of node.
QStringList childTexts(const XMLNode& node) {
  // An element that is missing gives an empty list, so callers can ask for an optional child node
  // without testing for it first.
  QStringList result;
  if (node.isEmpty()) return result;
  const int n = node.nChildNode(u"c");
  for (int i = 0; i < n; ++i) result.append(fromXMLS(node.getChildNode(u"c", i)));
  return result;
}

}  // namespace

// One table drives both reading in the constructor and writing in save, so an attribute added here
// takes part in both. The output file is marked as saved by hand because save has to shorten its
// path first.
const AttributeTable& ActionWriteTub::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  static const AttributeTable table = {
      R::integer("nThread", -1, Read::WholeInt)
          .field<&ActionWriteTub::nThread>()
          .whenAbove(0)
          .means("compressor threads of each Tub writer; 0 or less: the graph's nThreadForTubWriters"),
      R::enumeration("writeAllColumns", 1, Read::WholeInt,
                     {{TubColumns::WriteList, "the columns of the write list"},
                      {TubColumns::All, "every column"},
                      {TubColumns::AllButSkipList, "every column but those of the skip list"}})
          .field<&ActionWriteTub::writeAllColumns>()
          .means("which columns are written; other values write every column"),
      R::flag("checkNameCollision", true, Read::WholeInt)
          .field<&ActionWriteTub::checkNameCollision>()
          .means("two written columns of one name are an error (else a warning)"),
      R::integer("algoC", 0, Read::WholeInt)
          .field<&ActionWriteTub::algoC>()
          .means("0: blocks compressed; otherwise stored uncompressed (kept as one byte)"),
      R::flag("alwaysDelete", false, Read::WholeInt)
          .field<&ActionWriteTub::alwaysDelete>()
          .means("without a row to write (and without split), the existing output file is deleted"),
      R::flag("createDir", false, Read::WholeInt)
          .field<&ActionWriteTub::createDir>()
          .means("missing folders of the output path are created"),
      R::enumeration("split", 0, Read::WholeInt,
                     {{TubSplit::OneFile, "one file"},
                      {TubSplit::BySize, "a series of files of segmentSize MiB, numbered 000, 001 ..."},
                      {TubSplit::ByValue, "one file per value of splitVar"}})
          .field<&ActionWriteTub::split>()
          .means("how the output is divided; other values are refused at the start of the run"),
      R::flag("advancedNaming", false, Read::WholeInt)
          .field<&ActionWriteTub::advancedNaming>()
          .means("split 2 names each file by the file expression, which sees the value as SplitVal"),
      R::integer("segmentSize", 100, Read::WholeReal)
          .field<&ActionWriteTub::segmentSize>()
          .means("size limit of each file of split 1, in MiB (a number, cut to a whole one)"),
      R::text("splitVar", QStringLiteral(""))
          .field<&ActionWriteTub::splitVar>()
          .means("the column whose values split the output (split 2)"),
      R::flag("writeAllRows", true, Read::WholeInt)
          .field<&ActionWriteTub::writeAllRows>()
          .means("off: only rows whose testCol value is testValue are written"),
      R::text("testCol", QStringLiteral(""))
          .field<&ActionWriteTub::testCol>()
          .means("the column of the row filter"),
      R::text("testValue", QStringLiteral(""))
          .field<&ActionWriteTub::testValue>()
          .means("the value of the row filter"),
      R::integer("deleteTimeOut", 1, Read::WholeInt)
          .field<&ActionWriteTub::deleteTimeOut>()
          .means("one-second waits for a locked file when deleting or renaming"),
      R::integer("idpin", -1, Read::WholeInt)
          .field<&ActionWriteTub::idPin>()
          .whenAbove(-1)
          .means("kept and saved (a non-negative value stamps version 4.2); no effect on writing"),
      R::text("file", QStringLiteral(""))
          .field<&ActionWriteTub::file>()
          .savedByHand()
          .means("the output file; may be a \">\" expression; saved relative to the graph's folder"),
      R::text("idxFile", QStringLiteral(""))
          .field<&ActionWriteTub::idxFile>()
          .never()
          .means("an index file written beside the data file (without split)"),
  };
  return table;
}

// The attributes are read first, then the two column lists, which are child elements and so lie
// outside the attribute table.
ActionWriteTub::ActionWriteTub(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  shape = 2;
  displayKind = 2;
  nPinIn = 1;
  nPinOut = 1;
  const XMLNode& e = element;
  // The older form: "c" children directly under the element are the write list.
  writeList = childTexts(e);
  // The "write" element is looked at only when no direct "c" children were found; if an element
  // has both, the direct ones win.
  if (writeList.isEmpty()) writeList = childTexts(e.getChildNode(u"write"));
  skipList = childTexts(e.getChildNode(u"skip"));
}

// The deletes cannot overlap: currentWriter is set only on the sorted split road, and its writer
// is not entered in the two maps. Nothing is renamed here, so output that close did not complete
// keeps its "_TMP" name.
ActionWriteTub::~ActionWriteTub() {
  qDeleteAll(writersByText);
  qDeleteAll(writersByKey);
  delete currentWriter;
  delete selection;
}

// The lists are written in the newer form whatever form they were read from: a write list read
// from direct "c" children comes out inside a "write" element.
void ActionWriteTub::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, idPin >= 0 ? 4.2 : 2.08);
  saveAttributes(out, attributeTable());
  // The shortened path replaces the member itself, not just the saved text.
  if (gp) file = gp->contractFile(file);
  writeAttributeByHand(out, attributeTable(), "file", file);
  // Without lists the element closes itself; otherwise its start tag is ended here and the closing
  // tag follows after the lists.
  if (writeList.isEmpty() && skipList.isEmpty()) {
    out += QStringLiteral("/>\n");
    return;
  }
  out += QStringLiteral(">\n");
  if (!writeList.isEmpty()) {
    out += QStringLiteral(" <write>");
    toXML(writeList, out);
    out += QStringLiteral("</write>\n");
  }
  if (!skipList.isEmpty()) {
    out += QStringLiteral(" <skip>");
    toXML(skipList, out);
    out += QStringLiteral("</skip>\n");
  }
  out += QStringLiteral("</writeTub>\n");
}

// Returns true on failure. The run state is reset here because one action object can be run again,
// and leftovers such as an old testColIndex or split values already done would steer the new run
// wrongly.
char ActionWriteTub::init() {
  if (ActionItem::init()) return true;
  // A metadata-only run writes nothing, so it may go on even without a file name or with an
  // unsupported split mode.
  if (gp && gp->metadataOnly) return false;
  testColIndex = -1;
  mainWriter.reset();
  sizeSplitCounter = 0;
  firstRow = true;
  currentWriter = nullptr;
  hasSplitValue = false;
  // A negative size counts as 0. The cast comes before the multiplication so that large sizes do
  // not overflow an int: 100 gives 104857600 bytes, and 4096 gives 4294967296, which no longer
  // fits 32 bits.
  segmentLimit = uint64_t(std::max(0, segmentSize)) * kMiB;
  filesToRename.clear();
  splitValuesDone.clear();
  columns.clear();
  if (file.isEmpty()) return fail(QStringLiteral("No filename?"));
  // Any other mode would never open a file and end as if it had written everything.
  if (tubSplit(split) == TubSplit::Other)
    return fail(QStringLiteral("ERROR: writeTub: split mode %1 is not supported").arg(split));
  return false;
}

// Completes whatever is still open and returns true when a file could not be closed or renamed.
// Pointers, maps and lists are emptied as they are dealt with, so step can call this at the end of
// the input and a later call finds nothing to do twice.
char ActionWriteTub::close() {
  ActionItem::close();
  if (gp && gp->metadataOnly) return false;
  delete selection;
  selection = nullptr;
  columns.clear();
  bool failed = false;
  const TubSplit mode = tubSplit(split);
  if (mode == TubSplit::OneFile || mode == TubSplit::BySize) {
    if (mainWriter.isOpen()) failed = closeAndRename(&mainWriter);
  } else if (mode == TubSplit::ByValue) {
    // Only the sorted split leaves a writer here, the one for the last value. The files of earlier
    // values were already closed and renamed when their value ended.
    if (currentWriter != nullptr) {
      failed = closeAndRename(currentWriter);
      delete currentWriter;
      currentWriter = nullptr;
    }
    const GlobalParameters::RunningState state = runState();
    // Closing goes on after a failure so that the remaining writers are still closed and freed.
    // The maps hold dangling pointers once this has run over them, which is why they are cleared
    // straight afterwards.
    const auto finish = [&](CItemHDWriter* w) {
      if (w->closeHD(state)) failed = true;
      delete w;
    };
    for (CItemHDWriter* w : writersByText) finish(w);
    for (CItemHDWriter* w : writersByKey) finish(w);
    writersByText.clear();
    writersByKey.clear();
    writerNames.clear();
    if (failed) {
      // A file that could not be finished is not put in place as if it were whole.
      failLogged();
      filesToRename.clear();
    }
    // Renaming waits until all writers are closed, so one failed close keeps the whole queued set
    // under "_TMP" names. The queue is empty for a split on sorted values, and for targets written
    // without a temporary name.
    for (int i = filesToRename.size() - 1; i >= 0; --i) {
      const QString& name = filesToRename[i];
      if (!renameTMPFile(name, gp, deleteTimeOut)) {
        filesToRename.clear();
        return fail(QStringLiteral("\nERROR cannot rename Tarvelin Tub file '") + name + QStringLiteral("_TMP' to '") +
                    name + QStringLiteral("'"));
      }
    }
    filesToRename.clear();
  }
  return failed;
}

void ActionWriteTub::resetStepFunction() { stepFunction = &ActionWriteTub::step; }

// Both arguments are ignored. The name is expanded with an empty split value and carries no series
// number, so for split output it is the base name rather than that of a real file.
QString ActionWriteTub::getHDFile(int, bool) { return expandOutputFile(file, QString()); }

ActionItem* ActionWriteTub::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionWriteTub(elementNode, globalParameters);
}

// Used for the text of messages; the files that are opened get their names from finalName.
QString ActionWriteTub::expandedFileName() const { return expandFile(file); }

// Returns false once the file is gone, including when it did not exist or vanished during a wait.
// True means the caller must give up: either the failure was reported here, or the run stopped,
// which is not logged as an error.
bool ActionWriteTub::deleteFileWaitingForLock(const QString& name) {
  int failures = 0;
  for (;;) {
    YrimFileInfo info(gp, name);
    if (!info.exists()) return false;
    if (info.remove(false) == 0) return false;
    // The first attempt is made before any wait, hence the + 1. With deleteTimeOut 1, the first
    // failure gives 1 >= 2, so it waits a second and tries again; the second gives 2 >= 2 and
    // reports the error.
    if (++failures >= deleteTimeOut + 1) return fail(QStringLiteral("Cannot delete file '%1'.").arg(name));
    if (runState() != GlobalParameters::Running) return true;
    MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: File '%1' is locked. Waiting...").arg(name));
    if (!sleepWhileRunning(gp, 1000)) return true;
  }
}

// Builds the name of the next file to open. When *refused is set, the returned text serves only
// for the error message and must not be opened.
QString ActionWriteTub::finalName(const QString& splitValue, bool* refused) {
  *refused = false;
  // A name expression that throws names no file: its text is the error.
  bool failed = false;
  // This expansion runs with an empty split value in every mode, so with advancedNaming the
  // expression must also work without a value.
  QString name = expandOutputFile(file, QString(), &failed);
  if (failed) {
    *refused = true;
    return name;
  }
  const TubSplit mode = tubSplit(split);
  if (mode == TubSplit::BySize) {
    // The number is padded to three digits but not cut: 7 becomes "007" and 1000 stays "1000". The
    // counter moves on with each call, so this method may be called only once per file; code that
    // just needs the base name uses getHDFile.
    name.insert(splitInsertionPoint(name), QStringLiteral("%1").arg(sizeSplitCounter, 3, 10, QLatin1Char('0')));
    ++sizeSplitCounter;
    return name;
  }
  if (mode != TubSplit::ByValue) return name;
  // A split value is data: it may not lead the name out of its folder.
  if (!splitValueIsSafe(splitValue)) {
    *refused = true;
    name.insert(splitInsertionPoint(name), splitValue);
    return name;
  }
  // The value check above has already run, so it also covers values that reach the name through
  // the expression. Here the expression alone decides where the value appears, and nothing is
  // inserted afterwards.
  if (advancedNaming) {
    bool failed = false;
    const QString named = expandOutputFile(file, splitValue, &failed);
    if (failed) *refused = true;
    return named;
  }
  name.insert(splitInsertionPoint(name), splitValue);
  return name;
}

// Returns null on failure. For a split by value the caller owns the new writer and must close and
// delete it; in the other modes the result is the member mainWriter, which must not be deleted and
// must be closed before it is opened again.
CItemHDWriter* ActionWriteTub::openOutput(const QString& splitValue) {
  const TubSplit mode = tubSplit(split);
  if (mode == TubSplit::Other) return nullptr;
  bool refused = false;
  const QString name = finalName(splitValue, &refused);
  // Set before anything can fail, because closeAndRename and the caller's bookkeeping take the
  // name of the newest file from here.
  currentFileName = name;
  // A plain name means the data goes straight to its final place and the rename is skipped later.
  // setUp must therefore have decided noTemporaryName before the first open.
  const QString toWrite = noTemporaryName ? name : name + QStringLiteral("_TMP");
  if (refused) {
    fail(QStringLiteral("Cannot open file '%1' for write.").arg(toWrite));
    return nullptr;
  }
  if (createDir) {
    const int slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    // Position 0 is left out along with "not found": "/a.tub" lies in the root and "a.tub" has no
    // folder part, so neither has a folder to create.
    if (slash > 0) YrimFileInfo(gp, name.left(slash)).mkdir(name.left(slash));
  }
  // A rerun replaces the old output from the start.
  {
    YrimFileInfo old(gp, name);
    if (old.exists()) old.remove(true);
  }
  // Clears a "_TMP" file left by an earlier run. Without a temporary name this is the output file
  // itself, which thus gets the waiting treatment if it is still there.
  if (deleteFileWaitingForLock(toWrite)) return nullptr;
  CItemHDWriter* w = mode == TubSplit::ByValue ? new CItemHDWriter : &mainWriter;
  // The index file has a single name, so it is made only when there is a single data file.
  const QString index = mode == TubSplit::OneFile && !idxFile.isEmpty() ? expandFile(idxFile) : QString();
  // The "_TMP" name is predictable: created anew, never through a link, with the usual mode.
  if (!w->openHD(toWrite, gp, nThread, char(algoC), index, CItemHDWriter::Creation::FreshShared)) {
    fail(QStringLiteral("Cannot open file '%1' for write.").arg(toWrite));
    if (w != &mainWriter) delete w;
    return nullptr;
  }
  return w;
}

// The writer must be the one opened last, since the rename goes by currentFileName. Unsorted split
// writers break that rule and are closed by close instead. Returns true on failure.
bool ActionWriteTub::closeAndRename(CItemHDWriter* writer) {
  // The writer logs a failed close; the half-finished file is not put in place.
  if (writer->closeHD(runState())) {
    failLogged();
    return true;
  }
  if (noTemporaryName) return false;
  if (!renameTMPFile(currentFileName, gp, deleteTimeOut))
    return fail(QStringLiteral("\nERROR cannot rename Tarvelin Tub file '") + currentFileName + QStringLiteral("_TMP' to '") +
                currentFileName + QStringLiteral("'"));
  return false;
}

bool ActionWriteTub::passesFilter(const OneRow* row) const {
  unsigned short buffer[32];
  // The text may lie in the local buffer, so it is used only within this call. The comparison is
  // on text: a number matches when the form col gives it is exactly testValue.
  const QString v = row->col(testColIndex, buffer);
  // A missing value equals the empty text.
  if (v.isEmpty()) return testValue.isEmpty();
  return v == testValue;
}

// Fills columns, which maps each output position to its input column, and builds the selection row
// with matching names, types and sort keys. With columns {0, 2}, output column 1 takes its values
// from input column 2. Returns true on failure.
bool ActionWriteTub::selectColumns(const OneRow* row, const QVector<SortInfos>& sorts) {
  QStringList names;
  columns.clear();
  bool missing = false;
  const TubColumns which = tubColumns(writeAllColumns);
  if (which == TubColumns::WriteList) {
    for (const QString& n : writeList) {
      names.append(expandString(n));
      const int i = row->getIndexOfColumn(names.last());
      if (i < 0) {
        fail(QStringLiteral("\nERROR writing to Tarvelin Tub File '") + expandedFileName() +
             QStringLiteral("': cannot find column '") + names.last() + QStringLiteral("' to write\n"));
        // The loop goes on so that all missing columns are reported in one run. The -1 appended
        // below is not used as an index, because the method returns before the types are read.
        missing = true;
      }
      columns.append(i);
    }
  } else {
    // Every column in place, duplicate names included, so that each keeps its own values. Even
    // with nothing skipped a sorted split writes through the selection row, whose sort
    // information drops the split column.
    for (int i = 0; i < row->sz(); ++i) {
      names.append(row->colName(i));
      columns.append(i);
    }
    for (const QString& s : which == TubColumns::AllButSkipList ? skipList : QStringList()) {
      const QString n = expandString(s);
      const int at = names.indexOf(n);
      if (at >= 0) {
        // The two lists run in parallel, so both lose the same position. Only the first column of
        // that name goes; if two columns share the name, the skip list must contain it twice to
        // drop both.
        names.removeAt(at);
        columns.removeAt(at);
      } else {
        MainUI::addLog(MainUI::Warning,
                       QStringLiteral("WARNING writing to Tarvelin Tub file: The column to skip '") + n +
                           QStringLiteral("' is missing.\n"));
        warningFlag = true;
      }
    }
  }
  if (missing) return true;
  QVector<QString> colNames;
  QVector<MetaInfo> types;
  for (int k = 0; k < names.size(); ++k) {
    colNames.append(names[k]);
    types.append(row->getMetaType(columns[k]));
  }
  // A sort key survives while its column is written under a name no other column has.
  QVector<SortInfos> kept;
  // Stops at the first lost key, since later keys only order rows that are equal in the earlier
  // ones. Sort keys on input columns 2 and 0 with columns {0, 2, 5} become output columns 1 and 0;
  // if column 2 is not written, no key is kept, although column 0 is.
  for (const SortInfos& s : sorts) {
    const int at = columns.indexOf(s.column);
    if (at < 0 || names.count(names[at]) != 1) break;
    kept.append(SortInfos(at, s.type));
  }
  // The old row goes before selectionMeta is cleared, because it was built on that object.
  delete selection;
  selectionMeta.clear();
  selection = new OneRow(&selectionMeta);
  selection->setNumberOfColumns(names.size());
  selection->setColName(colNames);
  selection->setMetaData(types);
  selection->setSortInfos(kept);
  return false;
}

// Runs for input rows until one passes the filter, and then does the one-time work. Once
// testColIndex is known, step filters the rows itself before coming here, so *skip can only be set
// for the first row tested. Returns true on failure.
bool ActionWriteTub::setUp(const OneRow* row, bool* skip) {
  *skip = false;
  if (!writeAllRows && testColIndex < 0) {
    testColIndex = row->getIndexOfColumn(testCol);
    if (testColIndex < 0)
      return fail(QStringLiteral("\nERROR writing to Tarvelin Tub File '") + expandedFileName() +
                  QStringLiteral("': cannot find column '") + testCol + QStringLiteral("' to test\n"));
    if (!passesFilter(row)) {
      *skip = true;
      return false;
    }
  }
  firstRow = false;
  QVector<SortInfos> sorts = row->sortInfos();
  // Must come before the first open. It asks getHDFile and not finalName, which would use up
  // number 000 of a series.
  noTemporaryName = YrimFileInfo::isNetDrive(getHDFile(0, false));
  sortedOnSplit = false;
  foldedSplit = false;
  const TubSplit mode = tubSplit(split);
  if (mode == TubSplit::OneFile || mode == TubSplit::BySize) {
    if (openOutput(QString()) == nullptr) return true;
  } else {
    splitColumn = row->getIndexOfColumn(splitVar);
    if (splitColumn < 0)
      return fail(QStringLiteral("\nERROR writing to Tarvelin Tub file '") + expandedFileName() +
                  QStringLiteral("': cannot find column '") + splitVar + QStringLiteral("' for split\n"));
    splitByKey = row->getMetaType(splitColumn).type == MetaInfo::Key;
    // Only the first sort key counts: a table sorted on another column first can return to the
    // same split value many times.
    sortedOnSplit = !sorts.isEmpty() && sorts[0].column == splitColumn;
    if (sortedOnSplit) {
      // Equal without regard to case: "a", "B", "A" is in order, so a value may come back.
      foldedSplit = sorts[0].type == SortInfos::FoldedAscending || sorts[0].type == SortInfos::FoldedDescending;
      hasSplitValue = false;
      // Each file holds one value of the split column.
      sorts.removeFirst();
    } else {
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("\nWARNING writing to Tarvelin Tub file: The table to split is not sorted on the split "
                                    "variable: The number of splits (i.e. the number of files) is limited to the maximum "
                                    "number of simultaneous opened file allowed by the OS.\n"));
      warningFlag = true;
    }
  }
  // Without a selection, rows are written as they arrive and columns stays empty, which makes the
  // name check below look at all columns of the row.
  const bool select = tubColumns(writeAllColumns) != TubColumns::All || sortedOnSplit;
  if (select && selectColumns(row, sorts)) return true;
  if (doCheckNameCollision(row, checkNameCollision, this, columns, file)) return true;
  return false;
}

// A null result means the row has no split value and is not written; an empty but non-null text is
// still a value. Keys are padded to five digits, so 42 gives "00042" and 123456 stays as it is.
QString ActionWriteTub::splitText(const OneRow* row) const {
  if (splitByKey) {
    bool ok = false;
    const uint32_t key = row->colAsKey(splitColumn, &ok);
    if (key >= kBlankKey) return QString();
    return QStringLiteral("%1").arg(key, 5, 10, QLatin1Char('0'));
  }
  unsigned short buffer[32];
  const QString v = row->col(splitColumn, buffer);
  // The text may point into the local buffer, so it is detached before the buffer goes out of
  // scope.
  return v.isNull() ? QString() : detach(v);
}

// Finds or opens the writer for the row's split value. Null with *stop false means the row has no
// split value and is skipped; null with *stop true ends the run.
CItemHDWriter* ActionWriteTub::splitWriter(const OneRow* row, bool* stop) {
  *stop = false;
  // Exact sorting keeps equal values together, so one open writer is enough. Order that ignores
  // case does not promise this and takes the road below, where writers stay open until close.
  if (sortedOnSplit && !foldedSplit) {
    // The raw value is compared first, so the file name text is built only when the value changes.
    const QString raw = row->colForHash(splitColumn);
    if (hasSplitValue && raw == currentSplitValue) return currentWriter;
    if (currentWriter != nullptr) {
      const bool failed = closeAndRename(currentWriter);
      delete currentWriter;
      currentWriter = nullptr;
      if (failed) {
        *stop = true;
        return nullptr;
      }
    }
    const QString value = splitText(row);
    if (value.isNull()) {
      // A missing value ends the current group, and its file is already closed. With the values A,
      // A, missing, A, the last row is therefore refused as a value that comes back.
      hasSplitValue = false;
      return nullptr;
    }
    // A value whose file is already complete would replace it: the table is not sorted as
    // it says.
    if (splitValuesDone.contains(value)) {
      *stop = true;
      fail(QStringLiteral("\nERROR writing to Tarvelin Tub file '%1': the split value '%2' comes back after another value\n")
               .arg(expandedFileName(), value));
      return nullptr;
    }
    splitValuesDone.insert(value);
    // Detached because it is compared with later rows, after this row's values may have been
    // replaced.
    currentSplitValue = detach(raw);
    hasSplitValue = true;
    currentWriter = openOutput(value);
    if (currentWriter == nullptr) *stop = true;
    return currentWriter;
  }
  const QString value = splitText(row);
  if (value.isNull()) return nullptr;
  CItemHDWriter* w = nullptr;
  uint32_t key = 0;
  if (splitByKey) {
    bool ok = false;
    key = row->colAsKey(splitColumn, &ok);
    w = writersByKey.value(key, nullptr);
  } else {
    w = writersByText.value(value, nullptr);
  }
  if (w != nullptr) return w;
  w = openOutput(value);
  if (w == nullptr) {
    *stop = true;
    return nullptr;
  }
  if (splitByKey)
    writersByKey.insert(key, w);
  else
    writersByText.insert(value, w);
  // currentFileName moves on with the next open, so each writer's own name is kept for error
  // messages, and queued below for the rename in close.
  writerNames.insert(w, currentFileName);
  if (!noTemporaryName) filesToRename.append(currentFileName);
  return w;
}

// Handles one input row per call and returns true at the end of the input or on failure.
bool ActionWriteTub::step(ActionItem* action) {
  ActionWriteTub* self = static_cast<ActionWriteTub*>(action);
  const OneRow* row = self->getNextRowFromInPin(0);
  const bool metadataOnly = self->gp && self->gp->metadataOnly;
  if (row == nullptr) {
    // firstRow is still true here when no row passed the filter, so no output was opened. With
    // alwaysDelete the file of an earlier run is then removed rather than left to look like this
    // run's result.
    const bool neverOpened = self->firstRow;
    self->firstRow = false;
    if (!metadataOnly && self->alwaysDelete && tubSplit(self->split) == TubSplit::OneFile && neverOpened)
      self->deleteFileWaitingForLock(self->getHDFile(0, false));
    self->close();
    return true;
  }
  // The row is made ready for the consumer before the filter and the writing, so rows that are
  // filtered out or have no split value are still passed on.
  self->getOutputRowForOutputPin(0)->copyFrom(row);
  self->setRowReadyForOutput(0);
  if (metadataOnly) return false;
  if (self->testColIndex >= 0 && !self->passesFilter(row)) return false;
  if (self->firstRow) {
    bool skip = false;
    if (self->setUp(row, &skip)) return true;
    if (skip) return false;
  }
  CItemHDWriter* w = &self->mainWriter;
  const TubSplit mode = tubSplit(self->split);
  // The size is checked before the row is written, so a file may end somewhat above the limit, and
  // a new one is opened only when there is a row for it. The close must come first: both files use
  // mainWriter and currentFileName.
  if (mode == TubSplit::BySize && self->mainWriter.currentOffset() > self->segmentLimit) {
    if (self->closeAndRename(&self->mainWriter)) return true;
    if (self->openOutput(QString()) == nullptr) return true;
  } else if (mode == TubSplit::ByValue) {
    bool stop = false;
    w = self->splitWriter(row, &stop);
    if (w == nullptr) return stop;
  }
  const OneRow* written = row;
  if (self->selection != nullptr) {
    unsigned char** values = self->selection->getAllColForWrite();
    const unsigned char* const* source = row->getAllColForRead();
    // Only pointers are copied; the values still belong to the input row, so the selection row is
    // valid just for the write below. The cast fits the array's type, and nothing is changed
    // through it here.
    for (int i = 0; i < self->columns.size(); ++i) values[i] = const_cast<unsigned char*>(source[self->columns[i]]);
    written = self->selection;
  }
  if (!w->writeToHD(written)) {
    QString name = self->currentFileName;
    // With several writers open, currentFileName is the file opened last, which need not be the
    // one that failed, so the name is looked up by writer.
    if (mode == TubSplit::ByValue && !(self->sortedOnSplit && !self->foldedSplit)) name = self->writerNames.value(w, name);
    return self->fail(QStringLiteral("Cannot write to file '%1'.").arg(name));
  }
  return false;
}
