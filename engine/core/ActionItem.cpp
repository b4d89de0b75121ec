/*
 * Carries the state and services that the action types share: identifiers, saving and copying
 * through XML text, cache file names, progress and failure reporting. The constructor and saveAI
 * treat the common attributes by hand and must agree with each other, because clone saves an
 * action and builds the copy from that text. Progress is pulled upstream: completion calls
 * computeCompletion, whose base body asks the source on input pin 0 for its own completion.
 * Actions share the identifier counter, and through GlobalParameters the run state, which the
 * failure helpers move to Error.
 */
#include "engine/core/ActionItem.h"


#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/tub/CItemHDReader.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// The next identifier to give out, not the last one used: once an element with idx 7 has been
// read, it is at least 8.
std::atomic<int> actionCounter{1};

}  // namespace

int ActionItem::globalActionCounter() { return actionCounter.load(); }
// Stores without comparing, so a lower value makes the numbers of existing actions come up again.
void ActionItem::setGlobalActionCounter(int value) { actionCounter.store(value); }

// The derived object does not exist yet while this body runs, so nothing here may call isType or
// the tests built on it: they need the pure virtual getTypeName. A null globalParameters is
// accepted, since it is only stored.
ActionItem::ActionItem(XMLNode elementNode, GlobalParameters* globalParameters)
    : color(-1),
      shape(0),
      element(elementNode),
      nPinIn(1),
      nPinOut(1),
      isVariableNPinIn(false),
      isVariableNPinOut(false),
      passWeight1(50),
      passWeight2(50),
      displayKind(1),
      warningFlag(false),
      errorFlag(false),
      heartbeat(0),
      d(new ActionItemPrivate),
      gp(globalParameters),
      stepFunction(nullptr),
      rowProvider(nullptr) {
  d->keyHD = xmlUnsignedLong(element, u"keyHD", 0);
  XMLCSTR force = element.getAttribute(u"forceHDBuffering");
  // Any value at all turns the flag on, "0" included: only its presence counts.
  d->forceHDBuffering = force != nullptr && force[0] != 0;
  XMLCSTR idxText = element.getAttribute(u"idx");
  if (idxText != nullptr) {
    d->idx = xmltoi(idxText, 0);
    // On 64 bits: an identifier at the top of the int range has no next one (graph loading
    // refuses it; other callers must not overflow here).
    const int next = int(std::min<int64_t>(int64_t(d->idx) + 1, INT_MAX));
    // Raises the counter and never lowers it: with the counter at 5, idx 9 moves it to 10, while
    // idx 2 leaves it at 5. A failed exchange reloads current, so the loop also ends when another
    // thread has already gone past next.
    int current = actionCounter.load();
    while (current < next && !actionCounter.compare_exchange_weak(current, next)) {
    }
  } else {
    d->idx = actionCounter.fetch_add(1);
  }
}

ActionItem::~ActionItem() {
  delete d;
  d = nullptr;
}

// ---- Virtual operations with a base body ----

QStringList ActionItem::getAlternativeNames() const { return QStringList(); }

