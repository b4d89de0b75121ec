// The console main: the command line, the trace file, the graph file, the options, the
// rights, the actions and arrows, then the run or the metadata answer.

#include "batch/TarvelinBatchEngine.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QMap>
#include <QMutexLocker>
#include <QStringList>
#include <QVector>

#include <cstdio>
#include <memory>

#include "actions/BuiltinActions.h"
#include "batch/ConsoleCommandLine.h"
#include "engine/core/ActionFactory.h"
#include "engine/core/ActionItem.h"
#include "engine/core/ETLEngine.h"
#include "engine/core/GlobalVariable.h"
#include "engine/core/GraphConnector.h"
#include "engine/core/GraphFile.h"
#include "engine/core/GraphLimits.h"
#include "engine/model/OneRow.h"
#include "engine/tub/CItemHDReader.h"
#include "fileaccess/CurlFunctions.h"
#include "fileaccess/MyReadFile.h"
#include "fileaccess/MyWriteFile.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/EncryptedStream.h"
#include "foundation/Logging.h"
#include "foundation/XMLAttributes.h"
#include "graphapi/YrmTarvelinGraph.h"

namespace {

// Always answers false, so a step can log its reason and give up in one statement: return
// refuse(text).
bool refuse(const QString& text) {
  MainUI::addLog(MainUI::Error, text);
  return false;
}

// The whole file, or an empty array with *found false when it is missing or empty, or with
// *complete false when fewer bytes than its size arrived.
QByteArray readWholeFile(GlobalParameters* gp, const QString& path, bool* found, bool* complete) {
  *found = false;
  *complete = false;
  std::unique_ptr<MyReadFile> file(MyReadFile::newMyReadFile(gp, path, true, false));
  if (!file) return QByteArray();
  const int64_t size = file->size();
  // A file of size 0 leaves *found false, so loadGraphDocument treats it like a missing one and
  // tries the fallback path.
  if (size < 1) {
    file->close();
    return QByteArray();
  }
  *found = true;
  // QByteArray takes its length as an int, so a size that the cast below could not hold is turned
  // away here. *found is already true, which makes the caller report unreadable content instead of
  // a missing file.
  if (size > int64_t(0x7FFFFFF0)) {
    file->close();
    return QByteArray();
  }
  QByteArray bytes(int(size), Qt::Uninitialized);
  const uint64_t got = file->readFully(bytes.data(), uint64_t(size));
  file->close();
  // After a short read the tail of the buffer was never initialised, so nothing of it is handed
  // out.
  if (got != uint64_t(size)) return QByteArray();
  *complete = true;
  return bytes;
}

// The root element tag of text; the empty node when the text does not parse (*results, when
// given, then says why and where).
XMLNode parseRoot(const QString& text, const char16_t* tag, XMLResults* results = nullptr) {
  XMLResults r;
  r.error = eXMLErrorNone;
  r.line = 0;
  r.column = 0;
  XMLNode node = XMLNode::parseString(xmlText(text), tag, &r);
  if (results) *results = r;
  // Codes below eXMLErrorEmpty do not reject the tree, but the node can still be empty with such a
  // code. That is why loadGraphDocument tests the code again before it prints the parser's reason.
  if (int(r.error) >= int(eXMLErrorEmpty) || node.isEmpty()) return XMLNode::emptyNode();
  return node;
}

// The parser's reason with its place, for a graph the user can open and mend.
QString parseFailureText(const XMLResults& r) {
  return QStringLiteral("%1 at line %2, column %3.")
      .arg(QString::fromUtf16(XMLNode::getError(r.error)))
      .arg(r.line)
      .arg(r.column);
}

// A plain relative "-W" folder names a folder of the caller's current folder, not of the
// folder the run moves to.
QString absoluteWorkingDirArgument(const QString& dir) {
  // Must run while the caller's folder is still the current one. With current folder /data/run,
  // "out" becomes /data/run/out and "../x" becomes /data/x, while an empty text, ">x", ":/x",
  // "S3:x" and absolute paths come back unchanged.
  if (dir.isEmpty() || dir.startsWith(QLatin1Char('>')) || dir.startsWith(QLatin1String(":/")) ||
      dir.startsWith(QLatin1String(":\\")) || dir.startsWith(QLatin1String("s3:"), Qt::CaseInsensitive) ||
      !QDir::isRelativePath(dir))
    return dir;
  return QDir::cleanPath(QDir::current().absoluteFilePath(dir));
}

}  // namespace

