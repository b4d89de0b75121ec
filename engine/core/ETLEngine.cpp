// Run planning: everything the constructor decides before a run may start.

#include "engine/core/ETLEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <cstring>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/core/TableIOServices.h"
#include "engine/model/OneRow.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/PinOutDataPreview.h"
#include "fileaccess/ArchiveInputFile.h"
#include "fileaccess/MyReadFile.h"
#include "fileaccess/YrimFileInfo.h"

namespace {

inline OutputPin* outPin(const ActionItem* a, int pin) {
  const QVector<OutputPin*>& pins = a->d->outputPins;
  return pin >= 0 && pin < pins.size() ? pins[pin] : nullptr;
}

// The MultithreadRun attribute "nThreads" (default 1).
int multithreadThreads(const ActionItem* a) {
  XMLCSTR v = a->element.getAttribute(u"nThreads");
  return v ? xmltoi(v, 1) : 1;
}

void installFirstProvider(ActionItem* a) {
  a->d->initPins(a);
  a->rowProvider = &ActionItem::initialRowProvider;
  a->resetStepFunction();
}

void removeFile(GlobalParameters* gp, const QString& file) {
  if (!file.isEmpty()) YrimFileInfo(gp, file).remove(false);
}

// Branch labels: a planned action without a label takes n and passes it to its consumers; one
// that carries another label becomes -1 (reached from two branches) and passes nothing on.
void labelBranch(ActionItem* a, int n) {
  ActionItemPrivate* p = a->d;
  if (!p->planned) return;
  if (p->branchLabel == n) return;
  if (p->branchLabel != 0) {
    p->branchLabel = -1;
    return;
  }
  p->branchLabel = n;
  for (OutputPin* pin : p->outputPins)
    for (ActionItem* c : pin->consumers) labelBranch(c, n);
}

// True when a walk from a through planned actions labelled n meets a planned action with
// another label: two branches of the same source join there.
bool reachesRejoin(ActionItem* a, int n, QSet<ActionItem*>* seen) {
  ActionItemPrivate* p = a->d;
  if (!p->planned) return false;
  if (p->branchLabel != n) return true;
  if (seen->contains(a)) return false;
  seen->insert(a);
  for (OutputPin* pin : p->outputPins)
    for (ActionItem* c : pin->consumers)
      if (reachesRejoin(c, n, seen)) return true;
  return false;
}

void clearLabels(ActionItem* a) {
  ActionItemPrivate* p = a->d;
  if (!p->planned || p->branchLabel == 0) return;
  p->branchLabel = 0;
  for (OutputPin* pin : p->outputPins)
    for (ActionItem* c : pin->consumers) clearLabels(c);
}

}  // namespace

ETLEngine::ETLEngine(QVector<ActionItem*> actions, QVector<GraphConnector> connectors,
                     ActionItem* target, int pin, GlobalParameters* gp, EtlRunMode mode)
    : target_(target),
      pin_(pin),
      mode_(mode),
      actions_(actions),
      connectors_(connectors),
      gp_(gp) {
  plan();
}

void ETLEngine::plan() {
  if (gp_ == nullptr) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: The graph has no parameters: nothing can run."));
    return;
  }
  ActionItem* t = target_.load();
  if (t == nullptr) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: No target Action to run."));
    setState(GlobalParameters::Error);
    return;
  }
  if (pin_ >= 0 && pin_ >= t->nPinOut) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: The Action (ID %1) does not have an output pin %2.")
                                      .arg(t->getIdx())
                                      .arg(pin_));
    setState(GlobalParameters::Error);
    return;
  }
  if (pin_ >= 0 && !metadataFromCacheFile()) return;
  ArchiveInputFile::ensureUnrarLoaded();  // rar input then works from any thread; a failure shows there
  enterGraphFolder();

  gp_->debugRun = MainUI::isDebugActive();
  savedDebug_ = gp_->debugRun;
  setState(GlobalParameters::InInit);
  gp_->metadataOnly = mode_ == EtlMetadataRun;
  const bool metadataOnly = gp_->metadataOnly;

  preparePins();
  if (!linkConnectors()) return;
  if (!refuseLoops()) return;
  weighCompletion(t, 1);
  if (!requireFullTables(t, !metadataOnly)) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Error in function \"fullTableRequiredToComputeMetas\""));
    setState(GlobalParameters::Error);
    return;
  }
  if (!metadataOnly) {
    if (!runParametersFirst()) return;
    for (ActionItem* a : actions_)
      if (a->d->planned && a->isDatabaseAction()) runLog_ = true;
  }
  bypassSilentCounters();
  if (!decideSharing()) return;
  for (ActionItem* a : actions_) a->d->planned = false;
  markActionsToRun(t, -1, false);
  if (!metadataOnly && !checkParallelSegments()) return;
  finishTargetPlan();
}

