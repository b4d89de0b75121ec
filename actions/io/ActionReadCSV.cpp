#include "actions/io/ActionReadCSV.h"

#include <QThread>

#include <algorithm>
#include <cstdlib>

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
constexpr int64_t kMiB = 1048576;
// bufferSize is counted in MiB; the reads count bytes in an int.
constexpr int kBufferSizeLimit = 2048;

bool flagAttribute(const XMLNode& e, XMLCSTR name, bool defaultValue) {
  return xmltob(e.getAttribute(name), defaultValue ? 1 : 0) != 0;
}

void appendAttribute(QString& out, const char* name, const QString& value) {
  out += QLatin1Char(' ');
  out += QLatin1String(name);
  out += QStringLiteral("='");
  out += xmlEscaped(value);
  out += QLatin1Char('\'');
}

}  // namespace

ActionReadCSV::ActionReadCSV(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters), text(this, globalParameters) {
  shape = 1;
  displayKind = 0;
  const XMLNode& e = element;
  XMLCSTR firstText = e.getText(0);
  fileName = firstText != nullptr && firstText[0] != 0 ? QString::fromUtf16(firstText) : attributeText(e, u"fileName");
  if (fileName.isNull()) fileName = QStringLiteral("");
  separatorText = separatorFromName(attributeText(e, u"sep"), QStringLiteral(","));
  textQualifierText = attributeText(e, u"textqualifier");
  if (textQualifierText.isNull()) textQualifierText = QStringLiteral("\"");
  encodingName = attributeText(e, u"encoding");
  if (encodingName.isNull()) encodingName = QStringLiteral("Auto");
  if (encodingName == QLatin1String("1")) encodingName = QStringLiteral("UTF-8");
  const QString replace = attributeText(e, u"replaceChar");
  replaceChar = replace.isEmpty() ? u' ' : char16_t(replace.at(0).unicode());
  firstLineContainsColumnNames = flagAttribute(e, u"firstLineContainsColumnNames", true);
  acceptIncompleteRows = flagAttribute(e, u"acceptIncompleteRows", true);
  dropEmptyLine = flagAttribute(e, u"dropEmptyLine", true);
  dropLastColumnIfEmptyName = flagAttribute(e, u"dropLastColumnIfEmptyName", true);
  noParsing = !flagAttribute(e, u"parsing", true);
  iconvDiscardUnconvertible = flagAttribute(e, u"iconvDiscardUnconvertible", true);
  noCRInField = !flagAttribute(e, u"allowCRInField", false);
  damagedFile = xmlWholeInt(e, u"damagedFile", 0);
  fillInEOL = xmlWholeInt(e, u"fillInEOL", 0);
  fileNameFromPin = flagAttribute(e, u"fileNameFromPin", false);
  outputFilenames = flagAttribute(e, u"outputFilenames", false);
  abortIfMissing = flagAttribute(e, u"abortIfMissing", true);
  abortIfEmpty = flagAttribute(e, u"abortIfEmpty", true);
  bufferSizeMB = xmlWholeInt(e, u"bufferSize", 1);
  fixedNColumn = xmlWholeInt(e, u"fixedNColumn", 0);
  trim = flagAttribute(e, u"trim", true);
  amazonDamaged = flagAttribute(e, u"amazonDamaged", false);
  timeOut = xmlWholeInt(e, u"timeOut", 0);
  nPinIn = fileNameFromPin ? 1 : 0;
  nPinOut = 1;
}

ActionReadCSV::~ActionReadCSV() {
  // Normally close has run; the thread must not outlive the buffers either way.
  text.endFile();
  std::free(fileNameCell);
  deleteInput();
}

