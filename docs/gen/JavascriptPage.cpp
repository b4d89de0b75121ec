// docs/javascript.md: the guide to the Generic action, then the list of every script function,
// class and constant. The list is read from the tables the script runtime installs from (the
// global table of script/engine/ScriptEngineSetup.cpp and the Generic table of
// script/actions/ActionGeneric.cpp, whose rows carry their arguments and meanings) and from a
// real engine set up as a Generic action's: every name the engine holds must have a meaning and
// every meaning must name something the engine holds. The methods of the script classes are
// read from one object of each class, their meanings kept below by class and name, checked the
// same two ways.

#include <QFile>
#include <QScriptEngine>
#include <QScriptValueIterator>
#include <QSet>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <vector>

#include "docs/gen/DocsPages.h"
#include "engine/core/GlobalParameters.h"
#include "foundation/XMLAttributes.h"
#include "foundation/XMLNode.h"
#include "script/actions/ActionGeneric.h"
#include "script/engine/ScriptEngineSetup.h"

namespace {

// The build gives TARVELIN_SOURCE_DIR as a string literal, which QStringLiteral needs. Every file
// the page reads or names to the engine is this folder, a slash and a path relative to it, so the
// paths in the constants below must not begin with a slash.
const QString kSourceDir = QStringLiteral(TARVELIN_SOURCE_DIR);

// The complete graph of the guide, one of the examples that the console case runs, and the file
// that case expects it to write.
const char kExampleGraph[] = "examples/add_tax.tarvelin";
const char kExampleOutput[] = "tests/e2e/cases/examples/sales_with_tax.expected";

// Globals that a Generic engine holds beside the rows of the two tables.
struct ExtraGlobal {
  // The name must be a global of the finished engine: javascriptPage looks it up there and gives
  // no page when it is absent. The same name also counts as described, which keeps the opposite
  // check from reporting it.
  const char* name;
  // Printed in brackets after the name, as in "(text)", because these globals are listed as values
  // and not as functions.
  const char* type;
  const char* meaning;
};
// These rows carry no binding, so javascriptPage prints them at the end of the section for scripts
// with a graph. A global that the runtime installs outside its two tables needs a row here, or the
// page is refused.
const ExtraGlobal kExtraGlobals[] = {
    {"tempDir", "text", "the graph's working folder, where cache files and sort tapes go"},
};

// How the guide makes one object of each script class, to read its members.
struct ClassSample {
  // Must equal the name of a constructor in one of the two tables, and the owner of the class's
  // rows in kMembers. readClasses joins the three by this text.
  const char* constructor;
  const char* expression;  // %1: the path of a graph file, as a script text
};
// The order here is the order of the classes on the page. A new script class needs a row here and
// its members in kMembers, since readClasses refuses a constructor without a sample. Each
// expression is really evaluated, so it must give an object without throwing; TarvelinGraph is
// given the path of a graph in the examples folder.
const ClassSample kSamples[] = {
    {"Row", "new Row(2)"},
    {"ProcessRunner", "new ProcessRunner()"},
    {"TarvelinFile", "new TarvelinFile()"},
    {"TarvelinGraph", "new TarvelinGraph(%1)"},
    {"KeepBests", "new KeepBests(3)"},
    {"ByteArray", "new ByteArray('abc')"},
    {"DateTool", "new DateTool('yyyyMMdd')"},
    {"ETTool", "new ETTool(ETUnit_day, '20240101 00:00:00')"},
};

// The members of the script objects: methods with their arguments, value properties with their
// type, and the constants that making the first object installs.
struct Member {
  // Owner and name together are the key of a row. A name alone is not enough: KeepBests and ETTool
  // both have "add", and TarvelinFile and ByteArray both have "size".
  const char* owner;
  const char* name;
  // Holds one of three things, and the engine decides which: the argument list of a method ("i,
  // value"), the type of a value property ("integer"), or the value of an installed constant ("2"
  // for PR_AbortIfFail). An empty text is right for a method without arguments, which prints as
  // "nJobs()".
  const char* arguments;
  const char* meaning;
};
// Within a class, the page keeps the order of these rows, after splitting them into values,
// methods and constants. A row whose name the engine lacks and an engine name without a row both
// stop the page, so adding, renaming or removing a member in the runtime means changing this table
// too.
const Member kMembers[] = {
    {"Row", "col", "i", "the value of column i: a number, a text or null (missing); `i` is an index, never a name"},
    {"Row", "setColumn", "i, value", "column i takes the value, converted to the column's type"},
    {"Row", "write", "[pin]", "appends the row's columns to the output row of the pin (default 0)"},
    {"Row", "isNull", "boolean", "true for the object `getNextRow` gives after the last row"},
    {"Row", "nColumn", "integer", "the number of columns (of the last row, for the end-of-rows object)"},

    {"ProcessRunner", "addJob", "program[, arguments][, folder][, retries]", "adds a program to the list of jobs"},
    {"ProcessRunner", "addTarvelinJob", "graph[, options][, folder][, retries]", "adds a run of another graph by the console"},
    {"ProcessRunner", "run", "[nWorkers[, abortPolicy[, maxDelay]]]",
     "runs the list of jobs on that many workers, retrying failures; the highest exit code"},
    {"ProcessRunner", "r", "[nWorkers[, abortPolicy[, maxDelay]]]", "the same as `run`"},
    {"ProcessRunner", "runImmediate", "program[, arguments][, folder]", "runs one program now; its exit code"},
    {"ProcessRunner", "ri", "program[, arguments][, folder]", "the same as `runImmediate`"},
    {"ProcessRunner", "runImmediateExtended", "program[, arguments][, folder[, encoding[, input]]]",
     "runs one program now with its output captured: an object with `errorLevel`, the output and the time taken"},
    {"ProcessRunner", "rie", "program[, arguments][, folder[, encoding[, input]]]", "the same as `runImmediateExtended`"},
    {"ProcessRunner", "runTarvelin", "graph[, options][, folder]", "runs another graph by the console now; its exit code"},
    {"ProcessRunner", "ra", "graph[, options][, folder]", "the same as `runTarvelin`"},
    {"ProcessRunner", "runDetached", "program[, arguments][, folder]",
     "starts a program that outlives the console; true when it started"},
    {"ProcessRunner", "listJobs", "", "the jobs of the list, as an array of objects"},
    {"ProcessRunner", "nJobs", "", "the number of jobs in the list"},
    {"ProcessRunner", "setVerbose", "[level]", "how much of the jobs the log shows (default 1)"},
    {"ProcessRunner", "PR_NeverAbort", "0", "abort policy: run every job once, whatever the others do"},
    {"ProcessRunner", "PR_NeverAbortButRetry", "1", "abort policy of `run`: retry a failed job, never stop the others"},
    {"ProcessRunner", "PR_AbortIfFail", "2", "abort policy: stop the run at the first job that fails"},
    {"ProcessRunner", "PR_AbortIfWarning", "3", "abort policy: stop the run at the first job that fails or warns"},

    {"TarvelinFile", "copy", "source, destination[, overwrite]", "copies files; 0 on success"},
    {"TarvelinFile", "move", "source, destination[, overwrite]", "moves files; 0 on success"},
    {"TarvelinFile", "deleteFile", "path[, force]", "deletes files; 0 on success"},
    {"TarvelinFile", "mkDir", "path", "makes a folder; 0 on success"},
    {"TarvelinFile", "size", "path", "the size of the file in bytes"},
    {"TarvelinFile", "exist", "path", "0 when nothing is there, 1 for a file, 2 for a folder"},

    {"TarvelinGraph", "filePath", "text", "the path of the graph file"},
    {"TarvelinGraph", "tempLocation", "integer", "where its working folder comes from: 0 the system's, 1 the settings', 2 its own"},
    {"TarvelinGraph", "isOk", "", "true when the file was read"},
    {"TarvelinGraph", "hasChanged", "", "true when the object was changed since it was read or saved"},
    {"TarvelinGraph", "save", "[path[, full]]", "writes the graph (by default over its file; full: hidden values too); 1 when written"},
    {"TarvelinGraph", "saveForVersioning", "[path[, resetUsers]]", "writes the graph plain, in UTF-8 and without cache keys, for version control"},
    {"TarvelinGraph", "setEncryption", "on", "whether the graph is saved enciphered (needs an admin password)"},
    {"TarvelinGraph", "setEncoding", "name", "saves the graph in UTF-8 (a name ending with 8) or UTF-16"},
    {"TarvelinGraph", "getFiles", "", "what each action reads and writes: an array of `{action, direction, type, fileName, extra}`"},
    {"TarvelinGraph", "getGP", "", "the global variables, as an array of objects"},
    {"TarvelinGraph", "setGP", "name, value", "sets or adds a global variable"},
    {"TarvelinGraph", "getUsers", "", "the users, as an array of objects"},
    {"TarvelinGraph", "addUser", "login", "adds a user"},
    {"TarvelinGraph", "removeUser", "login", "removes a user"},
    {"TarvelinGraph", "hasUserPassword", "login", "true when the user has a password"},
    {"TarvelinGraph", "setUserPassword", "login, password", "sets a user's password"},
    {"TarvelinGraph", "setUserAdmin", "login, flag", "gives or takes the administrator's rights"},
    {"TarvelinGraph", "setUserExpirationDate", "login, yyyyMMdd", "the last day of a user (an empty text: none)"},
    {"TarvelinGraph", "setUserEditGP", "login, flag", "whether the user may change the global parameters"},
    {"TarvelinGraph", "setUserEditGraph", "login, flag", "whether the user may change the graph"},
    {"TarvelinGraph", "setUserReadDB", "login, flag", "whether the user may read databases"},
    {"TarvelinGraph", "setUserWriteDB", "login, flag", "whether the user may write databases"},
    {"TarvelinGraph", "getODBC", "", "the ODBC connections, as an array of objects (passwords shown as ###)"},
    {"TarvelinGraph", "setODBCLogin", "name, login", "the login of an ODBC connection"},
    {"TarvelinGraph", "setODBCPassword", "name, password", "the password of an ODBC connection"},
    {"TarvelinGraph", "getTempDir", "", "the working folder in force"},
    {"TarvelinGraph", "getTempDirComments", "", "a warning about sort actions with a folder of their own, or an empty text"},
    {"TarvelinGraph", "setTempDir", "folder", "the graph's own working folder"},
    {"TarvelinGraph", "setTempDirLoc", "location", "where the working folder comes from (see `tempLocation`)"},

    {"KeepBests", "n", "integer", "how many keys it keeps"},
    {"KeepBests", "add", "key, value", "offers a key (a number) with its integer value"},
    {"KeepBests", "getKey", "i", "the i-th largest key kept (0: the largest)"},
    {"KeepBests", "getValue", "i", "the value kept with the i-th largest key"},
    {"KeepBests", "reset", "", "forgets every key"},

    {"ByteArray", "size", "integer", "the number of bytes"},
    {"ByteArray", "append", "array...", "appends the bytes of the arrays"},
    {"ByteArray", "appendFile", "path", "appends the bytes to a file; 0 when written"},
    {"ByteArray", "base64", "", "the bytes in Base64"},
    {"ByteArray", "md5HashCode", "", "MD5 of the bytes, in hex"},
    {"ByteArray", "S3HashCode", "", "SHA-256 of the bytes, in hex"},

    {"DateTool", "parse", "text", "the date the text gives in the format (an invalid date when it does not match)"},
    {"DateTool", "print", "date", "the date as a text in the format"},
    {"DateTool", "setEnglish", "on", "English month and day names instead of the system's"},

    {"ETTool", "fromDate", "date", "the elapsed time of a date, or null before the reference"},
    {"ETTool", "fromString", "text, format", "the elapsed time of a date text, or null"},
    {"ETTool", "toDate", "et", "the date of an elapsed time"},
    {"ETTool", "toString", "et, format", "the date of an elapsed time as a text"},
    {"ETTool", "add", "et, years, months, days", "an elapsed time that many years, months and days later"},
    {"ETTool", "diffInMonth", "et1, et2", "calendar months from et1 to et2"},
    {"ETTool", "diffInYear", "et1, et2", "calendar years from et1 to et2"},
};

// ---- The guide ----

const char kIntroduction[] = R"(# JavaScript in a graph

<!-- Made by tarvelin_docs (docs/gen/JavascriptPage.cpp) from the tables of the code. Do not
edit: change the code or docs/gen, then run build/bin/tarvelin_docs docs. -->

A `Generic` action runs a JavaScript script on the rows that reach it: it reads the rows of its
input pins, builds rows and writes them to its output pins. The language is Qt Script's
ECMAScript 5: `var` and `function`, `JSON`, the array methods; no `let`, arrow functions or
classes. The functions a script can call are listed at the end of this page.

## The action

```xml
<Generic idx='2' id='addTax' nPinIn='1' nPinOut='1'>
<Script>
function init() { ... return 0; }
function run() { ... return 0; }
</Script>
</Generic>
```

- `id` names the script in every message ("An error occurred while running the script 'addTax'").
- `nPinIn` and `nPinOut` are the numbers of input and output pins (default 1 each). Arrows
  reach pin `idxPinIn` of the action and leave from pin `idxPinOut`, both counted from 0.
- The script is the text of `<Script>`. It is XML text: write `<` as `&lt;` and `&` as `&amp;`
  (`a &lt; b &amp;&amp; c`). A CDATA section is not read.
- The action's other attributes (what a value that does not fit a column becomes, the plug-in
  modules it needs) are in [actions.md](actions.md).