// The copy keeps the keyHD found in the saved text, so its new identifier is what keeps its cache
// file names apart from those of the original.
ActionItem* ActionItem::clone(GlobalParameters* otherGp) {
  QString text;
  save(text, QString());
  GlobalParameters* target = otherGp ? otherGp : gp;
  XMLResults results;
  XMLNode root = XMLNode::parseString(xmlText(text), nullptr, &results);
  if (root.isEmpty()) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Cannot copy the Action (ID %1): %2")
                                      .arg(d->idx)
                                      .arg(QString::fromUtf16(XMLNode::getError(results.error))));
    return nullptr;
  }
  ActionItem* copy = createFromXML(root, target, isScript() ? getScriptKind() : 99);
  if (copy == nullptr) return nullptr;
  // The text carried the original's idx, which the constructor has just read into the copy;
  // without this line two actions would share one identifier.
  copy->d->idx = actionCounter.fetch_add(1);
  // The constructor does not read the module attribute, so it is carried over by hand; otherwise
  // saving the copy would leave it out.
  copy->d->module = d->module;
  if (copy->isRowCounter()) {
    const QString label = RowProcessingServices::counterLabel(copy);
    // Read after the copy took its number, so normally one above its idx. If the copy became 12, n
    // is 13: a label CounterID_4 turns into CounterID_13 and a label Sales into Sales_13.
    const int n = actionCounter.load();
    if (label.startsWith(QStringLiteral("CounterID_")))
      RowProcessingServices::setCounterLabel(copy, QStringLiteral("CounterID_%1").arg(n));
    else
      RowProcessingServices::setCounterLabel(copy, label + QStringLiteral("_%1").arg(n));
  }
  return copy;
}

char ActionItem::init() { return false; }
char ActionItem::close() { return false; }
void ActionItem::wakeAll() {}

float ActionItem::computeCompletion() {
  const ActionItem* source = getActionItemOnInPin(0);
  if (source == nullptr) return -1;
  // The cast is needed because completion stores the figure it computes inside the source.
  return const_cast<ActionItem*>(source)->completion();
}

bool ActionItem::completionIn2Pass() { return false; }

char ActionItem::canRunInParallel(const QString&, bool* ok) {
  if (ok) *ok = false;
  return false;
}

char ActionItem::fullTableRequiredToComputeMetas(int, bool* full) {
  if (full) *full = false;
  return false;
}

// <working directory>/<login>_<type>_<key>-<idx>_pin_<pin>.tub_tarvelin, the login and type
// made safe for a file name.
QString ActionItem::getHDFile(int pin, bool newKey) {
  // The key belongs to the action, not to the pin, so a new one changes the paths of all its pins:
  // ask for it once and pass false for the others. This happens even when gp is null and the
  // returned path is empty.
  if (newKey && !MainUI::keepHDCache()) d->keyHD = MainUI::getNearUniqueRandomID();
  if (gp == nullptr) return QString(QLatin1String(""));
  // The numbers are filled into the last literal before the parts are joined, so a percent sign in
  // the folder or login cannot be taken for a placeholder.
  return gp->workingDir() + QLatin1Char('/') + stringToFilename(MainUI::login()) + QLatin1Char('_') +
         stringToFilename(QString::fromLatin1(getTypeName())) +
         QStringLiteral("_%1-%2_pin_%3.tub_tarvelin").arg(d->keyHD).arg(d->idx).arg(pin);
}

// Integer division drops the last eight digits: key 170000000012345678 gives 1700000000.
uint64_t ActionItem::getHDTime() { return d->keyHD / 100000000ull; }

void ActionItem::clearHDFile() {
  // By the declared number of pins: at the end of a run the pins themselves are already freed,
  // but their files are still on disk.
  const int pins = std::max(nPinOut, int(d->outputPins.size()));
  for (int pin = 0; pin < pins; ++pin) {
    const QString file = getHDFile(pin, false);
    if (cacheFileExists(file)) removeCacheFile(file);
  }
  // Must come after the loop, because the file names contain the key.
  d->keyHD = 0;
}

// ---- Identity and type ----

int ActionItem::getIdx() const { return d->idx; }

// Compares the name given by the virtual getTypeName, not the C++ class, so an action built by a
// plug-in module is recognised as well.
bool ActionItem::isType(ActionType type) const { return ActionTypeNames::sameName(getTypeName(), type); }

