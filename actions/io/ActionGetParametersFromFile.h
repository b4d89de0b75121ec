#pragma once
// GetParametersFromFile: reads parameter files of name=value lines. With job 0 their entries
// become global parameters of the graph (run before any other action is initialised when
// runBeforeEverything is set); any other job emits them as a two-column table "Names" /
// "Values", ordered by name, and sets nothing. No input pin, one output pin.
//
// The file list is cut at its last separator entry: the entries after it are the defaults
// group, those before it the overriding group. Each group is read from its last entry to its
// first and each file from its last line to its first, a later application replacing an
// earlier one: the first line of a file wins, the entry nearest the separator wins among the
// defaults, "-D" names are kept against the defaults, and the overriding group replaces any
// value. Parameter files are local files, read directly.
//
// Ownership. The cells of the output row live in rowArena (or are the shared null text) and
// stay valid until the next step, init or close.

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/RowBuffer.h"

struct ParamFileEntry {
  QString name;  // null: the separator entry
  int32_t o = 0;  // a missing file: 0 an error, 1 a warning, 2 nothing
};

// "job": what the action does with the pairs it reads.
enum class ParameterJob { SetParameters = 0, Table };
inline ParameterJob parameterJob(int n) { return n == 0 ? ParameterJob::SetParameters : ParameterJob::Table; }

class ActionGetParametersFromFile : public ActionItem {
 public:
  // Reads the attributes of attributeTable() and the "c" children: comm='1' is the separator,
  // else f (the file) and o. Without children: the separator, (":/config.cfg", 0),
  // (":/default_config.cfg", 2).
  ActionGetParametersFromFile(XMLNode element, GlobalParameters* gp);
  ~ActionGetParametersFromFile() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::GetParametersFromFile); }
  void save(QString& out, const QString& extraAttributes) override;
  // Forgets the table position; never an error.
  char init() override;
  // Empties the collected pairs and frees the arena; never an error.
  char close() override;
  void resetStepFunction() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // True when the run planner is to call run before the graph (runBeforeEverything, job 0).
  bool mustRunBeforeGraph() const;
  // Reads every file into the global parameters and logs them; true when a required file is
  // missing (reported, run state Error).
  bool run();
  // The non-empty lines of one file (its name expanded). True on failure: a missing file with
  // o 0 (reported); with o 1 (a warning) or 2 the lines are empty and the result false.
  bool readParameterFile(const QString& name, int o, QStringList* lines);
  // One file into the global parameters; keepCommandLine leaves "-D" names alone.
  bool parseParameterLines(const QString& name, int o, bool keepCommandLine);
  // One file into the collected pairs; hidden names keep their "*".
  bool collectParameterLines(const QString& name, int o, bool keepCommandLine);

  static bool step(ActionItem* action);

  static QVector<ParamFileEntry> defaultList();

  QVector<ParamFileEntry> files;
  bool runBeforeEverything = true;
  bool printInLog = true;
  bool trim = true;
  int32_t job = 0;  // a ParameterJob, kept as read
  QMap<QString, QString> pairs;  // ordered by UTF-16 code units
  bool positioned = false;       // the table has been collected
  QMap<QString, QString>::const_iterator position;
  RowBuffer rowArena;

 private:
  // The index of the last separator entry, -1 without one.
  int separatorIndex() const;
};