The top level of the script runs when the graph is loaded (a syntax error stops the graph
there) and again just before `init`. It defines two functions:

- `init()` runs once, before the first row. It returns 0 to go on; any other value ends the
  action at once, with no row.
- `run()` runs each time the next action asks for a row. It returns 0 while there is more to
  come, and anything else (1) once the action has finished. A row written during that last call
  still goes out.

An exception that the script does not catch stops the run with exit code 2 and logs its text
and the script's backtrace.

## Reading rows

`getNextRow(pin)` gives the next row of an input pin (pin 0 when it is left out). After the last
row it gives an object whose `isNull` is true: that is the end of the input.

```js
function run() {
  var r = getNextRow(0);
  if (r.isNull) return 1;       // no more rows: finished
  var first = r.col(0);         // the value of column 0
  ...
}
```

`r.col(i)` gives the value of column `i`: a number for a float or key column, a text for a text
column, and `null` for a missing value. `r.nColumn` is the number of columns.
`rowGetColumnName(r, i)` and `rowGetMetaType(r, i)` give a column's name and type letter
(`F` float, `K` key, `U` text). A text column holding a number is still a text: `toNumber(text)`
gives the number (or null).

> [!WARNING]
> `col` takes an index, never a name. `r.col('amount')` reads column 0, because a text that is
> not a number counts as 0, and the run goes on without a word. Find the index by the name once,
> with `rowGetIndexOfColumn(row, 'amount')` (-1 when the row has no such column), and read
> `r.col(index)`.