// A Macro counts as a script here although the three single tests below all answer false for it.
bool ActionItem::isScript() const {
  return isType(ActionType::JavaScript) || isType(ActionType::RScript) || isType(ActionType::PythonScript) ||
         isType(ActionType::Macro);
}
bool ActionItem::isJSScript() const { return isType(ActionType::JavaScript); }
bool ActionItem::isRScript() const { return isType(ActionType::RScript); }
bool ActionItem::isPyScript() const { return isType(ActionType::PythonScript); }
bool ActionItem::isMultiThread() const { return isType(ActionType::MultithreadRun); }
bool ActionItem::isTubReaderWriter() const { return isTubWriter() || isTubReader(); }
bool ActionItem::isTubReader() const { return isType(ActionType::ReadTub); }
bool ActionItem::isTubWriter() const { return isType(ActionType::WriteTub); }
bool ActionItem::isRowCounter() const { return isType(ActionType::RowCounter); }
bool ActionItem::isParametersFromFile() const { return isType(ActionType::GetParametersFromFile); }
bool ActionItem::isDatabaseAction() const {
  for (ActionType t : {ActionType::ReadODBC, ActionType::UpsertODBC, ActionType::ReadOleDB, ActionType::TeradataWriter,
                       ActionType::OracleOCI}) {
    if (isType(t)) return true;
  }
  return false;
}

bool ActionItem::isNewFile(const XMLNode& node) {
  XMLCSTR name = node.getName();
  return name != nullptr && QString::fromUtf16(name) == QLatin1String("fake");
}

bool ActionItem::mustComputeFull() const { return d->mustComputeFull; }

// ---- Saving ----

void ActionItem::saveAI(QString& out, const QString& extraAttributes, double version) const {
  out += QLatin1Char('<');
  out += QLatin1String(getTypeName());
  if (d->keyHD != 0) out += QStringLiteral(" keyHD='%1'").arg(d->keyHD);
  // Reading tests presence only, so an element that came with '0' is written back as '1' and keeps
  // its meaning.
  if (d->forceHDBuffering) out += QStringLiteral(" forceHDBuffering='1'");
  // A null module is left out, but an empty one that is not null is written.
  if (!d->module.isNull()) writeXmlAttribute(out, "module", d->module);
  out += QStringLiteral(" idx='%1'").arg(d->idx);
  if (version > 2.08) out += QStringLiteral(" v='%1'").arg(QString::number(version, 'g', 6));
  // Inserted as it stands, so the caller passes complete attributes, already quoted and escaped.
  if (!extraAttributes.isNull()) out += QLatin1Char(' ') + extraAttributes;
}

// Neither the constructor nor saveAI consults this table, so a change to a name or default must be
// made in both places.
const AttributeTable& ActionItem::commonAttributes() {
  using R = AttributeRow;
  static const AttributeTable table = {
      R::integer("keyHD", 0, AttributeReader::ByHand)
          .savedByHand()
          .means("key of the action's pin cache files; 0 = none (kept by the run that made them)"),
      R::flag("forceHDBuffering", false, AttributeReader::ByHand)
          .savedByHand()
          .means("every output pin is written to a cache file; any non-empty value, even \"0\", turns it on"),
      R::text("module", QString(), AttributeReader::NotRead)
          .savedByHand()
          .means("the plug-in module of the type, written for the actions of modules"),
      R::integer("idx", 0, AttributeReader::ByHand)
          .savedByHand()
          .means("the action's identifier, unique in the graph; a missing one takes the next free number"),
      R::real("v", 2.08, AttributeReader::ByHand)
          .savedByHand()
          .means("the lowest graph version that reads the element as saved; written above 2.08"),
  };
  return table;
}

AttributeContext ActionItem::attributeContext() const {
  AttributeContext c;
  c.hasGlobalParameters = gp != nullptr;
  // A missing v reads as 0, so the graph's version wins; with a graph at 2.05 and v at 2.1 the
  // result is 2.1.
  if (gp != nullptr) c.version = std::max(gp->version, xmlReal(element, u"v", 0.0));
  return c;
}

void ActionItem::readAttributes(const AttributeTable& table) {
  const AttributeContext context = attributeContext();
  for (const AttributeRow& r : table) r.read(*this, element, context);
}

