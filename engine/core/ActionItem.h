#pragma once
// ActionItem: the base class of every action of a graph (built-in, script and plug-in
// types). It holds what all actions share: the XML element and the common attributes, the
// numbers of pins, the flags, the progress, the private part with the pins, and the two
// function pointers through which the pull protocol drives the action.
//
// Ownership. An action owns its private part (and through it its pins, their rows, cache
// writers and readers) and keeps a handle on its XML element. It never owns its
// GlobalParameters, which must outlive it. Rows handed out by the pull operations belong to
// the producing action (or to a reader of its cache file) and stay valid until the consumer
// pulls again on the same input.
//
// Threads. An action is pulled by one thread at a time, except for a shared cache (the
// first puller builds the cache files while the others wait on the cache gate) and for the
// partition copies of a parallel segment, which synchronise with their master through the
// metadata-ready and copies-done semaphores. Actions are created by one thread.

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>

#include "engine/core/ActionAttributes.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/core/GlobalParameters.h"
#include "foundation/XMLNode.h"

class ActionItem;
class ActionItemPrivate;
class OneRow;
class OutputPin;
class PinOutMetaData;
class RowBlock;

// One unit of an action's work: at most one new row per output pin. True when the action
// has finished or failed.
using StepFunction = bool (*)(ActionItem*);
// The next row of an output pin for one consumer (its reader index); null when no further row
// comes.
using RowProvider = const OneRow* (*)(ActionItem* action, int pin, int reader);

class ActionItem {
 public:
  // ---- Virtual operations, in slot order ----