In `init`, `getCurrentRow(0)` shows the first row of pin 0 without taking it: the first
`getNextRow(0)` gives that same row again. That is where a script finds its columns by name.
A row from an input pin is valid until the next `getNextRow` on that pin; `rowDeepCopy(r)`
keeps a copy for longer.

## Writing rows

An output row is built column by column, then sent with `writeEOL`:

1. `setOutputRowSize(pin, n)` (in `init`) says how many columns each row of the pin has.
   Until it is called the size is 0, and the first write throws "writing to an output pin
   exceed the size of the output".
2. `r.write(pin)` appends the columns of row `r`, in order. Several writes fill one row side by
   side: the columns of an input row, then those of a row of new values.
3. `writeEOL(pin)` sends the row once exactly `n` columns are written; it throws "wrong number
   of columns on pin" otherwise.

The first row that a pin sends fixes its columns: their names and types are those of the rows
written into it. Later rows are converted to those types (a text "12" into a float column gives
12; a text that is no number stops the run).

New columns come from a row made by the script: `new Row(n)` has `n` text columns, all
missing. Name and type them before the first write, then set a value for each row:

```js
var tax;
function init() {
  tax = new Row(1);
  rowSetColumnName(tax, 0, 'tax');   // the output column's name
  rowSetMetaType(tax, 0, 'F');       // a float column
  setOutputRowSize(0, getCurrentRow(0).nColumn + 1);
  return 0;
}
// in run: tax.setColumn(0, 2.5); r.write(0); tax.write(0); writeEOL(0);
```