void ActionItem::saveAttributes(QString& out, const AttributeTable& table, const HandWriter& byHand) const {
  for (const AttributeRow& r : table) {
    // A row that is neither saved by the table nor marked by hand is passed over silently, as is a
    // by-hand row when no byHand was given.
    if (r.savedByTable())
      r.write(out, *this);
    else if (r.save == SaveRule::ByHand && byHand)
      byHand(out, r);
  }
}

// ---- Links and cache files ----

const ActionItem* ActionItem::getActionItemOnInPin(int inPin) const {
  if (inPin < 0 || inPin >= d->inputLinks.size()) return nullptr;
  const InputPinLink* link = d->inputLinks[inPin];
  return link ? link->source : nullptr;
}

bool ActionItem::hasHDFile() {
  // Looks at the existing pins only, unlike clearHDFile: once the pins are freed the answer is
  // false even if files remain on disk.
  for (int pin = 0; pin < d->outputPins.size(); ++pin) {
    const QString file = getHDFile(pin, false);
    if (cacheFileExists(file)) return true;
  }
  return false;
}

// ---- Progress ----

float ActionItem::completion() {
  // The status thread calls this while the run thread works: the cache fields are atomics,
  // relaxed because they only carry a progress figure.
  ActionItemPrivate* p = d;
  constexpr std::memory_order relaxed = std::memory_order_relaxed;
  int tick = p->completionTick.load(relaxed);
  if (tick < 0) return p->completionValue.load(relaxed);
  // Without gp the stamp is constantly 0, so a value computed under it is not computed again.
  const int stamp = gp ? gp->completionStamp.load(relaxed) : 0;
  if (tick == stamp) return p->completionValue.load(relaxed);
  // Taken only if nobody changed it meanwhile: a run thread that fixed the value (negative
  // tick) keeps it fixed.
  if (!p->completionTick.compare_exchange_strong(tick, stamp, relaxed)) return p->completionValue.load(relaxed);
  // This caller has claimed the stamp; others asking during the computation get the previous
  // figure instead of computing it too.
  float c;
  if (!p->hasCachedPin || !p->cacheReady.load(relaxed)) {
    c = computeCompletion();
    // The explicit test is needed because a value that is not a number fails both comparisons;
    // completionIsSumOfAllCompletions returns one when no pin is linked.
    if (std::isnan(c) || c < 0) c = -1;
    else if (c > 1) c = 1;
    // While the cache files are computed, the build is one part of plannedConsumers + 1.
    if (p->hasCachedPin && c >= 0) c /= float(p->plannedConsumers + 1);
  } else {
    // The leading 1 stands for the finished build. With three planned consumers, a half-done build
    // gave 0.5 / 4 = 0.125; afterwards, readers at 1, 0.5 and 0 give (1 + 1.5) / 4 = 0.625.
    float sum = 1;
    for (OutputPin* pin : p->outputPins)
      for (CItemHDReader* r : pin->readers) sum += r->completion();
    c = sum / float(p->plannedConsumers + 1);
  }
  p->completionValue.store(c, relaxed);
  return c;
}

float completionIsSumOfAllCompletions(const ActionItem* action) {
  float sum = 0;
  int n = 0;
  for (int k = action->nPinIn - 1; k >= 0; --k) {
    const ActionItem* source = action->getActionItemOnInPin(k);
    if (source == nullptr) continue;
    float c = const_cast<ActionItem*>(source)->completion();
    // An unknown source (-1) counts as 0 but still enters the mean: sources at 0.5 and -1 give
    // 0.25, while an unlinked pin is not counted at all.
    if (!(c > 0)) c = 0;  // also a value that is not a number
    if (c > 1) c = 1;
    sum += c;
    ++n;
  }
  if (n == 0) return std::nanf("");
  return sum / float(n);
}

