#include "actions/io/ActionWriteCSV.h"

#include <algorithm>

#include "actions/io/ActionReadCSV.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/TextNumbers.h"
#include "foundation/XMLAttributes.h"

namespace {

constexpr int64_t kMiB = 1048576;

// A boolean or number attribute: an empty value gives the default, as an absent one does.
int numberAttribute(const XMLNode& e, XMLCSTR name, int defaultValue) {
  const QString t = attributeText(e, name);
  if (t.trimmed().isEmpty()) return defaultValue;
  return xmlWholeInt(e, name, defaultValue);
}

}  // namespace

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
      seen.insert(name, c);
      continue;
    }
    const QString line = head + name + QStringLiteral("' is used for column %1 and %2.").arg(it.value() + 1).arg(c + 1);
    if (isError) {
      MainUI::addLog(MainUI::Error, line);
      action->errorFlag = true;
      if (action->gp) action->gp->runningState.store(GlobalParameters::Error);
    } else {
      MainUI::addLog(MainUI::Warning, line);
      action->warningFlag = true;
    }
  }
  return action->errorFlag ? 1 : 0;
}

ActionWriteCSV::ActionWriteCSV(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  shape = 2;
  displayKind = 2;
  nPinIn = 1;
  nPinOut = 1;
  const XMLNode& e = element;
  const auto text = [&](XMLCSTR name, const QString& def) {
    const QString t = attributeText(e, name);
    return t.isNull() ? def : t;
  };
  filename = text(u"filename", QString());
  sep = separatorFromName(attributeText(e, u"sep"), QStringLiteral(","));
  const QString q = text(u"textqualifier", QStringLiteral("\""));
  qualifier = q.isEmpty() ? 0 : char16_t(q.at(0).unicode());
  encoding = numberAttribute(e, u"encoding", 0);
  eol = numberAttribute(e, u"eol", 0);
  firstLineContainsColumnNames = numberAttribute(e, u"firstLineContainsColumnNames", 1) != 0;
  checkNameCollision = numberAttribute(e, u"checkNameCollision", 1) != 0;
  writeAllColumns = numberAttribute(e, u"writeAllColumns", 1) != 0;
  noNans = numberAttribute(e, u"noNans", 1) != 0;
  useComma = numberAttribute(e, u"useComma", 0) != 0;
  forceQualifier = numberAttribute(e, u"forceQualifier", 0);
  createDir = numberAttribute(e, u"createDir", 0) != 0;
  fillInNull = text(u"fillInNull", QStringLiteral(""));
  floatToString = text(u"floatToString", QStringLiteral("%g"));
  writeAllRows = numberAttribute(e, u"writeAllRows", 1) != 0;
  testCol = text(u"testCol", QStringLiteral(""));
  testValue = text(u"testValue", QStringLiteral(""));
  split = numberAttribute(e, u"split", 0);
  splitVar = text(u"splitVar", QStringLiteral(""));
  const QString segment = attributeText(e, u"segmentSize");
  bool ok = false;
  const double s = segment.trimmed().toDouble(&ok);
  segmentSize = ok ? s : 1.0;
  advancedNaming = numberAttribute(e, u"advancedNaming", 0) != 0;
  E = numberAttribute(e, u"E", 0) != 0;
  bufferSize = numberAttribute(e, u"bufferSize", 10);
  columnNames = fromXMLSL(e);
  if (filename.isNull()) filename = QStringLiteral("");
}

ActionWriteCSV::~ActionWriteCSV() {
  qDeleteAll(writersByText);
  qDeleteAll(writersByKey);
}

void ActionWriteCSV::save(QString& out, const QString& extraAttributes) {
  double version = 2.08;
  if (sep.size() > 1)
    version = 3.1;
  else if (bufferSize != 10)
    version = 3.07;
  else if (advancedNaming)
    version = 2.5;
  saveAI(out, extraAttributes, version);
  const auto attr = [&](const char* name, const QString& value) {
    out += QLatin1Char(' ');
    out += QLatin1String(name);
    out += QStringLiteral("='");
    out += xmlEscaped(value);
    out += QLatin1Char('\'');
  };
  attr("sep", sep);
  if (useComma) out += QStringLiteral(" useComma='1'");
  if (!firstLineContainsColumnNames) out += QStringLiteral(" firstLineContainsColumnNames='0'");
  if (!checkNameCollision) out += QStringLiteral(" checkNameCollision='0'");
  if (eol != 0) out += QStringLiteral(" eol='%1'").arg(eol);
  if (forceQualifier != 0) out += QStringLiteral(" forceQualifier='%1'").arg(forceQualifier);
  if (createDir) out += QStringLiteral(" createDir='1'");
  if (!writeAllColumns) out += QStringLiteral(" writeAllColumns='0'");
  if (!noNans) out += QStringLiteral(" noNans='0'");
  if (qualifier != u'"') attr("textqualifier", qualifier == 0 ? QString() : QString(QChar(qualifier)));
  if (!fillInNull.isEmpty()) attr("fillInNull", fillInNull);
  if (encoding != 0) out += QStringLiteral(" encoding='%1'").arg(encoding);
  if (floatToString != QLatin1String("%g")) attr("floatToString", floatToString);
  if (split != 0) out += QStringLiteral(" split='%1'").arg(split);
  if (segmentSize != 1.0) out += QStringLiteral(" segmentSize='%1'").arg(segmentSize);
  if (!splitVar.isEmpty()) attr("splitVar", splitVar);
  if (advancedNaming) out += QStringLiteral(" advancedNaming='1'");
  if (!writeAllRows) out += QStringLiteral(" writeAllRows='0'");
  if (!testCol.isEmpty()) attr("testCol", testCol);
  if (!testValue.isEmpty()) attr("testValue", testValue);
  if (E) out += QStringLiteral(" E='1'");
  if (bufferSize != 10) out += QStringLiteral(" bufferSize='%1'").arg(bufferSize);
  if (gp) filename = gp->contractFile(filename);
  attr("filename", filename);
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
  bufferBytes = int64_t(bufferSize) * kMiB;
  segmentLimit = segmentSize > 0 ? uint64_t(segmentSize * double(kMiB)) : 0;
  columns.clear();
  hasSplitValue = false;
  splitValuesDone.clear();
  return false;
}