Which of the columns built this way reach the pin is chosen by the kept columns (all of them,
in order, by default): `dropColumn(pin, i)` leaves out built column `i`, `dropAllColumns(pin)`
then `keepColumn(pin, i)` keeps only the columns named, in the order of the calls.
`setOutputRowSize` keeps every column again. To write an input row without its column 1:

```js
setOutputRowSize(0, first.nColumn);
dropColumn(0, 1);
```

## Several output pins

With `nPinOut='2'`, each pin has its own size, its own columns and its own `writeEOL`. A call of
`run` may send a row on either pin, or on both; each pin keeps the rows of the arrows that leave
from it (`idxPinOut='1'`):

```js
function run() {
  var r = getNextRow(0);
  if (r.isNull) return 1;
  var pin = toNumber(r.col(amount)) >= 10 ? 0 : 1;   // large amounts to pin 0, the rest to pin 1
  r.write(pin);
  writeEOL(pin);
  return 0;
}
```

## In several copies: parallelRun

Between two `MultithreadRun` actions, every action of the segment runs in several copies, each
on a share of the rows. A Generic action takes part only when its script says it can:

```js
function parallelRun(partitionColumn) { return true; }
```

Each copy has its own engine and its own variables, so a script that counts or sums over all
rows must not say so; the copies' rows come out in any order. The graph's global variables are
shared by the copies. Without the function, such a segment is refused: "ERROR: The Action 'g'
cannot be run in parallel".

## Where else scripts run

Any attribute of a graph whose text begins with `>` is a JavaScript expression, evaluated when
the action starts: `fileName='>currentDir + "in_" + day + ".csv"'`. Expressions have the global
functions, properties and classes listed below (with the graph's global variables, such as
`day`), but not the functions of a Generic action.

## A complete graph

`examples/add_tax.tarvelin` reads `examples/sales.csv`, adds a column `tax` computed from the
column found by the name `amount`, and writes `examples/sales_with_tax.csv`:

)";

// Stands between two fenced blocks, the graph above and its output below. The blank lines at both
// ends keep the sentence a paragraph of its own in the Markdown.
const char kExampleRun[] = R"(
`scripts/tarvelin examples/add_tax.tarvelin` ends with exit code 0 and writes:

)";

// Ends without a heading for the first list, because each section that follows begins its own text
// with a line break and its "###" title.
const char kReferenceIntroduction[] = R"(
## Every script function, class and constant

Made from the tables that the engine installs from. A name in brackets is optional; `...`
repeats. Functions that take a row check it: a missing row or an end-of-rows object throws.
)";