float computeTwoPassCompletion(const ActionItem* action, float f) {
  const float w2 = action->d->completionWeight2;
  // With both weights at 0.5, a source at 0.8 gives 0.4 before the second pass starts, and f = 0.5
  // gives 0.75 during it. An unknown source stays negative after the multiplication, which
  // completion turns into -1.
  if (f > 0) return std::min(1.0f, w2 + (1 - w2) * f);
  const ActionItem* source = action->getActionItemOnInPin(0);
  if (source == nullptr) return -1;
  return const_cast<ActionItem*>(source)->completion() * action->d->completionWeight1;
}

// ---- Partition copies ----

void ActionItem::copyMetaFromMasterAction() {
  ActionItem* master = d->masterAction;
  if (master == nullptr || d->outputPins.isEmpty()) return;
  for (int pin = d->outputPins.size() - 1; pin >= 0; --pin) {
    // A pin the master does not have keeps its metadata as it is.
    if (pin >= master->d->outputPins.size()) continue;
    const OneRow* from = master->d->outputPins[pin]->outputRow;
    OneRow* to = d->outputPins[pin]->outputRow;
    const int n = from->sz();
    to->setNumberOfColumns(n);
    to->setSortInfos(from->sortInfos());
    QVector<QString> names(n);
    QVector<MetaInfo> types(n);
    // A master row without types still yields a full list of n entries, each Unknown, so names and
    // types have the same length.
    const bool typed = from->vMetaData() != nullptr;
    for (int i = 0; i < n; ++i) {
      names[i] = from->colName(i);
      types[i] = typed ? from->getMetaType(i) : MetaInfo(MetaInfo::Unknown, 0);
    }
    to->setColName(names);
    to->setMetaData(types);
  }
}

bool ActionItem::cacheFileExists(const QString& file) const {
  if (file.isEmpty()) return false;
  YrimFileInfo info(gp, file);
  // Only an answer of exactly 1 counts as existing; any other result is treated as no file.
  return info.exists() == 1;
}

void ActionItem::removeCacheFile(const QString& file) const {
  if (file.isEmpty()) return;
  YrimFileInfo info(gp, file);
  info.remove(true);
}

void ActionItem::renameCacheFile(const QString& file, const QString& newFile) const {
  const int slash = file.lastIndexOf(QLatin1Char('/'));
  const int newSlash = newFile.lastIndexOf(QLatin1Char('/'));
  // Pin files of one action always lie in the one working directory.
  if (slash < 0 || slash != newSlash || file.leftRef(slash) != newFile.leftRef(newSlash)) return;
  // Clears the target name first; between this step and the rename, no file bears the new name.
  if (cacheFileExists(newFile)) removeCacheFile(newFile);
  // The rename is asked of the folder with bare names: /w/a.tub to /w/b.tub becomes folder /w/,
  // a.tub and b.tub.
  YrimFileInfo folder(gp, file.left(slash + 1));
  folder.rename(file.mid(slash + 1), newFile.mid(newSlash + 1));
}

GlobalParameters::RunningState ActionItem::runState() const {
  return gp ? gp->runningState.load() : GlobalParameters::Complete;
}

void ActionItem::setRunError() {
  // Replaces whatever state the run was in.
  if (gp) gp->runningState.store(GlobalParameters::Error);
}

bool ActionItem::fail(const QString& message) {
  MainUI::addLog(MainUI::Error, message);
  return failLogged();
}

bool ActionItem::failLogged() {
  // Set even without gp, so the failure can still be seen on the action when there is no run state
  // to change.
  errorFlag = true;
  setRunError();
  return true;
}

bool ActionItem::judgeReadStatus(int status) {
  if (status > 2) return failLogged();
  // The run goes on after a warning; a status of 0 or below leaves both flags as they were, so an
  // earlier error is not cleared.
  if (status > 0) warningFlag = true;
  return false;
}