// What loading the graph gathers for the run.
struct TarvelinBatchEngine::GraphLoad {
  QString graphPath;  // extended by ".tarvelin" when only found with it
  XMLNode root;       // "TARVELIN", or the inner "A" of an encrypted graph
  bool crypted = false;
  double version = 0;
  // The action the run works towards: the single RunToFinishLine action, or with a reuse id the
  // action bearing that id. Null makes runToFinishLine refuse.
  ActionItem* finishLine = nullptr;
  // The action named by the metadata request. The answer describes what enters its requested input
  // pin, so it is taken from the action feeding it.
  ActionItem* metaTarget = nullptr;
  QMap<int, ActionItem*> byId;  // used only to resolve arrows
  // Holds only arrows whose two actions and two pins were found to exist; the others are counted
  // by noteSkippedArrow.
  QVector<GraphConnector> connectors;
};

// The steps depend on each other: the sinks come first so that later refusals are seen, the
// graph's parameters are loaded before the options change them, and the rights are tested once
// login and password are set. A refusal leaves exitCode at its initial 2.
bool TarvelinBatchEngine::execute() {
  int count = 0;
  const QStringList& args = splitCommandLine(&count);
  // Printed straight to stderr because no log sink is connected yet.
  if (count < 2) {
    std::fprintf(stderr, "TarvelinConsole 64bit v%s\nUSAGE: TarvelinConsole <graph_to_run> [<options>]\n",
                 MainUI::versionNumberString().toLatin1().constData());
    std::fflush(stderr);
    return false;
  }
  const ConsoleOptions o = parseConsoleOptions(args);
  GraphLoad load;
  load.graphPath = o.graphPath;
  startConsoleLog(o);
  if (!openTraceFile(o)) return false;
  if (!loadGraphDocument(&load)) return false;

  declareBuiltinActions();
  registerGraphScriptApi();
  ActionFactory::instance().init();
  // Taken from load.graphPath and not from the options, since loadGraphDocument may have switched
  // to the fallback path.
  gp.graphFile = YrimFileInfo::absoluteFilePath(&gp, load.graphPath);
  gp.loadFrom(load.root.getChildNode(u"GlobalParameters"), load.crypted, load.version);
  gp.graphRelativePaths = true;

  bool needsEditRight = false;
  if (!applyOptions(o, &needsEditRight)) return false;
  if (!checkRights(o, load.graphPath, needsEditRight)) return false;
  if (!loadActions(o, &load)) return false;
  loadArrows(&load);
  load.byId.clear();
  return o.metaId < 0 ? runToFinishLine(load) : runMetadataRequest(o, load);
}

void TarvelinBatchEngine::startConsoleLog(const ConsoleOptions& o) {
  hidden = true;
  MainUI::setGlobalHidden(true);
  gp.coldInitNetDrives(o.graphPath);

  printToStdErr = true;
  MainUI::setGlobalPrintToStdErr(true);
  MainUI::setGlobalStringPrefixStdErr(o.hasStderrPrefix ? o.stderrPrefix : QString(QLatin1String("")));

  Logging* logging = Logging::instance();
  // The two signals have separate stderr sinks because text from newLogPosted is trimmed and text
  // from newLogPosted2 is printed as it came. Both are connected before the version line is
  // logged, so that line reaches stderr.
  connect(logging, &Logging::newLogPosted, this, &TarvelinBatchEngine::addToLogStdErr, Qt::DirectConnection);
  connect(logging, &Logging::newLogPosted2, this, &TarvelinBatchEngine::addToLogStdErr2, Qt::DirectConnection);
  MainUI::addLog(MainUI::Info, QStringLiteral("TarvelinConsole 64bit - v%1").arg(MainUI::versionNumberString()));
}