// ---- Reading the engine ----

QString text(const char* s) { return QString::fromUtf8(s); }

// Returns false every time, so a caller can write ok = fail(...) to report a mismatch and mark the
// page as failed in one step, then go on checking. One run can thus list many mismatches instead
// of stopping at the first.
bool fail(const QString& why) {
  std::fprintf(stderr, "tarvelin_docs: javascript.md: %s\n", qPrintable(why));
  return false;
}

// Every own property name of object, enumerable or not.
QSet<QString> ownNames(const QScriptValue& object) {
  // A set has no useful order, so these names serve for comparing and for messages; the order of
  // the printed lists comes from the tables.
  QSet<QString> names;
  // The iterator does not follow the prototype chain. For a script object this means that only
  // members set on the object itself are found, not those it would inherit.
  QScriptValueIterator it(object);
  while (it.hasNext()) {
    it.next();
    names.insert(it.name());
  }
  return names;
}

// Writes to ok only on failure. Several reads can therefore share one flag that starts true, and a
// later success does not hide an earlier failure. The empty text returned on failure is also what
// an empty file gives, so the caller has to look at the flag.
QString readSourceFile(const char* relative, bool* ok) {
  QFile f(kSourceDir + QLatin1Char('/') + QLatin1String(relative));
  if (!f.open(QIODevice::ReadOnly)) {
    *ok = fail(QStringLiteral("cannot read %1").arg(f.fileName()));
    return QString();
  }
  return QString::fromUtf8(f.readAll());
}