void ActionReadCSV::save(QString& out, const QString& extraAttributes) {
  double version = 2.08;
  if (abortIfEmpty)
    version = 3.85;
  else if (separatorText.size() > 1)
    version = 3.1;
  else if (damagedFile == 3)
    version = 2.14;
  saveAI(out, extraAttributes, version);
  if (separatorText != QLatin1String(",")) appendAttribute(out, "sep", separatorText);
  if (!firstLineContainsColumnNames) out += QStringLiteral(" firstLineContainsColumnNames='0'");
  if (!dropLastColumnIfEmptyName) out += QStringLiteral(" dropLastColumnIfEmptyName='0'");
  if (textQualifierText != QLatin1String("\"")) appendAttribute(out, "textqualifier", textQualifierText);
  if (fillInEOL != 0) out += QStringLiteral(" fillInEOL='%1'").arg(fillInEOL);
  if (!acceptIncompleteRows) out += QStringLiteral(" acceptIncompleteRows='0'");
  if (!dropEmptyLine) out += QStringLiteral(" dropEmptyLine='0'");
  if (!noCRInField) out += QStringLiteral(" allowCRInField='1'");
  if (!trim) out += QStringLiteral(" trim='0'");
  if (amazonDamaged) out += QStringLiteral(" amazonDamaged='1'");
  if (damagedFile != 0) out += QStringLiteral(" damagedFile='%1'").arg(damagedFile);
  if (noParsing) out += QStringLiteral(" parsing='0'");
  if (encodingName != QLatin1String("Auto")) appendAttribute(out, "encoding", encodingName);
  if (!iconvDiscardUnconvertible) out += QStringLiteral(" iconvDiscardUnconvertible='0'");
  if (bufferSizeMB != 1) out += QStringLiteral(" bufferSize='%1'").arg(bufferSizeMB);
  if (fixedNColumn != 0) out += QStringLiteral(" fixedNColumn='%1'").arg(fixedNColumn);
  if (fileNameFromPin) out += QStringLiteral(" fileNameFromPin='1'");
  if (outputFilenames) out += QStringLiteral(" outputFilenames='1'");
  if (!abortIfMissing) out += QStringLiteral(" abortIfMissing='0'");
  if (!abortIfEmpty) out += QStringLiteral(" abortIfEmpty='0'");
  if (timeOut != 0) out += QStringLiteral(" timeOut='%1'").arg(timeOut);
  if (replaceChar != u' ') appendAttribute(out, "replaceChar", QString(QChar(replaceChar)));
  if (gp) fileName = gp->contractFile(fileName);
  appendAttribute(out, "fileName", fileName);
  out += QStringLiteral("/>\n");
}

char ActionReadCSV::init() {
  if (ActionItem::init()) return true;
  warningFlag = false;
  notOpened = true;
  if (textQualifierText == QLatin1String("{none}")) {
    text.qualifier = 0;
  } else if (textQualifierText.size() == 1) {
    text.qualifier = textQualifierText.at(0).unicode();
  } else {
    fail(QStringLiteral("ERROR: The text qualifier (currently:%1) must be one character long.").arg(textQualifierText));
    return true;
  }
  if (bufferSizeMB >= kBufferSizeLimit) {
    fail(QStringLiteral("ERROR: bufferSize (currently:%1) must be below 2048.").arg(bufferSizeMB));
    return true;
  }
  initDone = true;
  text.setCompletion(0.0f);
  text.separator = u',';
  return false;
}

char ActionReadCSV::close() {
  ActionItem::close();
  text.endFile();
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

void ActionReadCSV::wakeAll() { text.endFile(); }

float ActionReadCSV::computeCompletion() { return initDone ? text.completion() : -1.0f; }

ActionItem* ActionReadCSV::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionReadCSV(elementNode, globalParameters);
}

QString ActionReadCSV::currentFilePath() const {
  const int i = text.fileIndex;
  return i >= 0 && i < files.size() ? folder + files[i] : folder;
}

void ActionReadCSV::deleteInput() {
  if (input != nullptr) input->close();
  delete input;
  input = nullptr;
  text.input = nullptr;
}

void ActionReadCSV::setFileNameCell() {
  std::free(fileNameCell);
  const QString path = currentFilePath();
  fileNameCell = static_cast<unsigned char*>(std::malloc(size_t(memConsumptionInByte(path.size()))));
  if (fileNameCell == nullptr) {
    getOutputRowForOutputPin(0)->setCol(text.nCols, nullTextCell);
    return;
  }
  bytesFromQString(fileNameCell, path);
  getOutputRowForOutputPin(0)->setCol(text.nCols, fileNameCell);
}