char ActionWriteCSV::close() {
  ActionItem::close();
  if (gp && gp->metadataOnly) return false;
  bool failed = false;
  if (split == 0 || split == 1 || split == 3 || (split == 2 && sortedOnSplit)) {
    failed = writer.closeAndFreeBuffer();
  } else if (split == 2) {
    for (CsvFileWriter* w : writersByText) failed = w->closeAndFreeBuffer() || failed;
    for (CsvFileWriter* w : writersByKey) failed = w->closeAndFreeBuffer() || failed;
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

bool ActionWriteCSV::passesFilter(const OneRow* row) const {
  unsigned short buffer[32];
  const QString v = row->col(testColIndex, buffer);
  // A missing value equals the empty text.
  if (v.isEmpty()) return testValue.isEmpty();
  return v == testValue;
}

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
  firstRow = false;
  const QString s = expandString(sep);
  separator = s.isEmpty() ? u',' : char16_t(s.at(0).unicode());
  otherBlank = separator == u'\t' ? u' ' : u'\t';
  if (!writeAllColumns) {
    bool missing = false;
    for (const QString& name : columnNames) {
      const int i = row->getIndexOfColumn(name);
      if (i < 0) {
        fail(QStringLiteral("\nERROR writing to CSV file '") + expandedFileName() + QStringLiteral("': cannot find column '") +
             name + QStringLiteral("' to write\n"));
        missing = true;
      }
      columns.append(i);
    }
    if (missing) return true;
  }
  if (doCheckNameCollision(row, checkNameCollision && firstLineContainsColumnNames, this, columns, filename)) return true;
  missingText = forceQualifier != 0 && qualifier != 0 ? QString(QChar(qualifier)) + fillInNull + QString(QChar(qualifier))
                                                      : fillInNull;
  if (split == 0 || split == 1 || split == 3) return writer.open(QString());
  if (split == 2) {
    splitColumn = row->getIndexOfColumn(splitVar);
    if (splitColumn < 0)
      return fail(QStringLiteral("\nERROR writing to CSV file '") + expandedFileName() + QStringLiteral("': cannot find column '") +
                  splitVar + QStringLiteral("' for split\n"));
    splitByKey = row->getMetaType(splitColumn).type == MetaInfo::Key;
    const QVector<SortInfos> sorts = row->sortInfos();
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
  return false;
}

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
    value = QStringLiteral("%1").arg(key, 5, 10, QLatin1Char('0'));
  } else {
    unsigned short buffer[32];
    const QString v = row->col(splitColumn, buffer);
    if (v.isNull()) {
      hasSplitValue = false;
      return false;
    }
    value = detach(v);
  }
  if (sortedOnSplit) {
    if (!hasSplitValue || value != currentSplitValue) {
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

bool ActionWriteCSV::step(ActionItem* action) {
  ActionWriteCSV* self = static_cast<ActionWriteCSV*>(action);
  const OneRow* row = self->getNextRowFromInPin(0);
  if (row == nullptr) {
    self->firstRow = false;
    self->close();
    return true;
  }
  self->getOutputRowForOutputPin(0)->copyFrom(row);
  self->setRowReadyForOutput(0);
  if (self->gp && self->gp->metadataOnly) return false;
  if (self->testColIndex >= 0 && !self->passesFilter(row)) return false;
  if (row->sz() == 0) return false;
  if (self->firstRow) {
    bool skip = false;
    if (self->setUp(row, &skip)) return true;
    if (skip) return false;
  }
  switch (self->split) {
    case 0:
    case 3:
      return self->writer.writeRow(row);
    case 1:
      if (self->writer.bytesWritten() + uint64_t(self->writer.pendingUnits()) > self->segmentLimit) {
        if (self->writer.close()) return true;
        if (self->writer.open(QString())) return true;
      }
      return self->writer.writeRow(row);
    case 2:
      return self->writeSplitRow(row);
    default:
      return false;
  }
}
