/*
 * Reads and saves the grouping definitions and derives from them the flags and output columns that
 * the row steps work with. The constructor fills the definition lists from the XML;
 * readControlTables extends separate effective lists from pins 1 and 2, which save leaves out.
 * combineFlags condenses the variables into what an accumulator must hold, and computeOutputMeta
 * lays out the output row. That layout, group-by columns, then the count, then each variable's
 * operations in table order, must match the order in which writeGroupRow fills its cells.
 */
#include "actions/transform/ActionAggregate.h"

#include "actions/transform/AggregateRecordStore.h"

#include <cstdlib>

#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

// Indexed by AggregateOp: entry k describes op[k], so the order here must follow the enum, and it
// is also the order of the output columns. The three letters are the column type without a weight,
// with one, and with keyCount; countNonNull, for instance, is U, F or K. A weight takes precedence
// over keyCount.
const AggregateOpInfo kAggregateOps[kAggregateOpCount] = {
    {u"countNonNull", u"_countNonNull", 'U', 'F', 'K'},
    {u"countNonEmpty", u"_countNonEmpty", 'U', 'F', 'K'},
    {u"imin", u"_dmin", 'F', 'F', 'F'},
    {u"imax", u"_dmax", 'F', 'F', 'F'},
    {u"smin", u"_smin", 'U', 'U', 'U'},
    {u"smax", u"_smax", 'U', 'U', 'U'},
    {u"first", u"_first", 'U', 'U', 'U'},
    {u"last", u"_last", 'U', 'U', 'U'},
    {u"sum", u"_sum", 'F', 'F', 'F'},
    {u"mean", u"_mean", 'F', 'F', 'F'},
    {u"stdDev", u"_stdDev", 'F', 'F', 'F'},
    {u"countDistinct", u"_countDistinct", 'U', 'U', 'U'},
    {u"mostCommonModality", u"_mostCommonModality", 'U', 'U', 'U'},
    {u"countMostCommonModality", u"_countMostCommonModality", 'U', 'F', 'K'},
};

namespace {

QString text16(const char16_t* s) { return QString::fromUtf16(s); }

// The control-table words in their order of testing.
struct OpWord {
  const char* word;
  AggregateOp op;
};
const OpWord kOpWords[] = {
    {"imin", OpImin}, {"min", OpImin}, {"imax", OpImax}, {"max", OpImax},
    {"smin", OpSmin}, {"smax", OpSmax}, {"first", OpFirst}, {"last", OpLast},
    {"sum", OpSum}, {"mean", OpMean}, {"stdDev", OpStdDev}, {"countDistinct", OpCountDistinct},
    {"countNonEmpty", OpCountNonEmpty}, {"countNonNull", OpCountNonNull},
    {"mostCommonModality", OpMostCommonModality}, {"countMostCommonModality", OpCountMostCommonModality},
};

// The text form of column 0 or 1 of a control-table row, as an independent copy.
QString cellText(const OneRow* row, int i) {
  unsigned short buf[32];
  // The string may still lean on buf, which ends with this function, so it is detached before it
  // is returned.
  return detach(row->col(i, buf));
}

MetaInfo typeOf(char letter) {
  if (letter == 'U') return MetaInfo::unknownInfo();
  return MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(letter), -1);
}

QVector<AggregateGroupBy> readGroupBy(const XMLNode& list) {
  QVector<AggregateGroupBy> v;
  const int n = list.isEmpty() ? 0 : list.nChildNode();
  for (int i = 0; i < n; ++i) {
    AggregateGroupBy g;
    g.name = attributeText(list.getChildNode(i), u"name");
    v.append(g);
  }
  return v;
}

QVector<OutputVar> readVariables(const XMLNode& list) {
  QVector<OutputVar> v;
  const int n = list.isEmpty() ? 0 : list.nChildNode();
  for (int i = 0; i < n; ++i) {
    const XMLNode e = list.getChildNode(i);
    OutputVar var;
    var.name = attributeText(e, u"name");
    for (int k = 0; k < kAggregateOpCount; ++k) var.op[k] = xmlFlag(e, kAggregateOps[k].attribute, false);
    v.append(var);
  }
  return v;
}

}  // namespace

// Matches the whole word without regard to case, so MEAN gives OpMean; an unknown word gives -1,
// which readControlTables skips.
int aggregateOpFromWord(const QString& word) {
  for (const OpWord& w : kOpWords)
    if (word.compare(QLatin1String(w.word), Qt::CaseInsensitive) == 0) return w.op;
  return -1;
}