// Makes a quoted script literal from a path, ready to be put into a sample expression.
QString scriptString(const QString& s) {
  QString out = s;
  // Backslashes are doubled first. In the other order, the backslash added before a quote would be
  // doubled as well and the quote would end the literal early. For example, a\it's becomes
  // a\\it's, then a\\it\'s, which the engine reads back as a\it's.
  out.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
  return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// "- `name(arguments)`: meaning" for a function, "- `name` (type): meaning" for a value.
QString itemLine(const QString& name, const char* arguments, const char* meaning, bool callable) {
  // The two forms close the code span at different places: a function keeps its brackets inside
  // it, a value has its type outside. So "col" with "i" gives `col(i)`, while "nColumn" with
  // "integer" gives `nColumn` (integer).
  QString line = QStringLiteral("- `") + name;
  if (callable) line += QLatin1Char('(') + text(arguments) + QStringLiteral(")`");
  else line += QStringLiteral("` (") + text(arguments) + QLatin1Char(')');
  return line + QStringLiteral(": ") + text(meaning) + QLatin1Char('\n');
}

// An empty argument text passes, since a function may take none, but a null one does not: text()
// would turn it into an empty text and the page would show a function without arguments where the
// table row was simply left unfilled. The meaning needs at least one character.
bool hasMeaning(const char* arguments, const char* meaning) { return arguments && meaning && meaning[0]; }

// A Generic action's engine, as its first pull makes it, held for the page.
class DocsEngine {
 public:
  // Builds a real action from a small piece of XML and registers the Generic functions on a
  // separate engine for it. The page's checks then look at what registration installs, not at a
  // second list of names.
  DocsEngine() {
    gp_.graphFile = kSourceDir + QLatin1String("/") + QLatin1String(kExampleGraph);
    // The smallest script with both functions of the guide: init returns 0 to go on, and run
    // returns 1, which means finished. The page needs the names in the engine, not any rows.
    const QString xml = QStringLiteral(
        "<Generic idx='1' id='docs' nPinIn='1' nPinOut='1'><Script>function init(){return 0;} "
        "function run(){return 1;}</Script></Generic>");
    action_.reset(new ActionGeneric(XMLNode::parseString(xmlText(xml)), 98, &gp_));
    // The action has to exist before this step is completed by registerGenericFunctions, which
    // takes both the action and the engine. The destructor undoes the two in the opposite order.
    engine_.reset(new ActionScriptEngine());
    ActionGeneric::registerGenericFunctions(action_.get(), engine_.get());
  }
  ~DocsEngine() {
    // The action lets go of the engine's values while the engine lives; the engine's rows then
    // go before the action that holds their slots.
    action_->close();
    // Written out rather than left to the members' own destruction, so that the sequence close,
    // engine, action stands in one place and a reordering of the fields cannot change it.
    engine_.reset();
    action_.reset();
  }
  // The action was given the address of gp_ inside this object. A copied or moved holder would
  // leave that address pointing into the old one, so copying is deleted, which also keeps the
  // compiler from making a move.
  DocsEngine(const DocsEngine&) = delete;
  DocsEngine& operator=(const DocsEngine&) = delete;

  // The engine stays owned by this object. The pointer, and any script value read through it, must
  // not be used after the DocsEngine is gone.
  QScriptEngine* engine() { return engine_.get(); }

 private:
  // Declared before the action, so it is built first and destroyed last; the action holds its
  // address in between.
  GlobalParameters gp_;
  std::unique_ptr<ActionGeneric> action_;
  std::unique_ptr<ActionScriptEngine> engine_;
};

// What readClasses found for one sample. Each name in the three lists comes from a kMembers row
// with this constructor as owner, which is why findMember can later give a row for each of them.
struct ClassMembers {
  QString constructor;
  QStringList callables;  // methods, in the order of kMembers
  QStringList values;     // value properties
  QStringList constants;  // globals that making the object installs
};

// The members of every class sample, checked against kMembers both ways.
bool readClasses(QScriptEngine* engine, const QSet<QString>& constructors, std::vector<ClassMembers>* classes) {
  bool ok = true;
  QSet<QString> sampled;
  for (const ClassSample& sample : kSamples) {
    const QString name = text(sample.constructor);
    sampled.insert(name);
    if (!constructors.contains(name)) ok = fail(QStringLiteral("the sample of %1 names no class constructor").arg(name));
  }
  // The opposite direction of the test in the loop above: that one catches a sample for a class
  // that no longer exists, this one a class that was added without a sample.
  for (const QString& c : constructors)
    if (!sampled.contains(c)) ok = fail(QStringLiteral("the class %1 has no sample in kSamples").arg(c));
  // Stops before any expression is evaluated, because with unmatched names the member checks would
  // only add messages that follow from the first mismatch.
  if (!ok) return false;

  const QString graphPath = kSourceDir + QLatin1String("/examples/hello.tarvelin");
  for (const ClassSample& sample : kSamples) {
    // Taken anew for each sample, so that a global is credited to the class whose object brought
    // it in. The PR_ names, for instance, appear between this snapshot and the one after the
    // ProcessRunner is made.
    const QSet<QString> globalsBefore = ownNames(engine->globalObject());
    // Only the expression that contains %1 changes; the others pass through as they are. The path
    // arrives already quoted, so the expression must not put quotes around %1.
    const QString code = QString::fromLatin1(sample.expression).replace(QLatin1String("%1"), scriptString(graphPath));
    const QScriptValue object = engine->evaluate(code);
    // Both tests are needed: a throwing expression leaves an exception, and one that runs without
    // error may still give something that is not an object.
    if (engine->hasUncaughtException() || !object.isObject()) {
      ok = fail(QStringLiteral("%1 gave no object: %2").arg(code, engine->uncaughtException().toString()));
      // Cleared after the message has read it. Left in place, the exception would still be pending
      // when the next sample is tested.
      engine->clearExceptions();
      continue;
    }
    ClassMembers members;
    members.constructor = text(sample.constructor);
    const QSet<QString> found = ownNames(object);
    // The globals that appeared while the object was made. The sample expressions declare no
    // variables, so what remains after the subtraction was added by the constructor.
    const QSet<QString> installed = ownNames(engine->globalObject()) - globalsBefore;
    QSet<QString> described;
    // Walking the table, not the set of names found, gives the page a fixed order from run to run.
    for (const Member& m : kMembers) {
      if (text(m.owner) != members.constructor) continue;
      const QString name = text(m.name);
      described.insert(name);
      // Installed globals are tested first because they are not members of the object:
      // PR_NeverAbort would otherwise be reported as missing from ProcessRunner. What the object
      // does hold is then sorted by whether its value is a function.
      if (installed.contains(name)) members.constants << name;
      else if (!found.contains(name)) ok = fail(QStringLiteral("%1 has no member %2").arg(members.constructor, name));
      else if (object.property(name).isFunction()) members.callables << name;
      else members.values << name;
    }
    // The reverse check covers members and new globals together, so a constant added to the runner
    // needs a kMembers row just as a new method does.
    for (const QString& name : found + installed)
      if (!described.contains(name))
        ok = fail(QStringLiteral("the member %1 of %2 has no meaning in kMembers").arg(name, members.constructor));
    classes->push_back(members);
  }
  return ok;
}

// Gives a pointer into the static table, or null when no row matches. javascriptPage uses the
// result without a test, which holds because it asks only for names that readClasses copied from
// kMembers under the same owner.
const Member* findMember(const QString& owner, const QString& name) {
  for (const Member& m : kMembers)
    if (text(m.owner) == owner && text(m.name) == name) return &m;
  return nullptr;
}

// A heading for one section of the globals. A new binding needs a case here and in bindingWhere,
// and also an entry in the order array of javascriptPage: without that entry its functions and
// values would pass the checks and yet appear in no section.
const char* bindingTitle(ScriptGlobalBinding b) {
  switch (b) {
    case ScriptGlobalBinding::EveryEngine: return "In every script and expression";
    case ScriptGlobalBinding::WithGlobalParameters: return "With the graph (every script and expression of a graph)";
    case ScriptGlobalBinding::WithAction: return "With the action (scripts, and expressions of an action's attributes)";
  }
  return "";
}

// The same three cases worded for the middle of a sentence, as in ", in every script and
// expression:", where the heading form would not read well.
const char* bindingWhere(ScriptGlobalBinding b) {
  switch (b) {
    case ScriptGlobalBinding::EveryEngine: return "every script and expression";
    case ScriptGlobalBinding::WithGlobalParameters: return "scripts and expressions of a graph";
    case ScriptGlobalBinding::WithAction: return "scripts, and expressions of an action's attributes";
  }
  return "";
}

// Works on its own copy, so the table's text stays as it is. The test keeps the first character
// from being touched when there is none.
QString capitalised(QString s) {
  if (!s.isEmpty()) s[0] = s[0].toUpper();
  return s;
}

}  // namespace