// The metadata of the asked pin straight from its cache file, when that file is readable.
// False when the request was answered (planning ends with the run state Complete).
bool ETLEngine::metadataFromCacheFile() {
  ActionItem* t = target_.load();
  const QString file = t->getHDFile(pin_, false);
  if (!file.isEmpty() && YrimFileInfo(gp_, file).exists()) {
    MyReadFile* stream = MyReadFile::newMyReadFile(gp_, file, false, false);
    if (stream != nullptr) {
      OneRow row(&resultMeta);
      const char result = CItemHDReader::readMeta(stream, &row, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr);
      stream->close();
      delete stream;
      if (result == 0) {
        setState(GlobalParameters::Complete);
        return false;
      }
      resultMeta.clear();
      removeFile(gp_, file);
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("Warning: Impossible to read meta-data from HD cache. Recomputing..."));
    }
  }
  // A writeTub's pin file is its own output: the request runs it to its end.
  if (t->isTubWriter()) pin_ = -1;
  return true;
}

// Relative paths of the graph's actions are meant from the graph's own folder.
void ETLEngine::enterGraphFolder() {
  if (gp_->graphFile.trimmed().isEmpty()) return;
  const QString folder = QFileInfo(gp_->graphFile).absolutePath();
  QDir::setCurrent(folder);  // a folder that cannot be entered leaves the current one
}

void ETLEngine::preparePins() {
  for (ActionItem* a : actions_) installFirstProvider(a);
}

bool ETLEngine::linkConnectors() {
  for (const GraphConnector& c : connectors_) {
    // The console only records arrows whose pins exist; anything else would write outside the
    // pin tables.
    OutputPin* from = c.source ? outPin(c.source, c.idxPinOut) : nullptr;
    if (from == nullptr || c.destination == nullptr || c.idxPinIn < 0 ||
        c.idxPinIn >= c.destination->d->inputLinks.size()) {
      MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: an arrow between Actions (ID %1) and (ID %2) "
                                                     "does not match their pins and is ignored.")
                                          .arg(c.source ? c.source->getIdx() : -1)
                                          .arg(c.destination ? c.destination->getIdx() : -1));
      continue;
    }
    const int reader = from->addReader(c.destination);
    InputPinLink*& slot = c.destination->d->inputLinks[c.idxPinIn];
    delete slot;
    slot = new InputPinLink{c.source, c.idxPinOut, reader};
  }
  return true;
}

// A graph whose arrows loop back upstream of the target could never deliver a row: pulling it
// would recurse without end. It is refused before anything is walked.
bool ETLEngine::refuseLoops() {
  enum Mark { Open = 1, Done = 2 };
  QHash<ActionItem*, int> marks;
  struct Frame {
    ActionItem* action;
    int next;
  };
  QVector<Frame> stack;
  stack.append({target_.load(), 0});
  marks.insert(target_.load(), Open);
  while (!stack.isEmpty()) {
    Frame& f = stack.last();
    const QVector<InputPinLink*>& links = f.action->d->inputLinks;
    if (f.next >= links.size()) {
      marks[f.action] = Done;
      stack.removeLast();
      continue;
    }
    const InputPinLink* link = links[f.next++];
    if (link == nullptr || link->source == nullptr) continue;
    const int mark = marks.value(link->source, 0);
    if (mark == Open) {
      MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: The graph loops back through the Action (ID %1): "
                                                   "its rows would depend on themselves.")
                                        .arg(link->source->getIdx()));
      setState(GlobalParameters::Error);
      return false;
    }
    if (mark == 0) {
      marks.insert(link->source, Open);
      stack.append({link->source, 0});
    }
  }
  return true;
}

// Actions nearer the target weigh more in the progress; an action with two passes halves the
// weight of everything upstream again.
void ETLEngine::weighCompletion(ActionItem* a, int depth) {
  ActionItemPrivate* p = a->d;
  if (p->planned) return;
  p->planned = true;
  const double factor = 2.0 / double(depth + 1) * 0.01;
  p->completionWeight1 = float(a->passWeight1 * factor);
  p->completionWeight2 = float(a->passWeight2 * factor);
  const int next = a->completionIn2Pass() ? depth + 1 : depth;
  for (InputPinLink* link : p->inputLinks)
    if (link != nullptr && link->source != nullptr) weighCompletion(link->source, next);
}