int OutputVar::operationCount() const {
  int n = 0;
  for (bool b : op) n += b ? 1 : 0;
  return n;
}

// Must run again after op changes, since accumulate tests these flags before it reads a value. Sum
// and mean share one running sum, and the three modality operations share one map of texts. A
// variable can be both kinds: mean with first sets numeric and textual, and its value is then read
// twice.
void OutputVar::setDerivedFlags() {
  needsSum = op[OpSum] || op[OpMean];
  needsModalities = op[OpCountDistinct] || op[OpMostCommonModality] || op[OpCountMostCommonModality];
  numeric = op[OpCountNonEmpty] || op[OpStdDev] || op[OpImax] || op[OpImin] || needsSum;
  textual = op[OpCountNonNull] || op[OpLast] || op[OpFirst] || op[OpSmax] || op[OpSmin] || needsModalities;
}

OneAggregate::~OneAggregate() { releaseBuffers(); }

// Builds the union of what the variables need, because createAccumulator builds a group's
// accumulator from combined and not per variable. With smin on one variable and mean on another,
// combined has smin, needsSum, numeric and textual set.
void OneAggregate::combineFlags() {
  combined = OutputVar();
  combined.notKey = false;
  static const AggregateOp kCombined[] = {OpImin, OpImax, OpSmin, OpSmax, OpFirst, OpLast,
                                          OpStdDev, OpCountNonEmpty, OpCountNonNull};
  for (OutputVar& v : variables) {
    v.setDerivedFlags();
    for (AggregateOp k : kCombined) combined.op[k] = combined.op[k] || v.op[k];
    combined.numeric = combined.numeric || v.numeric;
    combined.textual = combined.textual || v.textual;
    combined.needsSum = combined.needsSum || v.needsSum;
    combined.needsModalities = combined.needsModalities || v.needsModalities;
  }
}

// Can run more than once, as close and the destructor both call it: freeing null does nothing, and
// each pointer is cleared after its release. The definition lists stay, so the action can run
// again.
void OneAggregate::releaseBuffers() {
  std::free(currentKey);
  std::free(otherKey);
  currentKey = nullptr;
  otherKey = nullptr;
  currentKeySize = 0;
  keyCapacity = 0;
  delete accumulator;
  accumulator = nullptr;
  delete recordStore;
  recordStore = nullptr;
  keyPacker.close();
}

const AttributeTable& ActionAggregate::attributeTable() {
  using R = AttributeRow;
  static const AttributeTable table = {
      R::flag("inRAMAlgo", true)
          .field<&ActionAggregate::inRAMAlgo>()
          .defaultFrom([](const AttributeContext& c) -> AttributeValue {
                         return static_cast<long long>(c.hasGlobalParameters && c.version <= 1.95 ? 0 : 1);
                       },
                       "1; 0 in graphs of version 1.95 or lower")
          .always()
          .means("groups in a hash table in memory, every definition on its own output pin (off: the input is "
                 "sorted on the group-by columns and only the first definition is computed)"),
      R::flag("checkSort", true)
          .field<&ActionAggregate::checkSort>()
          .means("the sorted algorithm declares the output sorted on the group-by columns, as the input is"),
      R::flag("omitSuffix", false)
          .field<&ActionAggregate::omitSuffix>()
          .means("a variable with a single operation keeps its own name, without the operation's suffix"),
      R::flag("always1Row", false)
          .field<&ActionAggregate::always1Row>()
          .means("an input without rows still gives one row (without group-by columns)"),
      R::flag("keyCount", false)
          .field<&ActionAggregate::keyCount>()
          .means("the counts are keys (K columns) instead of texts"),
  };
  return table;
}

ActionAggregate::ActionAggregate(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  // Must come before the output pins are counted, because inRAMAlgo decides their number.
  readAttributes(attributeTable());
  nPinIn = 3;

  const int n = element.nChildNode();
  // Runs at least once, so aggregations has an entry even without children; canRunInParallel calls
  // first() on it without a check. In that case the node is empty and the definition keeps its
  // defaults.
  for (int i = 0; i < (n > 0 ? n : 1); ++i) {
    const XMLNode e = element.getChildNode(i);
    OneAggregate* def = new OneAggregate(this);
    if (!e.isEmpty()) {
      def->counts = xmlFlag(e, u"counts", false);
      def->rowWeight = attributeText(e, u"rowWeight");
      def->definitionGroupBy = readGroupBy(e.getChildNode(u"GroupBy"));
      def->definitionVariables = readVariables(e.getChildNode(u"OutputVars"));
    }
    aggregations.append(def);
  }
  if (inRAMAlgo) {
    nPinOut = aggregations.size();
    isVariableNPinOut = true;
  } else {
    nPinOut = 1;
    isVariableNPinOut = false;
  }
}