// Checks everything first and builds text only when all of it agrees, so a caller gets either a
// whole page or a null text, never part of one. The checks go from the tables to the engine, then
// from the engine back to the tables, then through the classes.
QString javascriptPage() {
  bool ok = true;
  DocsEngine docs;
  QScriptEngine* engine = docs.engine();
  // An engine with nothing added serves as the baseline. Names of the language itself, such as
  // Math or JSON, are in both engines and drop out of the subtraction below, so they need no
  // meaning.
  QScriptEngine plain;
  const QSet<QString> builtIn = ownNames(plain.globalObject());
  // Must be taken before readClasses makes its objects. Making a ProcessRunner adds the PR_
  // globals, which are described in kMembers and not in the tables, so a later snapshot would
  // report them as lacking a meaning.
  const QSet<QString> installed = ownNames(engine->globalObject());

  int globalCount = 0, genericCount = 0;
  const ScriptGlobalRow* globals = scriptGlobalTable(&globalCount);
  const GenericFunctionRow* generic = genericFunctions(&genericCount);

  // Every name the tables give must be in the engine, with its meaning.
  QSet<QString> described;
  // Filled from both tables, by the constructor flag of a Generic row and by the kind of a global
  // row. It has to be complete before readClasses compares it with the samples.
  QSet<QString> constructors;
  for (int i = 0; i < genericCount; ++i) {
    const GenericFunctionRow& row = generic[i];
    const QString name = text(row.name);
    described.insert(name);
    if (row.constructor) constructors.insert(name);
    if (!hasMeaning(row.arguments, row.meaning)) ok = fail(QStringLiteral("the Generic function %1 has no meaning").arg(name));
    // An absent name gives an invalid value, which is not a function either, so this one test
    // covers both a missing global and one of the wrong sort. The globals below are tested for
    // presence only, since some of them are values.
    if (!engine->globalObject().property(name).isFunction())
      ok = fail(QStringLiteral("the Generic function %1 is not installed").arg(name));
  }
  for (int i = 0; i < globalCount; ++i) {
    const ScriptGlobalRow& row = globals[i];
    const QString name = text(row.name);
    if (!hasMeaning(row.arguments, row.meaning)) ok = fail(QStringLiteral("the global %1 has no meaning").arg(name));
    // Such a row stands for a group. Its name is the key to the list of constants, not a global
    // itself, so the names in the list are the ones marked as described and looked up, and the
    // row's own name is skipped.
    if (row.kind == ScriptGlobalKind::Constants) {
      int n = 0;
      const ScriptGlobalConstant* constants = scriptGlobalConstants(row.name, &n);
      // An empty group would pass the loop below without a word and leave a heading with nothing
      // under it, so it counts as a failure.
      if (n == 0) ok = fail(QStringLiteral("the constants of %1 are not filled").arg(name));
      for (int k = 0; k < n; ++k) {
        described.insert(text(constants[k].name));
        if (!installed.contains(text(constants[k].name)))
          ok = fail(QStringLiteral("the constant %1 is not installed").arg(text(constants[k].name)));
      }
      continue;
    }
    described.insert(name);
    if (row.kind == ScriptGlobalKind::Constructor) constructors.insert(name);
    if (!installed.contains(name)) ok = fail(QStringLiteral("the global %1 is not installed").arg(name));
  }
  for (const ExtraGlobal& extra : kExtraGlobals) {
    described.insert(text(extra.name));
    if (!installed.contains(text(extra.name))) ok = fail(QStringLiteral("%1 is not installed").arg(text(extra.name)));
  }
  // ... and every name the engine adds must be described.
  for (const QString& name : installed - builtIn)
    if (!described.contains(name)) ok = fail(QStringLiteral("%1 is installed but has no meaning in a table").arg(name));

  std::vector<ClassMembers> classes;
  if (!readClasses(engine, constructors, &classes)) ok = false;

  // The files are read even when a check has already failed, so a missing example is reported in
  // the same run. A separate flag serves because readSourceFile reports through a pointer.
  bool read = true;
  const QString example = readSourceFile(kExampleGraph, &read);
  const QString output = readSourceFile(kExampleOutput, &read);
  if (!ok || !read) return QString();

  QString page = text(kIntroduction);
  // The closing fence must begin a line of its own, so a line break is added only when the file
  // does not end with one. The expected output gets the same treatment.
  page += QStringLiteral("```xml\n") + example + (example.endsWith(QLatin1Char('\n')) ? "" : "\n") + QStringLiteral("```\n");
  page += text(kExampleRun);
  QString shown = output;
  // A byte order mark that is still there after decoding would be an invisible first character in
  // the code block, so it is dropped. Nothing else in the output is changed.
  if (shown.startsWith(QChar(0xFEFF))) shown.remove(0, 1);
  page += QStringLiteral("```\n") + shown + (shown.endsWith(QLatin1Char('\n')) ? "" : "\n") + QStringLiteral("```\n");
  page += text(kReferenceIntroduction);

  page += QStringLiteral("\n### Functions of a Generic action\n\nIn the script of a Generic action only.\n\n");
  for (int i = 0; i < genericCount; ++i)
    page += itemLine(text(generic[i].name), generic[i].arguments, generic[i].meaning, true);

  const ScriptGlobalBinding order[] = {ScriptGlobalBinding::EveryEngine, ScriptGlobalBinding::WithGlobalParameters,
                                       ScriptGlobalBinding::WithAction};
  // One pass over the whole table for each binding groups the rows by where they can be used,
  // while keeping the table's order within a group. Constants wait for the last section, where
  // they are printed in lists of their own.
  for (ScriptGlobalBinding binding : order) {
    page += QStringLiteral("\n### ") + text(bindingTitle(binding)) + QStringLiteral("\n\n");
    for (int i = 0; i < globalCount; ++i) {
      const ScriptGlobalRow& row = globals[i];
      if (row.binding != binding || row.kind == ScriptGlobalKind::Constants) continue;
      // A constructor is shown with brackets like a function. For the other kinds the arguments
      // text is printed as a type.
      const bool callable = row.kind == ScriptGlobalKind::Function || row.kind == ScriptGlobalKind::Constructor;
      page += itemLine(text(row.name), row.arguments, row.meaning, callable);
    }
    // Only this section has entries from outside the table: the extra globals, and one line for
    // the graph's variables, whose names differ from graph to graph and so cannot be listed.
    if (binding == ScriptGlobalBinding::WithGlobalParameters) {
      for (const ExtraGlobal& extra : kExtraGlobals) page += itemLine(text(extra.name), extra.type, extra.meaning, false);
      page += QStringLiteral("- every global variable of the graph, by its name (unless the script defines that name)\n");
    }
  }

  page += QStringLiteral(
      "\n### Classes\n\nA constructor works with and without `new`, except `Row`, which needs it. "
      "The members of one object of each class:\n");
  for (const ClassMembers& c : classes) {
    page += QStringLiteral("\n#### `") + c.constructor + QStringLiteral("`\n\n");
    for (const QString& name : c.values) {
      const Member* m = findMember(c.constructor, name);
      page += itemLine(name, m->arguments, m->meaning, false);
    }
    for (const QString& name : c.callables) {
      const Member* m = findMember(c.constructor, name);
      page += itemLine(name, m->arguments, m->meaning, true);
    }
    for (const QString& name : c.constants) {
      const Member* m = findMember(c.constructor, name);
      // Here the arguments text is the constant's value, giving for example `PR_AbortIfFail` = 2.
      // It is copied from kMembers, and readClasses compares names and not values, so a number
      // changed in the runtime must be changed in that table as well.
      page += QStringLiteral("- `") + name + QStringLiteral("` = ") + text(m->arguments) + QStringLiteral(": ") +
              text(m->meaning) + QStringLiteral(" (a global, once a runner exists)\n");
    }
  }

  page += QStringLiteral("\n### Constants\n");
  for (int i = 0; i < globalCount; ++i) {
    const ScriptGlobalRow& row = globals[i];
    if (row.kind != ScriptGlobalKind::Constants) continue;
    // The row's meaning becomes the start of a sentence that introduces its list: first letter
    // raised, then ", in ", the place and a colon.
    page += QStringLiteral("\n") + capitalised(text(row.meaning)) + QStringLiteral(", in ") + text(bindingWhere(row.binding)) +
            QStringLiteral(":\n\n");
    int n = 0;
    const ScriptGlobalConstant* constants = scriptGlobalConstants(row.name, &n);
    // These values come from the same list that was checked against the engine's names above, so
    // unlike the runner's constants they have no second copy to keep in step.
    for (int k = 0; k < n; ++k)
      page += QStringLiteral("- `%1` = %2\n").arg(text(constants[k].name)).arg(constants[k].value);
  }
  return page;
}