// False on error (an action could not tell whether it needs its whole input).
bool ETLEngine::requireFullTables(ActionItem* a, bool full) {
  ActionItemPrivate* p = a->d;
  if (p->mustComputeFull == full) return true;
  p->mustComputeFull = full;
  for (int k = 0; k < p->inputLinks.size(); ++k) {
    const InputPinLink* link = p->inputLinks[k];
    if (link == nullptr || link->source == nullptr) continue;
    bool f = full;
    if (!full) {
      f = false;
      if (a->fullTableRequiredToComputeMetas(k, &f)) return false;
    }
    if (!requireFullTables(link->source, f)) return false;
  }
  return true;
}

bool ETLEngine::runParametersFirst() {
  bool ran = false;
  for (ActionItem* a : actions_) {
    if (!a->d->planned || !a->isParametersFromFile()) continue;
    if (!TableIOServices::mustRunBeforeGraph(a)) continue;
    if (ran) {
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("ERROR: attempting to execute several different 'GetParametersFromFile'"));
      setState(GlobalParameters::Error);
      return false;
    }
    ran = true;
    if (TableIOServices::runGetParameters(a)) {
      setState(GlobalParameters::Error);
      return false;
    }
  }
  return true;
}

// A counter that reports nothing in this run costs a hop per row: its consumers read straight
// from its source instead.
void ETLEngine::bypassSilentCounters() {
  for (ActionItem* counter : actions_) {
    ActionItemPrivate* p = counter->d;
    if (!p->planned || p->inputLinks.isEmpty() || !counter->isRowCounter()) continue;
    if (RowProcessingServices::isCounterActive(counter)) continue;
    const InputPinLink* in = p->inputLinks[0];
    OutputPin* out = outPin(counter, 0);
    if (in == nullptr || in->source == nullptr || out == nullptr) continue;
    OutputPin* sourcePin = outPin(in->source, in->outputPin);
    if (sourcePin == nullptr) continue;
    bool first = true;
    const QVector<ActionItem*> consumers = out->consumers;
    for (ActionItem* c : consumers) {
      if (!c->d->planned) continue;
      for (InputPinLink* link : c->d->inputLinks) {
        if (link == nullptr || link->source != counter) continue;
        link->source = in->source;
        link->outputPin = in->outputPin;
        if (first) {
          link->reader = in->reader;
          first = false;
        } else {
          link->reader = sourcePin->addReader(c);
        }
      }
    }
  }
}

bool ETLEngine::decideSharing() {
  for (ActionItem* a : actions_) {
    ActionItemPrivate* p = a->d;
    if (!p->planned) continue;
    int planned = 0;
    for (OutputPin* pin : p->outputPins)
      for (ActionItem* c : pin->consumers)
        if (c->d->planned) ++planned;
    p->plannedConsumers = planned;
    if (a->isTubReader() && planned > 1) {
      if (!cloneTubReader(a)) return false;
    } else {
      decideBranchCaching(a);
    }
  }
  return true;
}

// Every consumer of a readTub after the first gets its own copy of the reader, which reads
// the same file: cheaper than caching a file that is already on disk.
bool ETLEngine::cloneTubReader(ActionItem* reader) {
  OutputPin* pin0 = outPin(reader, 0);
  if (pin0 == nullptr) return true;
  const InputPinLink* names = reader->d->inputLinks.isEmpty() ? nullptr : reader->d->inputLinks[0];
  const QVector<ActionItem*> consumers = pin0->consumers;
  for (int i = 1; i < consumers.size(); ++i) {
    ActionItem* c = consumers[i];
    if (!c->d->planned) continue;
    for (InputPinLink* link : c->d->inputLinks) {
      // The link that reads through this reader slot; a consumer that reads the file twice
      // keeps the original on its first slot.
      if (link == nullptr || link->source != reader || link->outputPin != 0 || link->reader != i) continue;
      ActionItem* copy = reader->clone(nullptr);
      if (copy != nullptr) installFirstProvider(copy);
      if (copy == nullptr || outPin(copy, 0) == nullptr) {
        delete copy;
        MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: Cannot copy the Action (ID %1) for its consumer "
                                                     "(ID %2).")
                                          .arg(reader->getIdx())
                                          .arg(c->getIdx()));
        setState(GlobalParameters::Error);
        return false;
      }
      ownedActions_.append(copy);
      copy->d->planned = true;
      const int r = copy->d->outputPins[0]->addReader(c);
      (void)copy->init();  // a configuration error shows again in the original's own init
      link->source = copy;
      link->outputPin = 0;
      link->reader = r;
      if (names != nullptr && names->source != nullptr && !copy->d->inputLinks.isEmpty()) {
        OutputPin* namePin = outPin(names->source, names->outputPin);
        if (namePin != nullptr) {
          delete copy->d->inputLinks[0];
          copy->d->inputLinks[0] = new InputPinLink{names->source, names->outputPin, namePin->addReader(copy)};
          namePin->cacheThisPin = true;
          names->source->d->hasCachedPin = true;
        }
      }
    }
  }
  return true;
}