ActionAggregate::~ActionAggregate() {
  outputValues.deepReset(0);
  qDeleteAll(aggregations);
}

void ActionAggregate::save(QString& out, const QString& extraAttributes) {
  // The newest option in use decides the version: keyCount together with always1Row gives 3.24,
  // not 2.45.
  saveAI(out, extraAttributes, keyCount ? 3.24 : always1Row ? 2.45 : 2.08);
  saveAttributes(out, attributeTable());
  out += QStringLiteral(">\n");
  for (const OneAggregate* def : aggregations) saveDefinition(def, out);
  out += QStringLiteral("</aggregate>\n");
}

void ActionAggregate::saveDefinition(const OneAggregate* def, QString& out) const {
  out += QStringLiteral(" <OneAggregate");
  if (def->counts) out += QStringLiteral(" counts='1'");
  if (!def->rowWeight.isEmpty()) writeXmlAttribute(out, "rowWeight", def->rowWeight);
  out += QStringLiteral(">\n  <GroupBy>\n");
  for (const AggregateGroupBy& g : def->definitionGroupBy)
    out += QStringLiteral("   <v name='") + xmlEscaped(g.name) + QStringLiteral("'/>\n");
  out += QStringLiteral("  </GroupBy>\n  <OutputVars>\n");
  for (const OutputVar& v : def->definitionVariables) {
    out += QStringLiteral("   <v name='") + xmlEscaped(v.name) + QLatin1Char('\'');
    for (int k = 0; k < kAggregateOpCount; ++k)
      if (v.op[k]) out += QLatin1Char(' ') + text16(kAggregateOps[k].attribute) + QStringLiteral("='1'");
    out += QStringLiteral("/>\n");
  }
  out += QStringLiteral("  </OutputVars>\n </OneAggregate>\n");
}

char ActionAggregate::init() {
  if (ActionItem::init()) return true;
  // The effective lists are filled by a run, so the warning shows when an action that has
  // run is initialised again.
  if (inRAMAlgo) {
    for (const OneAggregate* def : aggregations) {
      if (def->groupBy.isEmpty()) continue;
      MainUI::addLog(MainUI::Warning,
                     QStringLiteral("WARNING: the Aggregation is based on a hash-table: This won't work for large output tables."));
      break;
    }
  }
  emissionPin = 0;
  return false;
}

char ActionAggregate::close() {
  ActionItem::close();
  outputValues.deepReset(0);
  for (OneAggregate* def : aggregations) def->releaseBuffers();
  blockNumbers_.release();
  return false;
}

void ActionAggregate::resetStepFunction() { stepFunction = &ActionAggregate::firstStep; }

char ActionAggregate::canRunInParallel(const QString& partitionColumn, bool* ok) {
  const OneAggregate* def = aggregations.first();
  // Rows of one group share the first group-by value, so a partition on that column does not split
  // a group. The saved definition is consulted here, not the names that pin 1 may add.
  const bool yes = !inRAMAlgo && !def->definitionGroupBy.isEmpty() && def->definitionGroupBy.first().name == partitionColumn;
  if (ok) *ok = yes;
  return false;
}

char ActionAggregate::fullTableRequiredToComputeMetas(int inputPin, bool* full) {
  if (full) *full = inputPin > 0;
  return false;
}

ActionItem* ActionAggregate::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionAggregate(elementNode, globalParameters);
}