bool TarvelinBatchEngine::openTraceFile(const ConsoleOptions& o) {
  if (o.traceKind == 0) return true;
  // The name is built from the graph path as typed, because the graph file has not been looked for
  // yet.
  const QString name = traceFilePath(o.graphPath, o.traceKind, o.traceName, QDateTime::currentDateTime(),
                                     QCoreApplication::applicationPid());
  MyWriteFile* trace = MyWriteFile::newMyWriteFile(&gp, name, false);
  if (trace == nullptr) return refuse(QStringLiteral("Trace Error: Cannot open trace file '%1' for write").arg(name));
  static const char bom[3] = {'\xEF', '\xBB', '\xBF'};
  // The byte order mark marks the file as UTF-8, and writing it also proves that the file accepts
  // data. On failure the file is deleted here, as the engine does not own it yet.
  if (trace->write(bom, 3) != 0) {
    (void)trace->close(nullptr, 0);  // already refused
    delete trace;
    return refuse(QStringLiteral("Trace Error: Cannot open trace file '%1' for write(2)").arg(name));
  }
  // Set before the sinks are connected, so that no log line can reach addToLogFile while the
  // pointer is still null.
  traceFile = trace;
  Logging* logging = Logging::instance();
  connect(logging, &Logging::newLogPosted, this, &TarvelinBatchEngine::addToLogFile, Qt::DirectConnection);
  connect(logging, &Logging::newLogPosted2, this, &TarvelinBatchEngine::addToLogFile, Qt::DirectConnection);
  return true;
}

bool TarvelinBatchEngine::loadGraphDocument(GraphLoad* load) {
  // A reference, so that switching to the fallback path also changes what the later steps and
  // messages use.
  QString& graphPath = load->graphPath;
  bool found = false, complete = false;
  QByteArray bytes = readWholeFile(&gp, graphPath, &found, &complete);
  if (!found) {
    const QString other = graphFileFallbackPath(graphPath);
    if (other.isEmpty()) return refuse(QStringLiteral("ERROR: file '%1' not found").arg(graphPath));
    graphPath = other;
    bytes = readWholeFile(&gp, graphPath, &found, &complete);
    if (!found) return refuse(QStringLiteral("ERROR: file '%1' not found").arg(graphPath));
  }
  if (!complete) return refuse(QStringLiteral("ERROR: cannot read file '%1' content").arg(graphPath));

  const QString cannotRead = QStringLiteral("ERROR: Cannot read file '%1'").arg(graphPath);
  XMLResults parse;
  // An encrypted graph has to pass this parse too: its outer TARVELIN element carries the version
  // and the crypted flag. The raw bytes are kept for deciphering.
  load->root = parseRoot(decodeGraphFileText(bytes, nullptr), u"TARVELIN", &parse);
  if (load->root.isEmpty()) {
    refuse(cannotRead);
    // An enciphered graph's inner text (below) gets no such line: the log says nothing of it.
    if (int(parse.error) >= int(eXMLErrorEmpty)) MainUI::addLog(MainUI::Error, parseFailureText(parse));
    return false;
  }
  const QString versionText = attributeText(load->root, u"version");
  load->version = xmltof(load->root.getAttribute(u"version"), 0.0);
  // A newer graph only gets a warning here, and one without a version counts as 0 and gets none.
  // Newer actions, in contrast, are refused in loadActions.
  if (load->version > MainUI::versionNumber()) {
    // The three texts go to arg in one call, which fills the places by number: the graph's version
    // is %1, the program's %2 and the path %3, although %3 stands first. A percent sign inside the
    // path is therefore not expanded again.
    MainUI::addLog(MainUI::Info, QStringLiteral("WARNING: The .Tarvelin script '%3' has been created for Tarvelin v%1 and "
                                                "you are using Tarvelin v%2.\n")
                                     .arg(versionText, QString::number(MainUI::versionNumber(), 'g'), graphPath));
  }
  load->crypted = xmlFlag(load->root, u"crypted", false);
  if (load->crypted) {
    QString inner;
    // Works on the file's bytes, not on the decoded text; 0 means success. From here on root is
    // the inner element, while load->version keeps the value of the outer one.
    const char code = decipherGraphFileBody(bytes, &inner);
    if (code != 0) return refuse(QStringLiteral("ERROR: Encryption: ") + QString::fromLatin1(encryptionErrorText(code)));
    load->root = parseRoot(inner, u"A");
    if (load->root.isEmpty()) return refuse(cannotRead);
  }
  return true;
}