ActionReadCSV::OpenResult ActionReadCSV::openInput(bool later) {
  for (;;) {
    text.currentFilePath = currentFilePath();
    deleteInput();
    input = new ArchiveInputFile(gp, text.currentFilePath, false);
    int retries = 0;
    while (!input->isOpen() && (timeOut < 0 || retries < timeOut)) {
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
    ++text.fileIndex;
    if (text.fileIndex >= files.size()) return Finished;
  }
}

bool ActionReadCSV::open() {
  notOpened = false;
  // The separator, evaluated at the first step: only its first character separates.
  const QString sep = expandString(separatorText);
  text.separator = sep.isEmpty() ? u',' : char16_t(sep.at(0).unicode());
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
    if (row == nullptr) {
      fail(QStringLiteral("ERROR: Cannot read the name of the csv file on input pin??"));
      return false;
    }
    folder = QString();
    // Names from rows are data: the graph-relative rule only, never an expression.
    while (row != nullptr) {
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
  for (;;) {
    if (openInput(false) != Opened) return false;
    bool empty = false;
    if (noParsing) {
      count = 1;
      char first[20];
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
        empty = left == 0 && n < 20;
      }
      scanned = 0;
    } else {
      count = text.readCsvHeader(&scanned, &bom, &empty);
      if (count < 0) return false;
    }
    if (!empty) {
      text.nCols = fixedNColumn > 0 ? fixedNColumn : count;
      OneRow* row = getOutputRowForOutputPin(0);
      const int width = text.nCols + (outputFilenames ? 1 : 0);
      row->setNumberOfColumns(width);
      for (int i = 0; i < width; ++i) {
        row->setMetaType(i, MetaInfo(MetaInfo::Unknown, 0));
        row->setCol(i, nullTextCell);
      }
      const int64_t bufferBytes = bufferSizeMB > 0 ? int64_t(bufferSizeMB) * kMiB : 0;
      const int64_t capacity =
          std::max({std::min<int64_t>(10 * int64_t(text.nCols), kMaxColumnChunk), bufferBytes, scanned});
      if (!text.allocateText(capacity)) {
        fail(QStringLiteral("ERROR: cannot allocate the text buffer of CSV/TXT file '%1'").arg(text.currentFilePath));
        return false;
      }
      if (!text.startFile(false, bom)) return false;
      QVector<QString> names;
      if (firstLineContainsColumnNames) {
        if (text.parseCsvRow(row) != 0) {
          text.endFile();
          empty = true;
        } else {
          names = row->getRowDeep();
          names.resize(text.nCols);
          for (int i = 0; i < text.nCols; ++i)
            if (i >= count || names[i].isNull()) names[i] = QStringLiteral("C%1").arg(i);
        }
      } else {
        for (int i = 0; i < text.nCols; ++i) names.append(QStringLiteral("C%1").arg(i));
      }
      if (!empty) {
        if (outputFilenames) {
          names.append(QStringLiteral("_FileNames"));
          setFileNameCell();
        }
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
    ++text.fileIndex;
    if (text.fileIndex >= files.size()) return false;
  }
}

bool ActionReadCSV::nextFile() {
  OneRow* row = getOutputRowForOutputPin(0);
  for (;;) {
    text.endFile();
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
    text.setCompletion(float(text.fileIndex) / float(std::max(1, text.fileCount)));
    if (!text.startFile(true, 0)) continue;
    if (firstLineContainsColumnNames) {
      // The header of a later file is dropped, not compared.
      if (text.parseCsvRow(row) == 0) text.skipLineEnds();
    }
    text.releaseOwed();
    if (text.parseCsvRow(row) == 0) return true;
  }
}

bool ActionReadCSV::step(ActionItem* action) {
  ActionReadCSV* self = static_cast<ActionReadCSV*>(action);
  if (self->notOpened && !self->open()) {
    self->text.endFile();
    return true;
  }
  self->text.releaseOwed();
  OneRow* row = self->getOutputRowForOutputPin(0);
  if (self->text.parseCsvRow(row) == 0 || self->nextFile()) {
    self->setRowReadyForOutput(0);
    return false;
  }
  self->text.setCompletion(1.0f);
  return true;
}
