#pragma once
// ActionScript: the base of the actions whose work is a script. Its definition element gives
// the pins, the user-facing description, the typed parameters and the script text (plain, or
// enciphered with the script key variant); a definition without a script takes its code from
// the named-script library by its id. Subclasses (the Generic action) own the engine and the
// run; this class reads and writes the definition and turns parameters into script variables.
//
// Ownership: the action owns its ScriptParameters. Rows returned by firstRowForParameter
// belong to the upstream action and stay valid until the next pull on that pin.
//
// Threads: built by the thread that loads the graph; the parameter initialisation runs on the
// thread that pulls from the action, in that action's own engine.

#include <QScriptEngine>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <cstdint>

#include "engine/core/ActionItem.h"

class ActionScript;
class OneRow;

// One typed user parameter of a script action; it becomes the script variable named id.
// Types: onecolumn, manycolumns, onefilesave, onefileopen, onedir, manyfilesopen, globalparam,
// string, password, color, combobox, bool, double, allcolumns. Another type name is kept and
// written back, reads no value and becomes no variable.
class ScriptParameter {
 public:
  // Reads one "Parameter" element.
  ScriptParameter(const XMLNode& element, ActionScript* owner);
  // Appends the "Parameter" element; file and folder paths are rewritten relative to the
  // graph's folder (gp, may be null) and kept in that form.
  void save(QString& out, GlobalParameters* gp);
  // Column, file, folder, global-variable and password values become empty; lists empty lists.
  void resetValue();

  ActionScript* owner;  // not owned
  QString type;
  QString id;
  QString text;
  QVariant value;
  QString meta;
  // A stored password that does not decipher with this installation's keys: written back as
  // it stands, so that a save (a clone) does not replace the secret; the value stays empty.
  QString undecipheredPassword;
};

// The script text of a definition.
struct ScriptSource {
  bool crypted = false;
  QString script;
  QString header;  // enciphered scripts only: the text before the script
  // The Base64 text of an enciphered script that neither deciphers nor is found in the library:
  // written back unchanged.
  QString undecipheredText;
};

class ActionScript : public ActionItem {
 public:
  // Builds the action part from element and reads the definition. typeName is the type of the
  // subclass (the library lookup needs it before the subclass exists).
  ActionScript(const char* typeName, XMLNode element, int scriptKind, GlobalParameters* gp);
  ~ActionScript() override;

  // The attributes of the definition, in save order, with the blanks and line ends each is
  // written with.
  static const AttributeTable& attributeTable();

  // The definition element without its closing tag (the subclass writes it after its own).
  void save(QString& out, const QString& extraAttributes) override;
  int getScriptKind() const override { return scriptKind; }

  // The id, which names the script in every message.
  QString getScriptId() const { return id; }
  // idx and cache key to 0, forceHDBuffering off, then resetValue of every parameter.
  virtual void resetParameters();

  // Evaluates script in engine (file "L", line 1). On an uncaught exception: the precompile
  // message at level Error, run state Error, error flag; true then.
  bool precompileScript(QScriptEngine* engine, const QString& script);
  // Sets the script variable of parameter p in engine. True when the initialisation failed and
  // the caller must stop. namesOnly gives column parameters their names instead of indexes.
  bool initParameterVariables(ScriptParameter* p, QScriptEngine* engine, bool namesOnly, bool abort);
  // The row a column parameter is checked against: the first row of its pin (pulled once,
  // then kept for the script's first getNextRow); null when there is none (logged).
  const OneRow* firstRowForParameter(ScriptParameter* p, bool abort);
  // The index of column name in row; -1 when absent (logged, flags set).
  int checkParameterColumn(ScriptParameter* p, const OneRow* row, const QString& name, bool abort);

  // Per input pin, for one run. 0 nothing fetched, 1 a row fetched ahead, 2 ordinary pulling.
  QVector<unsigned char> inputReadState;
  QVector<int32_t> lastColumnCount;

  // ---- The definition, in this order ----
  QString longName;
  int scriptKind;
  QString id;
  QString orignalId;  // (sic) the attribute's spelling in stored graphs
  QString description;
  QString author;
  QString image;
  QString tags;
  QString pdf;
  QString pdfDestination;
  QString meta;
  QStringList keywords;
  bool abortOnMissingColumn = true;
  double revision = 0.01;
  double version = 2.08;
  ScriptSource source;
  QVector<ScriptParameter*> parameters;  // owned
  int32_t nPinInMax = 0;
  int32_t nPinOutMax = 0;
  int32_t nPinInMin = 1;
  int32_t nPinOutMin = 1;
  int32_t callCounter = 0;
  int64_t le = 0;

 protected:
  // Sizes inputReadState and lastColumnCount for nPinIn pins, every state 0.
  void resetInputReadStates();

 private:
  void readScriptSource(const XMLNode& element);
  void writeScriptSource(QString& out) const;
};

// "#" and six hexadecimal digits: 0xFF000000 | rgb. Anything else, or a missing text: -1.
int colorFromText(const QString& text);
// "#" and the six lower-case hexadecimal digits of the low 24 bits.
QString colorToText(int color);
// "&" and "<" escaped, then one leading and one trailing blank, tab, CR or LF as a character
// reference, so that the reader's trimming keeps them.
QString escapeParameterText(const QString& text);
// The shortest text that reads back (xmltof) to the same double.
QString doubleToParameterText(double value);

// The id of a script action; empty for any other action. Messages about an action name a
// script action by it.
QString scriptIdOfAction(const ActionItem* action);

// The maker of the "Generic" action that the services hand to the factory; set before
// registerScriptActionServices.
using GenericActionMaker = ActionItem* (*)(XMLNode element, int scriptKind, GlobalParameters* gp);
void setGenericActionMaker(GenericActionMaker maker);

// The table of the script action services: the Generic maker, the named-script lookup and the
// script-text test. Registered once at start-up by the script runtime.
void registerScriptActionServices();