// Options take effect in line order, so the last login or password wins. Those that change the
// graph's parameters are only noted here; checkRights carries them out once the right to do so is
// confirmed.
bool TarvelinBatchEngine::applyOptions(const ConsoleOptions& o, bool* needsEditRight) {
  bool anyPassword = false;
  *needsEditRight = o.anyDefine;
  for (const ConsoleOption& op : o.options) {
    switch (op.kind) {
      case ConsoleOption::Login: MainUI::setLogin(op.value); break;
      case ConsoleOption::Password:
        MainUI::setPassword(op.value);
        anyPassword = true;
        break;
      case ConsoleOption::ResetGlobals:
      case ConsoleOption::WorkingDir: *needsEditRight = true; break;
      case ConsoleOption::Meta: {
        // Parsed only to reject a malformed target; the request itself reads o.metaId and
        // o.metaPin.
        int id = -1, pin = 0;
        if (!parseMetaTarget(op.value, &id, &pin))
          return refuse(QStringLiteral("Extract-Meta-Data: cannot parse the ID of the final Action."));
        // Keeps loadActions from giving the actions fresh cache keys, so that runMetadataRequest
        // can find a cache file left by an earlier run.
        MainUI::setKeepHDCache(true);
        break;
      }
      case ConsoleOption::Reuse:
        // The flag and its mirror in this object are changed together so that they stay equal.
        MainUI::setGlobalPrintToStdErr(false);
        printToStdErr = false;
        MainUI::setKeepHDCache(true);
        break;
      case ConsoleOption::StatusUrl:
        if (!prepareStatusHandle(o.statusUrl)) return false;
        break;
      case ConsoleOption::Define:
      case ConsoleOption::Quiet: break;
    }
  }
  // The variable left the environment at start-up; its value was kept for here.
  if (!anyPassword && !environmentPassword().isNull()) MainUI::setPassword(environmentPassword());
  return true;
}

bool TarvelinBatchEngine::prepareStatusHandle(const QString& url) {
  // loadCurl answers non-zero on failure, as does configureHandle below.
  if (loadCurl(curlFunctions())) return refuse(QStringLiteral("-a error: cannot initialize cUrl(1)."));
  // A repeated status option keeps the handle already prepared.
  if (statusThread.curlHandle != nullptr) return true;
  CURL* handle = curlFunctions().easyInit();
  if (handle == nullptr || StatusReportThread::configureHandle(handle, url.toUtf8())) {
    if (handle != nullptr) curlFunctions().easyCleanup(handle);
    return refuse(QStringLiteral("-a error: cannot initialize cUrl(2)."));
  }
  // Stored only once fully configured, because a non-null handle is what makes startStatusReports
  // start the thread. sendFinalStatus later takes it back and frees it.
  statusThread.curlHandle = handle;
  return true;
}

bool TarvelinBatchEngine::checkRights(const ConsoleOptions& o, const QString& graphPath, bool needsEditRight) {
  const QString openingLine = QStringLiteral("Opening Tarvelin graph '") + YrimFileInfo::absoluteFilePath(nullptr, graphPath) +
                              QStringLiteral("' with login='") + MainUI::login() + QStringLiteral("'");
  // Emptying, redirecting or setting the graph's parameters from the line all need the right
  // to edit them, tested once the login and password of the line are known.
  if (needsEditRight) {
    QString reason;
    // The opening line is logged before this refusal as well, so the log shows which graph and
    // login it concerns.
    if (gp.canEditGP(&reason) != GlobalParameters::Granted) {
      MainUI::addLog(MainUI::Info, openingLine);
      return refuse(reason);
    }
    // Resets and folder changes follow the order of the line, but definitions are applied after
    // the loop. A reset placed behind a definition therefore does not wipe it out.
    for (const ConsoleOption& op : o.options) {
      if (op.kind == ConsoleOption::ResetGlobals) gp.resetAllGlobalParameters();
      if (op.kind == ConsoleOption::WorkingDir && gp.setWorkindDir(absoluteWorkingDirArgument(op.value)))
        gp.wDirLoc = GlobalParameters::WorkingDirFromSetting;
    }
    if (o.anyDefine) gp.updateFromCommandLine(o.optionArguments);
  }
  MainUI::addLog(MainUI::Info, openingLine);
  QStringList parameterLines;
  {
    // The lines are gathered under the mutex and logged after it is released, so the log sinks do
    // not run while the variables are locked. Hidden values are shown as ###.
    QMutexLocker lock(&GlobalParameters::variablesMutex());
    for (const GlobalVariable* v : gp.globalVariables) {
      parameterLines << QStringLiteral("Global Parameter: ") + v->name + QLatin1Char('=') +
                            (v->hidden ? QStringLiteral("###") : v->value.toString());
    }
  }
  for (const QString& line : parameterLines) MainUI::addLog(MainUI::Info, line);
  QString reason;
  // Tested after the line's changes, so the decision is made on the parameters the run will really
  // use.
  if (gp.canRunGraph(&reason) != GlobalParameters::Granted) return refuse(reason);
  if (gp.batchModeInformationText) MainUI::addLog(MainUI::Message, gp.informationText);
  return true;
}

