// docs/actions.md. The attributes of every type come from its attribute table (name, kind and
// reader, default, meaning, the values of a mode); what the tables do not hold is written here by
// hand: what the type does, its pins, its child elements and one example element.
//
// The examples of ChangeDataType, sort, aggregate and Generic chain into one graph (idx 2 to 5
// after an inlineTable of idx 1 with the columns region and amount); the console case
// tests/e2e/cases/docs_examples takes them out of the page and runs them.

#include <QMap>
#include <QStringList>

#include "actions/BuiltinActions.h"
#include "actions/transform/AggregateDefinition.h"
#include "docs/gen/DocsPages.h"
#include "engine/core/ActionItem.h"

namespace {

// One action type's hand-written text. The entries in families() fill the five fields by position,
// so a reordered or inserted field would shift their texts without a compile error. The pointers
// refer to string literals, so copying an entry is cheap and nothing has to be freed.
struct TypeDoc {
  // Serves as the section heading and also as the key into the attribute tables. The lookup is
  // exact, case included: a spelling that differs from the one in builtinAttributeTables() gives a
  // section without its table, and no error.
  const char* type;
  const char* summary;
  // Printed right after the bold word "Pins:", which is why the texts start in lower case and end
  // with a full stop.
  const char* pins;
  // Markdown that may span paragraphs and hold a table of its own. The marker @OPERATIONS@ in it
  // is replaced by the aggregate operation table when the page is built.
  const char* children;  // null: none
  // Raw XML, copied into a fenced block as it stands, so its angle brackets and quotes need no
  // escaping for markdown.
  const char* example;
};

// One second-level section of the page. The types appear in the order of the vector.
struct Family {
  const char* title;
  QVector<TypeDoc> types;
};

// Decodes the literals as UTF-8, so a character outside ASCII in a hand-written text or in a
// table's meaning reaches the page intact.
QString text(const char* s) { return QString::fromUtf8(s); }

// A table cell: the bars of markdown escaped, line ends as blanks.
QString cell(const QString& s) {
  // An unescaped bar would open a new column and a line end would cut the table row short. For
  // example, "a|b", a line end and "c" become "a\|b c" on one line. Text meant to hold its own
  // markdown table, such as kSortFields, must not pass through here.
  QString out = s;
  out.replace(QLatin1Char('|'), QStringLiteral("\\|"));
  out.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return out;
}

// Makes a code span. Where the result goes into a table, attributeTable applies cell() afterwards,
// because a bar splits a table cell even inside backticks: a default of "|" ends up as "\|"
// between them.
QString code(const QString& s) { return QLatin1Char('`') + s + QLatin1Char('`'); }

// How the kind and the reader of a row are named in the tables (see the readers' section).
QString kindText(const AttributeRow& r) {
  using K = AttributeKind;
  using Read = AttributeReader;
  // Built in three steps: the kind gives the first word, the reader adds to it or replaces it, and
  // the two tests on flags at the end put their own wording in place. The results must stay the
  // words explained under "How values are read" in actionsPage(), since a reader of the page looks
  // them up there.
  QString base;
  // There is no default branch, so a kind added to the enumeration without a case here would leave
  // this part of the text empty.
  switch (r.kind) {
    case K::Flag: base = QStringLiteral("flag"); break;
    case K::Integer: base = QStringLiteral("integer"); break;
    case K::Double: base = QStringLiteral("number"); break;
    case K::Text: base = QStringLiteral("text"); break;
    case K::Character: base = QStringLiteral("character"); break;
    case K::Separator: base = QStringLiteral("separator"); break;
    case K::Enumeration: base = QStringLiteral("mode"); break;
  }
  switch (r.reader) {
    // These readers add nothing: the bare kind word already stands for the usual way of reading,
    // and "How values are read" describes it under that word.
    case Read::Flag:
    case Read::LeadingInt:
    case Read::LeadingLong:
    case Read::LeadingReal:
    case Read::LeadingChar:
    case Read::Text:
    case Read::Separator:
    case Read::ByHand:
      break;
    // An integer becomes "integer, whole" and a mode "mode, whole". A flag becomes "flag, whole"
    // only for the moment; the last test of the function rewrites it.
    case Read::WholeInt:
    case Read::DecimalInt:
      base += QStringLiteral(", whole");
      break;
    // Assigns instead of appending, because the text is parsed as a real number whatever the kind
    // is. An Integer row with this reader therefore shows "number, whole, cut" and not "integer,
    // whole": the value is read as a number and then cut.
    case Read::WholeReal:
      base = r.kind == K::Double ? QStringLiteral("number, whole") : QStringLiteral("number, whole, cut");
      break;
    case Read::NonEmptyText:
      base += QStringLiteral(", empty: default");
      break;
    case Read::CharOrNone:
      base += QStringLiteral(", empty: none");
      break;
    // The kind still says what a save writes; meaningText() adds the matching note "(saved, never
    // read)" to the same row.
    case Read::NotRead:
      base += QStringLiteral(", not read");
      break;
  }
  // A flag read as a full integer behaves differently from a plain one, so it gets its own name:
  // 256 is on here, while a plain flag looks at the low byte only, where 256 leaves 0 and is off.
  // This has to come after the switches, because it replaces what they built.
  if (r.kind == K::Flag && r.reader == Read::LeadingInt) base = QStringLiteral("flag, number");
  // Turns the interim "flag, whole" into the name used in the table of kinds, where 1x gives the
  // default instead of being on.
  if (r.kind == K::Flag && (r.reader == Read::WholeInt || r.reader == Read::DecimalInt))
    base = QStringLiteral("flag, whole number");
  return base;
}

// The default as the page shows it.
QString defaultText(const AttributeRow& r) {
  // A note wins over the stored value and is shown as plain words without backticks. It suits a
  // default that the bare value would not explain.
  if (r.defaultNote != nullptr) return text(r.defaultNote);
  const AttributeValue& v = r.defaultValue;
  // The kind decides which accessor reads the value, so a row's defaultValue has to hold what its
  // kind calls for: a number, a real or a text.
  switch (r.kind) {
    case AttributeKind::Flag:
    case AttributeKind::Integer:
    case AttributeKind::Enumeration:
      // Flags and modes show the bare number, as it stands in a graph file; the names of a mode's
      // values are listed in the meaning column by meaningText().
      return code(QString::number(attributevalue::number(v)));
    case AttributeKind::Double:
      // Six significant digits in the shorter of the two notations: 0.5 shows as 0.5, but 1000000
      // shows as 1e+06. A default that needs more digits should carry a defaultNote.
      return code(QString::number(attributevalue::real(v), 'g', 6));
    case AttributeKind::Character: {
      // A character default is held as the number of its UTF-16 unit: 59 shows as a semicolon, and
      // 32 is spelled out in words below because a lone blank in a code span can hardly be seen.
      const long long unit = attributevalue::number(v);
      if (unit == u' ') return QStringLiteral("a space");
      return code(QString(QChar(char16_t(unit))));
    }
    case AttributeKind::Text:
    case AttributeKind::Separator: {
      const QString t = attributevalue::text(v);
      // Two backticks with nothing between them are not a code span in markdown and would appear
      // literally, so an empty text is named by a word.
      return t.isEmpty() ? QStringLiteral("empty") : code(t);
    }
  }
  // Each case above returns, so this is reached only by a kind that has no case; the cell is then
  // blank.
  return QString();
}

// Joins the meaning, the named values and the notes on saving into one line. With the values 0
// "off" and 1 "on" the meaning is followed by ". Values: 0 off; 1 on", the numbers in backticks.
// The full stop comes from here, so the meaning of a row with names must not end with one.
QString meaningText(const AttributeRow& r) {
  QString m = text(r.meaning);
  if (!r.names.isEmpty()) {
    QStringList values;
    for (const AttributeName& n : r.names) values << code(QString::number(n.value)) + QLatin1Char(' ') + text(n.name);
    m += QStringLiteral(". Values: ") + values.join(QStringLiteral("; "));
  }
  // The save rule and the reader are tested separately, so a row can get a note from each. A row
  // with neither special rule gets no note: the page's introduction already says that a save
  // writes what differs from the default.
  if (r.save == SaveRule::Never) m += QStringLiteral(" (read, never saved)");
  if (r.reader == AttributeReader::NotRead) m += QStringLiteral(" (saved, never read)");
  if (r.save == SaveRule::Always) m += QStringLiteral(" (always saved)");
  return m;
}

// Appends to out and leaves it right after the last row. The caller must add an empty line, since
// markdown would otherwise take the next text line as one more row. The attribute name is not
// passed through cell(), so it must not contain a bar.
void attributeTable(QString& out, const AttributeTable& table) {
  out += QStringLiteral("| attribute | kind | default | meaning |\n|---|---|---|---|\n");
  // Rows keep the order of the attribute table, which the introduction of the page promises to be
  // the order of a save.
  for (const AttributeRow& r : table)
    out += QStringLiteral("| ") + code(text(r.name)) + QStringLiteral(" | ") + cell(kindText(r)) + QStringLiteral(" | ") +
           cell(defaultText(r)) + QStringLiteral(" | ") + cell(meaningText(r)) + QStringLiteral(" |\n");
}

// The operations of an aggregate's output variable, from the operation table itself, each with
// what it computes.
QString aggregateOperations() {
  // The keys must equal the attribute names in kAggregateOps exactly. The map is only a source of
  // wording: it neither adds an operation to the page nor removes one.
  static const QMap<QString, const char*> kWhat = {
      {QStringLiteral("countNonNull"), "the (weighted) number of values that are not missing"},
      {QStringLiteral("countNonEmpty"), "the (weighted) number of values neither missing nor blank"},
      {QStringLiteral("imin"), "the smallest number"},
      {QStringLiteral("imax"), "the largest number"},
      {QStringLiteral("smin"), "the smallest text"},
      {QStringLiteral("smax"), "the largest text"},
      {QStringLiteral("first"), "the first value that is not missing"},
      {QStringLiteral("last"), "the last value that is not missing"},
      {QStringLiteral("sum"), "the (weighted) sum"},
      {QStringLiteral("mean"), "the sum over the count of values neither missing nor blank"},
      {QStringLiteral("stdDev"), "the sample standard deviation"},
      {QStringLiteral("countDistinct"), "the number of distinct values"},
      {QStringLiteral("mostCommonModality"), "the value of the largest (weighted) count"},
      {QStringLiteral("countMostCommonModality"), "that count"},
  };
  QString out = QStringLiteral("| operation | column suffix | result |\n|---|---|---|\n");
  // Walks the engine's own table, so a new operation shows up on the page by itself. Until kWhat
  // has an entry for it, its result cell stays empty, because value() falls back to the empty
  // text.
  for (const AggregateOpInfo& op : kAggregateOps) {
    const QString name = QString::fromUtf16(op.attribute);
    out += QStringLiteral("| ") + code(name) + QStringLiteral(" | ") + code(QString::fromUtf16(op.suffix)) +
           QStringLiteral(" | ") + text(kWhat.value(name, "")) + QStringLiteral(" |\n");
  }
  return out;
}

// Shared by the four sorting types, so an edit here changes all of their sections. It follows the
// words "Child elements:" on the same line, hence the lower-case start, and the empty lines around
// its table are needed for markdown to see a table.
const char kSortFields[] =
    "every child element is one sort field, whatever its tag (written `field`), in order: its text is the column "
    "name (a `>` expression is evaluated), `type` its letter (the first character; `A` when missing) and "
    "`dateFormat` the Qt date-time pattern of the letters `I` and `D`.\n\n"
    "| letter | order |\n|---|---|\n"
    "| `A`, `Z` | text ascending, descending |\n"
    "| `a`, `z` | text without regard to case, ascending, descending |\n"
    "| `0`, `9` | numeric ascending, descending (on a key column: as `1`, `8`) |\n"
    "| `1`, `8` | key ascending, descending (what `0`, `9` become on a key column) |\n"
    "| `I`, `D` | date-time ascending, descending, read by `dateFormat` |\n\n"
    "Key and float columns take only `0` and `9`; a letter not in the table is accepted on text columns and "
    "leaves the field out of the comparison.";

// The order here is the order of the page. A type that has an attribute table but no entry here
// does not appear at all, so a new action must be added by hand. The literals outlive the returned
// vector, so handing it out by value is enough.
QVector<Family> families() {
  return {
      {"Reading and writing tables",
       {
           {"inlineTable", "A small constant table typed into the graph; every column is a text.",
            "no input pin; one output pin.",
            "`ColumnNames`: one child per column, its text the name. `Rows`: one child per row, each with one child per "
            "cell (written `c`; `isNull='1'` is the null value, `isSpace='1'` a single space). Rows are cut or "
            "filled to the number of columns. Without `ColumnNames` the table is one column `C1` with one empty cell.",
            "<inlineTable idx='1'><ColumnNames><c>region</c><c>amount</c></ColumnNames>"
            "<Rows><r><c>north</c><c>12.5</c></r><r><c>south</c><c>3</c></r></Rows></inlineTable>"},
           {"readCSV",
            "Reads delimited text files (plain, or inside zip, rar, gzip and .Z files) in any encoding and emits their "
            "rows, every column a text.",
            "no input pin (one with `fileNameFromPin`); one output pin.", nullptr,
            "<readCSV idx='1' sep='SEMICOLON' encoding='UTF-8' fileName=':/sales.csv'/>"},
           {"writeCSV", "Writes its input into delimited text files and passes every row on unchanged.",
            "one input pin; one output pin (the input rows).",
            "`c` children: the column names written with `writeAllColumns='0'`, in their order.",
            "<writeCSV idx='6' sep=';' encoding='1' filename=':/out.csv'/>"},
           {"readTub", "Reads Tub files and emits their rows.",
            "no input pin (one with `fileNameFromPin`); one output pin.", nullptr,
            "<readTub idx='1' fileName=':/part*.tub'/>"},
           {"writeTub", "Writes its input into Tub files (under a temporary name until complete) and passes every row on.",
            "one input pin; one output pin (the input rows).",
            "`write`: the columns written with `writeAllColumns='0'` (`c` children; `c` children straight under the "
            "element are the older form). `skip`: the columns left out with `writeAllColumns='2'`.",
            "<writeTub idx='6' file=':/out.tub'/>"},
           {"GetParametersFromFile",
            "Reads parameter files of name=value lines into the graph's global parameters, or emits them as a table "
            "`Names`, `Values`.",
            "no input pin; one output pin (rows only with `job` not 0).",
            "`c` children, the files in order: `f` the file (may be a `>` expression), `o` what a missing file means "
            "(`0` an error, `1` a warning, `2` nothing); `comm='1'` is the separator: the files after it are read first "
            "and keep the values given on the command line, the files before it are read last and override them. "
            "Without children: the separator, `:/config.cfg` (0), `:/default_config.cfg` (2).",
            "<GetParametersFromFile idx='1'><c comm='1'/><c f=':/run.cfg' o='1'/></GetParametersFromFile>"},
           {"ListFiles2",
            "Lists a directory (local or s3:) and emits one row per entry: path, name, folder, times, flags and "
            "optionally the size.",
            "no input pin; one output pin.", nullptr, "<ListFiles2 idx='1' filter='*.csv' directory=':/in'/>"},
       }},
      {"Transforming rows",
       {
           {"ChangeDataType",
            "Converts columns between texts, keys (unsigned 32-bit numbers), floats and elapsed times; other columns "
            "pass unchanged.",
            "pin 0 the data; pin 1 an optional table of (column, conversion) pairs; one output pin.",
            "the lists of columns, each a child holding one `c` per column name: `toKey`, `toDouble`, `toNULLDouble` "
            "(missing values become the missing float), `toZeroDouble` (missing values become 0), `toElapsedTime`, "
            "`toStringFromFloat` (keys and floats to texts), `toStringFromET` (elapsed times to date texts).",
            "<ChangeDataType idx='2'><toDouble><c>amount</c></toDouble></ChangeDataType>"},
           {"aggregate",
            "Groups the rows by group-by columns and writes one row per group: the group-by values, an optional count "
            "and the results of the operations of each output variable.",
            "pin 0 the data; pin 1 an optional table of more group-by names; pin 2 an optional table of (variable, "
            "operation) pairs (both extend the first definition for the run); one output pin per definition with "
            "`inRAMAlgo`, else one.",
            "every child is one definition (written `OneAggregate`; without children there is one empty definition): "
            "`counts='1'` adds a column `count`, `rowWeight` names a weight column. Its `GroupBy` child holds one `v` "
            "per group-by column (`name`); its `OutputVars` child one `v` per variable: `name` and, set to `1`, the "
            "operations, each giving a column named the variable plus its suffix (without it under `omitSuffix`). A "
            "pin-2 table names the operations by the same words (also `min` and `max`).\n\n@OPERATIONS@",
            "<aggregate idx='4' inRAMAlgo='0'><OneAggregate counts='1'><GroupBy><v name='region'/></GroupBy>"
            "<OutputVars><v name='amount' sum='1'/></OutputVars></OneAggregate></aggregate>"},
           {"Abort",
            "Passes its input on and ends the whole run when a condition fails: too few (or many) rows, or too small "
            "(or large) a share of events. Also read as `AbortIfEmpty` and `defaultactions.abort`.",
            "one input pin; one output pin.", nullptr, "<Abort idx='3' n='1' message='no input rows'/>"},
           {"RowCounter", "Counts the rows passing through and reports them after the run.",
            "one input pin; one output pin.", nullptr, "<RowCounter idx='3' label='rows read' reportBatch='1'/>"},
       }},
      {"Sorting",
       {
           {"sort",
            "Sorts its input by the sort fields in memory or through temporary tapes, or checks that the input is in "
            "that order.",
            "pin 0 the data; pin 1 an optional table whose rows add sort fields (name, letter); one output pin.",
            kSortFields, "<sort idx='3'><field type='A'>region</field><field type='9'>amount</field></sort>"},
           {"PartitionedSort",
            "Sorts each run of equal values of the partitioning column on its own, in memory; the input must hold the "
            "runs together.",
            "one input pin; one output pin.", kSortFields,
            "<PartitionedSort idx='3' partitioningVariable='region'><field type='9'>amount</field></PartitionedSort>"},
           {"mergeSort", "Merges inputs that are each sorted on the sort fields into one sorted output.",
            "`nPinIn` input pins; one output pin.", kSortFields,
            "<mergeSort idx='4' nPinIn='2'><field type='A'>region</field></mergeSort>"},
           {"mergeSortInput", "Merges sorted Tub files, named by the rows of its input, into one sorted output.",
            "one input pin (the file names, column 0); one output pin.", kSortFields,
            "<mergeSortInput idx='2'><field type='A'>region</field></mergeSortInput>"},
       }},
      {"Running and control",
       {
           {"RunToFinishLine", "The sink of a graph: it drains every linked input, one after the other.",
            "`nPinIn` input pins; no output pin.", nullptr, "<RunToFinishLine idx='7'/>"},
           {"runSelectedPin", "Drains its inputs, or only the one pinToRun names; never emits a row.",
            "`nPinIn` input pins; one output pin without rows.", nullptr,
            "<runSelectedPin idx='8' mode='1' pinToRun='> branch'/>"},
           {"MultithreadRun",
            "Marks the ends of a parallel segment: the segment on its left runs in nThreads copies at once, the entry "
            "action dealing the rows and this one merging them.",
            "`nPinIn` input pins; one output pin.", nullptr,
            "<MultithreadRun idx='5' name='merge' nThreads='4' partitionOn='region'/>"},
           {"parallelRun",
            "Runs other graphs as child consoles, a few at a time, and emits one row per graph with its exit code, "
            "time and peak memory.",
            "no input pin; one output pin.",
            "one child per graph (written `RunData`): its children `tarvelinGraph` (the graph file), `parameters` "
            "(further options of the child's command line, such as -D settings) and `comments`, its attribute `run` "
            "(`0`: not run, still a row). Without children: one empty entry.",
            "<parallelRun idx='1' maxConcurrentRun='2'><RunData><tarvelinGraph>:/step.tarvelin</tarvelinGraph>"
            "<parameters>-Dday=1</parameters></RunData></parallelRun>"},
       }},
      {"Scripts",
       {
           {"Generic",
            "The JavaScript action: its script's init runs once, its run at every pull, reading the input pins "
            "(getNextRow) and writing rows to the output pins (write, writeEOL).",
            "`nPinIn` input pins; `nPinOut` output pins.",
            "`Script`: the script text (enciphered with `crypted='1'`; a definition without a script takes the "
            "library's script of its id). `Description`: a text for users. `Parameters`: one `Parameter` per "
            "parameter (`id` the script variable, `text`, `type`: onecolumn, manycolumns, onefilesave, onefileopen, "
            "onedir, manyfilesopen, globalparam, string, password, color, combobox, bool, double, allcolumns) with its "
            "value as text or `data` and `meta` children. The modules of `libs` are loaded before the action is "
            "made.",
            "<Generic idx='5' id='label'><Script>function init() { return 0; }\n"
            "function run() {\n"
            "  var r = getNextRow();\n"
            "  if (r.isNull) return 1;\n"
            "  var o = new Row(1);\n"
            "  rowSetColumnName(o, 0, 'label');\n"
            "  o.setColumn(0, r.col(0) + ' ' + r.col(1));\n"
            "  setOutputRowSize(3);\n"
            "  r.write();\n"
            "  setOutputRowSize(4);\n"
            "  o.write();\n"
            "  writeEOL();\n"
            "  return 0;\n"
            "}</Script></Generic>"},
       }},
  };
}

}  // namespace