  // The type name, which is also the XML element name.
  virtual const char* getTypeName() const = 0;
  // Other names the registry accepts for the type: none by default.
  virtual QStringList getAlternativeNames() const;
  // An independent copy, made by saving the action and building a new one from the text;
  // gp null keeps the action's own. The copy gets a new identifier. Null when the saved text
  // cannot be read back.
  virtual ActionItem* clone(GlobalParameters* gp);
  // Appends the action's element to out, beginning with saveAI.
  virtual void save(QString& out, const QString& extraAttributes) = 0;
  // Before the run; true on a configuration error (logged).
  [[nodiscard]] virtual char init();
  // After the run; true on error.
  virtual char close();
  // Installs the action's first step function.
  virtual void resetStepFunction() = 0;
  // Releases the action's own waits (threads, semaphores); nothing by default.
  virtual void wakeAll();
  // Completion of the action linked to input pin 0; -1 without such an action.
  virtual float computeCompletion();
  // True when the progress has two passes.
  virtual bool completionIn2Pass();
  // *ok false and false by default: the action cannot run in a parallel segment.
  virtual char canRunInParallel(const QString& partitionColumn, bool* ok);
  // *full false and false by default; true means error.
  virtual char fullTableRequiredToComputeMetas(int inputPin, bool* full);
  // Path of the cache file of an output pin (see the file layout in the .cpp). newKey asks
  // for a fresh cache key first, unless the process keeps its cache files. Empty without
  // GlobalParameters.
  virtual QString getHDFile(int pin, bool newKey);
  // Creation time of the cache key, in seconds.
  virtual uint64_t getHDTime();
  // Deletes the cache files of every output pin, then forgets the key.
  virtual void clearHDFile();
  virtual ~ActionItem();
  // A new action of the same class built from element; scriptKind is 99 for actions that are
  // not scripts.
  virtual ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) = 0;
  // The kind clone passes to createFromXML: 99, or the script kind of a script action.
  virtual int getScriptKind() const { return 99; }
  // The block pull, producer side. True when the action can hand out the rows of output pin
  // pin as blocks (RowBlock.h); false by default. Asked once, before anything is pulled.
  virtual bool offersBlocks(int pin) const;
  // The next block of pin's rows, valid until the next call; null at the end of the rows, on a
  // failure (logged, errorFlag set, the run moved to Error) or when the run leaves Running. At
  // its first call only, the action may set *declined and return null: its consumer then pulls
  // the rows one by one from the first (the action keeps its step function ready for that).
  // Only getNextBlockFromInPin calls it.
  virtual const RowBlock* nextBlock(int pin, bool* declined);

  // An action owns its private part: copying would share and free it twice. Use clone.
  ActionItem(const ActionItem&) = delete;
  ActionItem& operator=(const ActionItem&) = delete;

  // ---- Identity and type ----

  int getIdx() const;
  bool isScript() const;
  bool isJSScript() const;
  bool isRScript() const;
  bool isPyScript() const;
  bool isMultiThread() const;
  bool isTubReaderWriter() const;
  bool isTubReader() const;
  bool isTubWriter() const;
  bool isRowCounter() const;
  bool isParametersFromFile() const;
  // The plug-in types that write to or read from databases: their runs go to the log table.
  bool isDatabaseAction() const;
  // True when this action's type name is the one of type.
  bool isType(ActionType type) const;
  // True when node is named "fake".
  static bool isNewFile(const XMLNode& node);
  bool mustComputeFull() const;

  // The process-wide counter that numbers actions without an "idx" attribute; starts at 1.
  static int globalActionCounter();
  static void setGlobalActionCounter(int value);

  // ---- Attributes and saving ----

  // The attributes every action has: keyHD, forceHDBuffering, module, idx and v, read by the
  // base constructor and written by saveAI themselves.
  static const AttributeTable& commonAttributes();
  // What the defaults of the element's attributes depend on: the graph's version (or the
  // element's "v" when higher) and whether there are GlobalParameters.
  AttributeContext attributeContext() const;

  // Appends the opening of the element with the common attributes, without closing the tag:
  // "<type", keyHD when set, forceHDBuffering='1' when set, module when not null, idx
  // always, v when version is above 2.08, then " " + extraAttributes when not null.
  void saveAI(QString& out, const QString& extraAttributes, double version) const;
  // Appends every attribute of table that the table saves, in the table's order; byHand (when
  // given) is called, in that order too, for each row the table marks saved by hand.
  using HandWriter = std::function<void(QString& out, const AttributeRow& row)>;
  void saveAttributes(QString& out, const AttributeTable& table, const HandWriter& byHand = HandWriter()) const;

  // ---- Parameter expansion (texts written in the graph only; see engine/core/Expansion.h) ----

  // evaluateExpression with this action and gp (which may be null).
  QString expandString(const QString& text) const;
  // expandFilePath with this action and gp.
  QString expandFile(const QString& text, bool* failed = nullptr) const;
  // The name of one part of a split output: expandOutputFilePath with this action and gp;
  // *failed (may be null) is set when the expression failed and the result is its error text.
  QString expandOutputFile(const QString& text, const QString& splitValue, bool* failed = nullptr) const;
  // A path read from data (a row, a data file): the graph-relative rule only, never run as an
  // expression.
  QString expandDataFile(const QString& path) const;

  // ---- Links and cache files ----

  // The source of input pin inPin; null outside the pins, without link or without source.
  const ActionItem* getActionItemOnInPin(int inPin) const;
  // True when the cache file of some output pin exists.
  bool hasHDFile();

  // ---- Progress ----

  // The completion in 0..1, -1 when unknown; recomputed at most once per completion stamp
  // of gp.
  float completion();

  // ---- Producer side of the pull protocol (the pin must exist) ----

  OneRow* getOutputRowForOutputPin(int pin);
  void setRowReadyForOutput(int pin);
  bool isRowReadyForOutput(int pin) const;
  // Rows produced on the pin so far.
  uint64_t getCountRowsForOutputPin(int pin) const;
  PinOutMetaData* getMetaDataForOutputPin(int pin);

  // ---- Consumer side ----

  // The next row of an input pin; null at its end, for an unconnected or unknown pin, and
  // whenever the run state leaves Running. Valid until the next pull on the same input.
  const OneRow* getNextRowFromInPin(int inPin);
  // The row last handed out on that input, without advancing; null under the same
  // conditions.
  const OneRow* getCurRowFromInPin(int inPin) const;
  // The block pull: the next block of rows of an input pin, valid until the next pull on that
  // input; null at the end of the rows and under the conditions of getNextRowFromInPin. The
  // source hands out blocks only to the one consumer of a streamed pin (no cache file, no
  // shared cache, outside parallel segments) and only when it offers them; otherwise the first
  // call sets *rowsInstead, returns null and consumes nothing, and the consumer pulls rows.
  // A consumer makes its first pull on an input a block pull or a row pull and keeps to it.
  const RowBlock* getNextBlockFromInPin(int inPin, bool* rowsInstead);

  // ---- Cache tests ----

  // True when the cache file of pin exists and is a complete Tub file: for a pin cache a
  // regular file whose block headers walk whole to its end (PinCacheReuse.h).
  char isPinsBufferized(int pin);
  // False as soon as a pin to be cached (every pin when forceHDBuffering is set) has no
  // complete cache file; true otherwise, also without output pins.
  char areAllPinsBufferized();

  // ---- Row providers, installed in rowProvider ----

  // The first provider of every action: reuse of a complete cache file, cache writing,
  // streaming, the shared cache and its gate.
  static const OneRow* initialRowProvider(ActionItem* action, int pin, int reader);
  // Installed by the first streamed row: only calls the step function.
  static const OneRow* streamingRowProvider(ActionItem* action, int pin, int reader);
  // Serves every consumer from its own reader of the pin's cache file.
  static const OneRow* cacheRowProvider(ActionItem* action, int pin, int reader);
  // No further row.
  static const OneRow* endOfRowsProvider(ActionItem* action, int pin, int reader);

  // Value answered instead of a row by the pull that only fills the cache files: an address no
  // row can have.
  static constexpr uintptr_t kFillCacheMarkerAddress = 1;
  static const OneRow* fillCacheMarker() { return reinterpret_cast<const OneRow*>(kFillCacheMarkerAddress); }

  // What heartbeat is set to before every call of the step function.
  static constexpr int kHeartbeatBeforeStep = 10;

  // Logs message at level Error, sets errorFlag and moves the run to Error; returns true, so
  // that a failing init or step reads `return fail(...)`.
  bool fail(const QString& message);
  // The same for a failure whose reason is logged already (or by design not at all).
  bool failLogged();
  // The judgement of a Tub reader's readStatus after a file: above 2 a failure that the reader
  // has logged (failLogged, true); 1 or 2 a warning of the action; false but for a failure.
  bool judgeReadStatus(int status);

  // ---- Data, in this order ----

  int color;           // display colour 0xAARRGGBB; -1 until a concrete action sets it
  int shape;           // display shape code; 0 until a concrete action sets it
  XMLNode element;     // the element the action was built from
  int nPinIn;
  int nPinOut;
  bool isVariableNPinIn;
  bool isVariableNPinOut;
  int passWeight1;     // percent
  int passWeight2;     // percent
  int displayKind;
  bool warningFlag;
  bool errorFlag;
  int heartbeat;       // kHeartbeatBeforeStep before every step
  ActionItemPrivate* d;  // owned
  GlobalParameters* gp;  // not owned
  StepFunction stepFunction;
  RowProvider rowProvider;

 protected:
  // Reads the common attributes of element (keyHD, forceHDBuffering, idx); see the .cpp.
  ActionItem(XMLNode element, GlobalParameters* gp);

  // Reads every attribute of table that the table reads (names in any case) into its member;
  // the first thing each constructor does after the base.
  void readAttributes(const AttributeTable& table);

  // Copies the output metadata of the master of a partition copy into the copy's output rows,
  // pin by pin. Does not wait: the caller first takes a permit of the master's metaReady and
  // checks that the run is still Running.
  void copyMetaFromMasterAction();

  // The run state of gp; Complete without gp, so that nothing is pulled.
  GlobalParameters::RunningState runState() const;
  // Moves the run to Error (when there is a gp).
  void setRunError();

 private:
  friend class ETLEngine;
  friend class PinCacheReuse;

  // The body of initialRowProvider: the gate, then pullRow.
  const OneRow* getNextRow(int pin, int reader);
  const OneRow* pullRow(int pin, int reader);
  // The shared cache: every pin computed into its file, then every consumer served from it.
  const OneRow* pullSharedCache(OutputPin* pin, int reader);
  // Prepares every reader of every pin on its pin's cache file; false (logged, run state Error,
  // errorFlag set) when the file of a cached pin cannot be found.
  bool prepareCacheReaders();
  // Writes the pending row of pin (and counts it unless it is the requested one); false on
  // a failed write (run state Error, errorFlag set).
  bool writePendingRow(OutputPin* pin, bool requested);
  // The one puller that holds the shared-cache gate opens it for every other: partition
  // mode back to -1 and 1000 permits. Does nothing when the gate is already open.
  void openCacheGate();
  // Waits for a permit of the gate; false when the run leaves Running first.
  bool takeCacheGate();
  // Serves the pending row of pin to reader.
  const OneRow* serveRow(OutputPin* pin, int reader);
  // True when output pin pin may be handed out as blocks: nothing served yet, one consumer,
  // streamed without any cache file, outside parallel segments, and offersBlocks(pin).
  bool blockPullPossible(int pin);
  // One block of pin from nextBlock, counted; null at the end (the action then finished).
  const RowBlock* pullBlock(int pin, bool* declined);

  // How the step loop ended: a row ready on the requested pin, the step function's end, the
  // run left Running, or the after-step work failed.
  enum class StepEnd { RowReady, Ended, Stopped, Failed };
  // The one step loop of every puller: calls the step function, then afterStep() (false: a
  // failure), until the step function ends, the run leaves Running, or pin (when not null) has
  // a row ready. The rows of an ending step are left to the caller.
  template <class AfterStep>
  StepEnd stepUntilReady(OutputPin* pin, AfterStep afterStep);
  // The one tail: the pending row of pin to reader while the run is Running, else no row.
  const OneRow* serveOrEnd(OutputPin* pin, int reader);
  // Cache files through the file-system facade, so that a working directory on the S3 drive
  // works too.
  bool cacheFileExists(const QString& file) const;
  void removeCacheFile(const QString& file) const;
  // Gives file the name newFile (replacing it); a failure is logged by the facade.
  void renameCacheFile(const QString& file, const QString& newFile) const;
};

// The mean, over the linked input pins, of the sources' completion clamped to 0..1; not a
// number without a linked pin.
float completionIsSumOfAllCompletions(const ActionItem* action);
// Two passes: with f > 0, min(1, w2 + (1 - w2) * f); else the completion of the source of
// input pin 0 times w1, or -1 without such a source.
float computeTwoPassCompletion(const ActionItem* action, float secondPassFraction);