bool TarvelinBatchEngine::loadActions(const ConsoleOptions& o, GraphLoad* load) {
  ActionFactory& factory = ActionFactory::instance();
  // Settled by applyOptions: true for a metadata or reuse request, whose point is to find the
  // cache files of an earlier run.
  const bool keepCache = MainUI::keepHDCache();
  XMLNode actionsNode = load->root.getChildNode(u"ACTIONS");
  const int nActions = actionsNode.nChildNode();
  for (int i = 0; i < nActions; ++i) {
    XMLNode element = actionsNode.getChildNode(i);
    const QString name = elementName(element);
    const QString idxText = attributeText(element, u"idx");
    // An action is refused only when its version is above the program's: 3.1 fails under 3.0, 3.0
    // passes. Without the attribute it counts as 2.08.
    if (MainUI::versionNumber() < xmltof(element.getAttribute(u"v"), 2.08)) {
      return refuse(QStringLiteral("ERROR: Failed to load the Action '") + name + QStringLiteral("' (idx=") + idxText +
                    QStringLiteral(") because it's built for Tarvelin v") + attributeText(element, u"v") +
                    QStringLiteral(".\n"));
    }
    QString beyond;
    // Checked on the XML element, before the factory builds anything from it.
    if (graphlimits::beyondLimits(element, &beyond))
      return refuse(QStringLiteral("ERROR: impossible to load the Action '") + name + QStringLiteral("' (idx=") + idxText +
                    QStringLiteral("): ") + beyond + QStringLiteral(".\n"));
    ActionItem* action = factory.create(element, &gp);
    if (action == nullptr)
      return refuse(QStringLiteral("ERROR: impossible to load the Action '") + name + QStringLiteral("' (idx=") + idxText +
                    QStringLiteral(").\n"));
    if (action->getIdx() == o.metaId) load->metaTarget = action;
    // A fresh cache key, so that no cache file of an earlier run is taken for this one.
    if (!keepCache) action->getHDFile(0, true);
    // Without a reuse id the finish line is found by action type and a second one is refused. With
    // one, the id alone decides and RunToFinishLine actions get no special treatment.
    if (o.reuseId < 0) {
      if (action->isType(ActionType::RunToFinishLine)) {
        if (load->finishLine != nullptr)
          return refuse(QStringLiteral("ERROR: you can only define ONE 'finish line' in a graph.\n"));
        load->finishLine = action;
      }
    } else if (action->getIdx() == o.reuseId) {
      load->finishLine = action;
    }
    // Inserting an id twice replaces the first entry, so arrows then lead to the later action,
    // although both stay in the actions list.
    load->byId.insert(action->getIdx(), action);
    actions.append(action);
  }
  return true;
}

// A bad arrow never stops the load: it is logged as a warning, counted and left out of the
// connectors. An arrow without idxSrc or idxDest is looked up as id 0.
void TarvelinBatchEngine::loadArrows(GraphLoad* load) {
  XMLNode arrows = load->root.getChildNode(u"CONNECTORS");
  const int nArrows = arrows.nChildNode();
  for (int i = 0; i < nArrows; ++i) {
    XMLNode arrow = arrows.getChildNode(i);
    const int src = xmltoi(arrow.getAttribute(u"idxSrc"), 0);
    const int dst = xmltoi(arrow.getAttribute(u"idxDest"), 0);
    ActionItem* from = load->byId.value(src, nullptr);
    ActionItem* to = load->byId.value(dst, nullptr);
    // The arg calls bind to the last literal only, so a "%1" within the graph path is left alone.
    const QString head = QStringLiteral("Error Loading file '") + load->graphPath + QStringLiteral("':\n") +
                         QStringLiteral("The arrow from Action-ID %1 to Action-ID %2 could not be created:\n").arg(src).arg(dst);
    if (from == nullptr || to == nullptr) {
      QString text = head;
      if (from == nullptr) text += QStringLiteral("  (Action-ID %1 does not exists)\n").arg(src);
      if (to == nullptr) text += QStringLiteral("  (Action-ID %1 does not exists)\n").arg(dst);
      MainUI::addLog(MainUI::Warning, text);
      noteSkippedArrow(from != nullptr ? from : to);
      continue;
    }
    const int out = xmltoi(arrow.getAttribute(u"idxPinOut"), 0);
    const int in = xmltoi(arrow.getAttribute(u"idxPinIn"), 0);
    // Pins count from 0: with nPinOut equal to 2, pins 0 and 1 are accepted and 2 is not.
    const bool outOk = out >= 0 && out < from->nPinOut;
    const bool inOk = in >= 0 && in < to->nPinIn;
    if (outOk && inOk) {
      load->connectors.append(GraphConnector(out, from, in, to));
      continue;
    }
    QString text = head;
    if (!outOk) text += QStringLiteral("  (Action-ID %1 does not have a pin %2)\n").arg(src).arg(out);
    if (!inOk) text += QStringLiteral("  (Action-ID %1 does not have a pin %2)\n").arg(dst).arg(in);
    MainUI::addLog(MainUI::Warning, text);
    noteSkippedArrow(from);
  }
}