bool ActionAggregate::readControlTables(OneAggregate* def) {
  while (const OneRow* row = getNextRowFromInPin(1)) {
    if (row->sz() < 1) continue;
    AggregateGroupBy g;
    g.name = cellText(row, 0);
    g.fromPin = true;
    def->groupBy.append(g);
  }

  const OneRow* row = getNextRowFromInPin(2);
  if (row == nullptr) return false;
  // Only the width of the first row is an error; a later row with fewer than 2 columns is skipped.
  // An empty pin 2 has already been accepted above.
  if (row->sz() < 2) {
    return fail(QStringLiteral("ERROR: the table on input pin 2 must have at least 2 columns"));
  }
  QString previous;
  // Remembers the variable of the previous row, so a run of rows with one name is searched for
  // once. The rows (A, min), (A, max), (B, sum), (A, mean) give A the operations imin, imax and
  // mean, and B sum.
  int current = -1;
  for (; row != nullptr; row = getNextRowFromInPin(2)) {
    if (row->sz() < 2) continue;
    const QString name = cellText(row, 0);
    if (current < 0 || name != previous) {
      current = -1;
      // Searched from the end, so among variables of the same name the last one receives the
      // operation.
      for (int i = def->variables.size() - 1; i >= 0; --i)
        if (def->variables[i].name == name) {
          current = i;
          break;
        }
      if (current < 0) {
        OutputVar v;
        v.name = name;
        v.fromPin = true;
        def->variables.append(v);
        current = def->variables.size() - 1;
      }
      previous = name;
    }
    const int op = aggregateOpFromWord(cellText(row, 1));
    if (op >= 0) def->variables[current].op[op] = true;
  }
  return false;
}

bool ActionAggregate::computeOutputMeta(OneAggregate* def, ActionAggregate* action, const OneRow* first, OneRow* out) {
  int n = def->counts ? 1 : 0;
  for (const OutputVar& v : def->variables) n += v.operationCount();
  // Group-by columns alone are valid, but variables without any operation or count are not. Two
  // group-by columns, the count and one variable with sum and mean make 2 + 1 + 2 = 5 columns.
  if (!def->variables.isEmpty() && n == 0) return true;

  const int g = def->groupBy.size();
  out->setNumberOfColumns(g + n);
  for (int i = 0; i < g + n; ++i) out->setMetaType(i, MetaInfo::unknownInfo());

  for (int i = 0; i < g; ++i) {
    const AggregateGroupBy& e = def->groupBy[i];
    // Names that came from a control table are data: never evaluated.
    out->setColName(i, e.fromPin ? e.name : action->expandString(e.name));
    if (first != nullptr && e.column >= 0) out->setMetaType(i, first->getMetaType(e.column));
  }

  if (!action->inRAMAlgo && action->checkSort && g > 0 && first != nullptr) {
    QVector<SortInfos> sorts = first->getSortInfosDeep();
    // Translates the input's sort columns into output positions, for the leading g entries. With
    // group-by columns 4 and 2 of an input sorted on 2 then 4, the output is declared sorted on
    // its columns 1 then 0.
    sorts.resize(g);
    for (SortInfos& s : sorts) {
      int position = -1;
      for (int i = 0; i < g; ++i)
        if (def->groupBy[i].column == s.column) position = i;
      s.column = position;
    }
    out->setSortInfos(sorts);
  } else {
    out->setSortInfos(QVector<SortInfos>());
  }

  int c = g;
  if (def->counts) {
    out->setColName(c, QStringLiteral("count"));
    // Same order of choice as countCell in writeGroupRow: weight first, then keyCount, else the
    // unknown type set above.
    if (def->weightColumn >= 0)
      out->setMetaType(c, typeOf('F'));
    else if (action->keyCount)
      out->setMetaType(c, typeOf('K'));
    ++c;
  }

  const bool weighted = def->weightColumn >= 0;
  for (OutputVar& v : def->variables) {
    // Only a single operation may drop its suffix, as two would give columns of the same name:
    // price with sum and mean stays price_sum and price_mean.
    const bool plainName = action->omitSuffix && v.operationCount() == 1;
    // writeGroupRow reads this flag to choose the form of the imin and imax cells, so it must be
    // set before a group is written. Without an input row or a resolved column the float form is
    // used.
    v.notKey = first == nullptr || v.column < 0 || first->getMetaType(v.column).type != MetaInfo::Key;
    for (int k = 0; k < kAggregateOpCount; ++k) {
      if (!v.op[k]) continue;
      const AggregateOpInfo& info = kAggregateOps[k];
      out->setColName(c, plainName ? v.name : v.name + text16(info.suffix));
      char letter = weighted ? info.weighted : action->keyCount ? info.keyCount : info.plain;
      if ((k == OpImin || k == OpImax) && !v.notKey) letter = 'K';
      out->setMetaType(c, typeOf(letter));
      ++c;
    }
  }
  return false;
}