// Returns the whole page as markdown: the introduction, the rules for reading values, the common
// attributes, then the families with their types. It only builds the text; writing it to disk is
// left to the caller.
QString actionsPage() {
  QMap<QString, const AttributeTable*> tables;
  // Indexing by type lets the sections follow the order of families() instead of that of the
  // tables. Only pointers are kept, so the tables must stay alive until the page is finished. If a
  // type came twice, the later table would replace the earlier one.
  for (const BuiltinAttributeTable& b : builtinAttributeTables()) tables.insert(QLatin1String(b.type), b.table);

  QString out;
  out += QStringLiteral(
      "# Actions\n\n"
      "<!-- Written by tarvelin_docs (docs/gen/) from the attribute tables of the actions: edit the tables or "
      "docs/gen/ActionsPage.cpp, then run build/bin/tarvelin_docs docs. -->\n\n"
      "A graph file holds one XML element per action, named by the action's type. The attributes of each type are "
      "listed below in the order a save writes them; a save writes only those that differ from their default, "
      "unless the table says always. Attribute names are compared without regard to case; a missing attribute "
      "takes its default; an attribute that the type does not read is ignored at run time (and not saved back). "
      "Texts marked as expressions may begin with `>`: the rest is JavaScript, evaluated when the run needs the "
      "value. Paths beginning with `:/` are in the graph's folder.\n\n");
  // Written by hand, not derived from the readers: when a reader changes how it treats a value
  // such as 1x or an empty one, this text must change too. The first column has to match the names
  // kindText() builds.
  out += QStringLiteral(
      "## How values are read\n\n"
      "| kind | read as |\n|---|---|\n"
      "| flag | the leading whole number, of which only the low byte counts: `1` or `1x` is on, `0`, `256` and `true` "
      "are off; an empty value gives the default |\n"
      "| flag, number | the leading whole number, any but 0 is on: `256` and `1x` are on, `true` is off |\n"
      "| flag, whole number | the whole text as a number, any but 0 is on; `1x`, `true` and an empty value give the "
      "default |\n"
      "| integer, mode | the leading whole number: `5x` is 5, ` 7 ` is 7, `true` is 0; an empty value gives the "
      "default |\n"
      "| integer, whole; mode, whole | the whole text as a number (blanks around it allowed): `5x`, `true` and an "
      "empty value give the default |\n"
      "| number | the leading floating-point number; with \"whole\", the whole text; with \"cut\", then cut to a whole "
      "number |\n"
      "| text | the text as it stands; only a missing attribute gives the default (an empty value is the empty "
      "text); with \"empty: default\" an empty value gives the default too |\n"
      "| character | the first character; an empty value gives the default (with \"empty: none\": no character) |\n"
      "| separator | a character or text, or a name in any case: `COMMA`, `SEMICOLON` (also `DOT-COMMA`), `PIPE`, "
      "`TAB`, `SPACE`, `HASH` (also `DASH`, which is `#` too) |\n\n"
      "A mode keeps the number it was given: a number outside its named values is saved back as it was and acts "
      "as its table says.\n\n");
  out += QStringLiteral("## Attributes of every action\n\n");
  // The attributes shared by the actions are listed once here, so the sections of the types show
  // only what their own tables hold.
  attributeTable(out, ActionItem::commonAttributes());
  out += QLatin1Char('\n');

  // The vector is a temporary, which the range-based loop keeps alive to its end, so the
  // references to families and types stay valid.
  for (const Family& family : families()) {
    out += QStringLiteral("## ") + text(family.title) + QStringLiteral("\n\n");
    for (const TypeDoc& t : family.types) {
      const QString type = text(t.type);
      out += QStringLiteral("### ") + type + QStringLiteral("\n\n") + text(t.summary) + QStringLiteral("\n\n");
      out += QStringLiteral("**Pins:** ") + text(t.pins) + QStringLiteral("\n\n");
      // Gives null for a type without a table. Null and an empty table are treated alike below:
      // both skip the table, which would otherwise be a header without rows.
      const AttributeTable* table = tables.value(type);
      if (table != nullptr && !table->isEmpty()) {
        attributeTable(out, *table);
        out += QLatin1Char('\n');
      }
      // The replacement leaves a text without the marker unchanged, so it can run for each type
      // that has children. In the aggregate entry the marker follows an empty line, which the
      // inserted table needs to start a block of its own.
      if (t.children != nullptr)
        out += QStringLiteral("**Child elements:** ") +
               text(t.children).replace(QStringLiteral("@OPERATIONS@"), aggregateOperations()) + QStringLiteral("\n\n");
      // The empty line after the closing fence separates this section from the next heading, and
      // chop() below relies on it.
      out += QStringLiteral("Example:\n\n```xml\n") + text(t.example) + QStringLiteral("\n```\n\n");
    }
  }
  // The last section ends with two line ends; dropping one leaves the page with a single line end
  // and no blank line at its end.
  out.chop(1);
  return out;
}