// A pin whose rows reach the target along two branches that join again is written to a cache
// file: each branch then reads every row, which a shared stream could not give.
void ETLEngine::decideBranchCaching(ActionItem* a) {
  ActionItemPrivate* p = a->d;
  int n = 0;
  for (OutputPin* pin : p->outputPins)
    for (ActionItem* c : pin->consumers) labelBranch(c, ++n);
  n = 0;
  bool cached = false;
  for (OutputPin* pin : p->outputPins) {
    bool rejoins = false;
    for (ActionItem* c : pin->consumers) {
      ++n;
      if (rejoins) continue;
      QSet<ActionItem*> seen;
      rejoins = reachesRejoin(c, n, &seen);
    }
    pin->cacheThisPin = rejoins;
    cached = cached || rejoins;
  }
  if (cached) {
    p->hasCachedPin = true;
    // The first consumer to pull builds the files while the others wait.
    p->armCacheGate();
  }
  for (OutputPin* pin : p->outputPins)
    for (ActionItem* c : pin->consumers) clearLabels(c);
}

// Marks the actions that must compute in this run: the walk stops at actions whose cache
// files are complete. force asks for the recomputation of the first input of a MultithreadRun
// with several threads, whose copies cannot share a cache file.
void ETLEngine::markActionsToRun(ActionItem* x, int sourcePin, bool force) {
  ActionItemPrivate* p = x->d;
  if (p->planned) return;
  if (!p->hasCachedPin) {
    if (!x->isTubReaderWriter() && x->isPinsBufferized(sourcePin)) {
      if (!force) return;
      x->clearHDFile();
    }
  } else {
    if (force) {
      p->planned = true;
      return;
    }
    if (x->areAllPinsBufferized()) return;
  }
  if (x->isMultiThread()) force = multithreadThreads(x) > 1;
  p->planned = true;
  for (int k = 0; k < p->inputLinks.size(); ++k) {
    const InputPinLink* link = p->inputLinks[k];
    if (link == nullptr || link->source == nullptr) continue;
    markActionsToRun(link->source, link->outputPin, k == 0 ? force : false);
  }
}

bool ETLEngine::checkParallelSegments() {
  for (ActionItem* a : actions_) {
    if (!a->d->planned || !a->isMultiThread()) continue;
    if (RowProcessingServices::checkParallelSegment(a, &actions_)) {
      setState(GlobalParameters::Error);
      return false;
    }
  }
  return true;
}

void ETLEngine::finishTargetPlan() {
  ActionItem* t = target_.load();
  ActionItemPrivate* p = t->d;
  if (pin_ >= 0) {
    if (OutputPin* o = outPin(t, pin_)) o->cacheThisPin = true;
    p->hasCachedPin = true;
    p->fillCacheOnly = true;
  }
  if (mode_ == EtlPreviewRun) {
    if (!p->hasCachedPin) return;
    qDeleteAll(p->previews);
    p->previews.clear();
    p->previews.resize(p->outputPins.size());
    // One preview per list slot: only the asked pin gets one, so that no two writers update
    // the same preview.
    OutputPin* o = outPin(t, pin_);
    if (o != nullptr && o->cacheThisPin) {
      PinOutDataPreview* preview = new PinOutDataPreview(t, pin_);
      p->previews[pin_] = preview;
      o->writer.setPoDP(preview);
    }
  } else if (mode_ == EtlMetadataRun) {
    gp_->debugRun = false;
    for (OutputPin* o : p->outputPins) o->cacheThisPin = false;
    p->hasCachedPin = false;
  }
}