// The count and the id list can differ. Three skipped arrows, one of them with neither end, give a
// count of 3 but two ids, and an action with two bad arrows is listed twice.
void TarvelinBatchEngine::noteSkippedArrow(const ActionItem* named) {
  ++skippedArrows;
  if (named != nullptr) skippedArrowIds.append(named->getIdx());
}

void TarvelinBatchEngine::startRun(ETLEngine* engine) {
  // The lock covers only the store and is given back before the run, so that status turns can take
  // it meanwhile. The engine must be stored before the status thread starts, because
  // statusTurnBody uses etl without a null test.
  acquireEtlLock();
  etl = engine;
  releaseEtlLock();
  startStatusReports();
  engine->run();
}

bool TarvelinBatchEngine::runToFinishLine(const GraphLoad& load) {
  if (load.finishLine == nullptr) return refuse(QStringLiteral("ERROR: No 'finish line' in graph.\n"));
  startRun(new ETLEngine(actions, load.connectors, load.finishLine, -1, &gp, EtlConsoleRun));
  // Deletes the engine made above and settles exitCode. True is returned even after failed
  // actions, since it only says that a run took place.
  computationFinished();
  return true;
}

// Answers from the feeding pin's cache file when its header can be read, otherwise by running the
// graph for that pin. Both ways end in printMetaJson.
bool TarvelinBatchEngine::runMetadataRequest(const ConsoleOptions& o, const GraphLoad& load) {
  if (load.metaTarget == nullptr) return refuse(QStringLiteral("ERROR: No action with id=%1 in graph.\n").arg(o.metaId));
  const GraphConnector* feeding = nullptr;
  // Searched from the end, so if several arrows enter the same pin, the one loaded last is used.
  for (int i = load.connectors.size() - 1; i >= 0; --i) {
    if (load.connectors[i].destination == load.metaTarget && load.connectors[i].idxPinIn == o.metaPin) {
      feeding = &load.connectors[i];
      break;
    }
  }
  if (feeding == nullptr) return false;
  ActionItem* source = feeding->source;
  const int pin = feeding->idxPinOut;
  // False asks for the current cache name; loadActions passes true when it wants a fresh key.
  const QString cacheFile = source->getHDFile(pin, false);
  if (YrimFileInfo(&gp, cacheFile).exists() != 0) {
    // A pin cache lies under a name others can predict: only a regular file is read.
    std::unique_ptr<MyReadFile> file(source->isTubReaderWriter()
                                         ? MyReadFile::newMyReadFile(&gp, cacheFile, false, true)
                                         : MyReadFile::newMyReadFileRegular(&gp, cacheFile, false));
    if (file) {
      // Declared before the row, which is given its address, so that it is destroyed after it.
      PinOutMetaData meta;
      OneRow row(&meta);
      const char result = CItemHDReader::readMeta(file.get(), &row, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
      file->close();
      // An unreadable header is no refusal: control falls through to the run below.
      if (result == 0) {
        printMetaJson(row.getColNamesDeep(), row.getMetaDataDeep());
        return true;
      }
    }
  }
  // The target is the source action and its output pin, not the action the user named.
  // computationMetaFinished then prints the engine's resultMeta and deletes the engine.
  startRun(new ETLEngine(actions, load.connectors, source, pin, &gp, EtlMetadataRun));
  computationMetaFinished();
  return true;
}
