// The saves of every built-in action type and of the Generic action, held to the committed
// golden file tests/actions/golden/action_saves.txt: the default element, every attribute at
// the odd texts of the readers and at values of its own, each in four graphs (no
// GlobalParameters, versions 1.6, 3.0 and 4.2). Each case also records the members its
// attributes set (those that differ from the default element's). Every save reads back to the
// same bytes, and every attribute name a constructor asks of its element is a row of its
// type's attribute table.
//
// TARVELIN_WRITE_GOLDEN=1 rewrites the golden file from the code instead of comparing.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <functional>
#include <ostream>
#include <memory>

#include "actions/BuiltinActions.h"
#include "actions/io/ActionGetParametersFromFile.h"
#include "actions/io/ActionInlineTable.h"
#include "actions/io/ActionListFiles2.h"
#include "actions/io/ActionReadCSV.h"
#include "actions/io/ActionReadTub.h"
#include "actions/io/ActionWriteCSV.h"
#include "actions/io/ActionWriteTub.h"
#include "actions/transform/ActionAbort.h"
#include "actions/transform/ActionAggregate.h"
#include "actions/transform/ActionChangeDataType.h"
#include "actions/transform/ActionMultithreadRun.h"
#include "actions/transform/ActionParallelRun.h"
#include "actions/transform/ActionRowCounter.h"
#include "actions/transform/ActionRunSelectedPin.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ActionRunToFinishLine.h"
#include "engine/core/GlobalParameters.h"
#include "foundation/XMLAttributes.h"
#include "script/ScriptRuntime.h"
#include "script/actions/ActionGeneric.h"
#include "sort/ActionMergeSort.h"
#include "sort/ActionMergeSortInput.h"
#include "sort/ActionPartitionedSort.h"
#include "sort/ActionSort.h"
#include "tests/common/TestSupport.h"

// Readable QStrings in the messages of failed expectations.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Built from the source folder given at compile time, so the test finds the file, and rewrites it,
// whatever folder it is run from.
const QString kGoldenFile = QStringLiteral(TARVELIN_SOURCE_DIR "/tests/actions/golden/action_saves.txt");

// The texts every attribute is read at: the ones that tell the readers apart.
const QStringList kOddTexts = {QString(QLatin1String("")), QStringLiteral(" 7 "), QStringLiteral("5x"), QStringLiteral("true"),
                               QStringLiteral("256"), QStringLiteral("-1"), QStringLiteral("99999999999")};

// The str overloads turn a member into the text of the golden file; MEMBER picks one by the
// member's type. A change of a format here changes the "set" lines of many cases and calls for a
// new golden file.
QString str(bool v) { return v ? QStringLiteral("1") : QStringLiteral("0"); }
QString str(int v) { return QString::number(v); }
// Shown as a number: as a character, small values would be unprintable in the golden file.
QString str(unsigned char v) { return QString::number(int(v)); }
QString str(long long v) { return QString::number(v); }
// On 64-bit Linux int64_t is long, a type apart from long long, so a call with one would be
// ambiguous among the other overloads.
QString str(int64_t v) { return QString::number(qlonglong(v)); }
// Kept unsigned, so that a value above the signed range, such as one read from "-1", does not show
// as a negative number.
QString str(uint64_t v) { return QString::number(qulonglong(v)); }
// 17 digits tell any two different doubles apart, so 0.1 shows as 0.10000000000000001. With fewer
// digits a small change in how a number is read could stay unseen.
QString str(double v) { return QString::number(v, 'g', 17); }
// Shown by its code, so that a tab, a space or a zero character can be read in the file and cannot
// break its lines: a semicolon gives U+003b.
QString str(char16_t v) { return QStringLiteral("U+%1").arg(int(v), 4, 16, QLatin1Char('0')); }
// A null string and an empty one are told apart, <null> against "", which == on QString would not
// do. The quotes make spaces at the ends visible, as in " 7 ".
QString str(const QString& v) { return v.isNull() ? QStringLiteral("<null>") : QLatin1Char('"') + v + QLatin1Char('"'); }
// The entries stand between bars, as in [a|b]. An empty list and a list of one empty string both
// give [].
QString str(const QStringList& v) { return QLatin1Char('[') + v.join(QLatin1Char('|')) + QLatin1Char(']'); }

using Members = QStringList;
// Needs an action named a and a list named out where it is used. The text in front of the = is the
// member as written in the code, so renaming a member changes the golden file too.
#define MEMBER(m) out << (QStringLiteral(#m "=") + str(a.m))

// The members that every type has, written first for each of them. The order counts:
// computeResults compares a case with the default element position by position.
void baseMembers(const ActionItem& a, Members& out) {
  MEMBER(nPinIn);
  MEMBER(nPinOut);
  MEMBER(isVariableNPinIn);
  MEMBER(isVariableNPinOut);
  MEMBER(displayKind);
  MEMBER(shape);
  MEMBER(color);
  // The d-> members are in the private part of ActionItem, which is why its private header is
  // included above.
  MEMBER(d->pinSeparator);
  MEMBER(d->keyHD);
  MEMBER(d->forceHDBuffering);
  // Read through its getter, so the name is spelled by hand in the form that MEMBER would give.
  out << QStringLiteral("idx=") + str(a.getIdx());
}

// The members that ActionGeneric has from ActionScript; they stand between the common ones and its
// own.
void scriptMembers(const ActionScript& a, Members& out) {
  MEMBER(longName);
  MEMBER(id);
  MEMBER(orignalId);
  MEMBER(description);
  MEMBER(author);
  MEMBER(image);
  MEMBER(tags);
  MEMBER(pdf);
  MEMBER(pdfDestination);
  MEMBER(meta);
  MEMBER(keywords);
  MEMBER(abortOnMissingColumn);
  MEMBER(revision);
  MEMBER(version);
  // Members of the nested source object keep the prefix in the golden text, as in
  // source.script="...".
  MEMBER(source.crypted);
  MEMBER(source.script);
  MEMBER(source.undecipheredText);
  MEMBER(nPinInMax);
  MEMBER(nPinOutMax);
  MEMBER(nPinInMin);
  MEMBER(nPinOutMin);
  MEMBER(le);
  // Only the number of parameters is shown. Their contents are held by the save line of the same
  // case.
  out << QStringLiteral("parameters=") + str(int(a.parameters.size()));
}

// One type: a typical body (children, texts), its attributes with the values of their own, the
// members its attributes set, and further bodies.
struct TypeCases {
  // The element name, which must be spelled exactly as in build and in the built-in attribute
  // tables: it selects the class to construct, heads the section in the golden file and is the key
  // under which the asked attribute names are collected.
  const char* type;
  // Gives one case of its own behind the default element; an empty body gives none.
  QString body;
  // Each attribute name with the values that suit it. The odd texts are tried for each attribute
  // in any case, so only values that add something to them belong here.
  QVector<QPair<QString, QStringList>> attributes;
  // Must write the same entries in the same order at every call, since they are compared by
  // position with those of the default element.
  std::function<void(const ActionItem&, Members&)> members;
  // Cases with a body of their own: children, texts.
  QStringList bodies = {};
  // The body of the attribute cases: the least the type needs.
  QString attributeBody = QString();
};

// Makes the members function of a type from one that takes its own class. T has to be named in the
// call: a lambda without captures turns into the function pointer wanted here, but T cannot be
// deduced from it.
template <class T>
std::function<void(const ActionItem&, Members&)> membersOf(void (*f)(const T&, Members&)) {
  // The cast is not checked, so build must make a T, or a class derived from it, for the type
  // whose entry uses this function.
  return [f](const ActionItem& a, Members& out) {
    baseMembers(a, out);
    f(static_cast<const T&>(a), out);
  };
}

using Attributes = QVector<QPair<QString, QStringList>>;

QVector<TypeCases> allTypes() {
  // The order of the entries is the order of the sections in the golden file. A new type needs an
  // entry here and a branch in build; a new attribute or value adds cases, and both call for a
  // rewritten golden file.
  QVector<TypeCases> types;

  // The body has a cell with the text null, a row shorter than the others and a cell with spaces
  // around it. The attributes keyHD, forceHDBuffering and idx are no members of the class's own;
  // their effect shows through baseMembers.
  types.append({"inlineTable",
                QStringLiteral("<ColumnNames><c>a</c><c>b</c></ColumnNames><Rows><r><c>1</c><c>null</c></r><r><c> x </c></r></Rows>"),
                Attributes{{QStringLiteral("nullValue"), {QStringLiteral("NA"), QStringLiteral("a&'<b")}},
                           {QStringLiteral("trim"), {QStringLiteral("0")}},
                           {QStringLiteral("idPin"), {QStringLiteral("3"), QStringLiteral("0")}},
                           {QStringLiteral("keyHD"), {QStringLiteral("123456789012")}},
                           {QStringLiteral("forceHDBuffering"), {QStringLiteral("0")}},
                           {QStringLiteral("idx"), {QStringLiteral("40")}}},
                membersOf<ActionInlineTable>([](const ActionInlineTable& a, Members& out) {
                  MEMBER(nullValue);
                  MEMBER(trim);
                  MEMBER(idPin);
                  // Only the counts are shown for the names and the rows, so a change in their
                  // texts appears in the save line and not in the set line.
                  MEMBER(columnNames.size());
                  MEMBER(rows.size());
                }),
                {QString()}});

  // The first file name lies under /graphs, the folder of the graph file that makeGraph sets, so
  // the way a path is saved in a graph with relative paths is covered. Its & must be escaped on
  // the way out and back.
  types.append({"readCSV", QString(),
                Attributes{{QStringLiteral("fileName"), {QStringLiteral("/graphs/data/a&b.csv"), QStringLiteral(":/x.csv")}},
                           {QStringLiteral("sep"), {QStringLiteral("TAB"), QStringLiteral(";;"), QStringLiteral("pipe"), QStringLiteral(",")}},
                           {QStringLiteral("textqualifier"), {QStringLiteral("{none}"), QStringLiteral("'")}},
                           {QStringLiteral("encoding"), {QStringLiteral("1"), QStringLiteral("latin1"), QStringLiteral("auto")}},
                           {QStringLiteral("replaceChar"), {QStringLiteral("_"), QStringLiteral("<>")}},
                           {QStringLiteral("firstLineContainsColumnNames"), {QStringLiteral("0")}},
                           {QStringLiteral("acceptIncompleteRows"), {QStringLiteral("0")}},
                           {QStringLiteral("dropEmptyLine"), {QStringLiteral("0")}},
                           {QStringLiteral("dropLastColumnIfEmptyName"), {QStringLiteral("0")}},
                           {QStringLiteral("parsing"), {QStringLiteral("0")}},
                           {QStringLiteral("iconvDiscardUnconvertible"), {QStringLiteral("0")}},
                           {QStringLiteral("allowCRInField"), {QStringLiteral("1")}},
                           {QStringLiteral("damagedFile"), {QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("5")}},
                           {QStringLiteral("fillInEOL"), {QStringLiteral("2"), QStringLiteral("4")}},
                           {QStringLiteral("fileNameFromPin"), {QStringLiteral("1")}},
                           {QStringLiteral("outputFilenames"), {QStringLiteral("1")}},
                           {QStringLiteral("abortIfMissing"), {QStringLiteral("0")}},
                           {QStringLiteral("abortIfEmpty"), {QStringLiteral("0")}},
                           {QStringLiteral("bufferSize"), {QStringLiteral("4"), QStringLiteral("4096")}},
                           {QStringLiteral("fixedNColumn"), {QStringLiteral("3")}},
                           {QStringLiteral("trim"), {QStringLiteral("0")}},
                           {QStringLiteral("amazonDamaged"), {QStringLiteral("1")}},
                           {QStringLiteral("timeOut"), {QStringLiteral("-3"), QStringLiteral("2")}}},
                membersOf<ActionReadCSV>([](const ActionReadCSV& a, Members& out) {
                  MEMBER(fileName);
                  MEMBER(textQualifierText);
                  MEMBER(separatorText);
                  MEMBER(replaceChar);
                  // The attribute tried above is called parsing and the member noParsing, so the
                  // set line does not always carry the attribute's name. The same holds for
                  // allowCRInField and noCRInField.
                  MEMBER(noParsing);
                  MEMBER(fileNameFromPin);
                  MEMBER(firstLineContainsColumnNames);
                  MEMBER(acceptIncompleteRows);
                  MEMBER(dropEmptyLine);
                  MEMBER(dropLastColumnIfEmptyName);
                  MEMBER(outputFilenames);
                  MEMBER(noCRInField);
                  MEMBER(abortIfMissing);
                  MEMBER(abortIfEmpty);
                  MEMBER(trim);
                  MEMBER(amazonDamaged);
                  MEMBER(iconvDiscardUnconvertible);
                  MEMBER(fixedNColumn);
                  MEMBER(fillInEOL);
                  MEMBER(damagedFile);
                  MEMBER(timeOut);
                  MEMBER(encodingName);
                  MEMBER(bufferSizeMB);
                }),
                {QStringLiteral("in.csv"), QStringLiteral(" ")}});

  // The value "> 'x' + 1" holds both a > and the quote that encloses the attribute. The segment
  // size 0.1234567 has seven significant digits, one more than a six-digit format keeps, and 1e300
  // is far beyond any integer type, so both test how the number is written and read back.
  types.append({"writeCSV", QString(),
                Attributes{{QStringLiteral("filename"), {QStringLiteral("/graphs/out/a&b.csv"), QStringLiteral("> 'x' + 1")}},
                           {QStringLiteral("sep"), {QStringLiteral("SEMICOLON"), QStringLiteral("::")}},
                           {QStringLiteral("textqualifier"), {QStringLiteral("'"), QStringLiteral("ab")}},
                           {QStringLiteral("encoding"), {QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("7")}},
                           {QStringLiteral("eol"), {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("5")}},
                           {QStringLiteral("firstLineContainsColumnNames"), {QStringLiteral("0")}},
                           {QStringLiteral("checkNameCollision"), {QStringLiteral("0")}},
                           {QStringLiteral("writeAllColumns"), {QStringLiteral("0")}},
                           {QStringLiteral("noNans"), {QStringLiteral("0")}},
                           {QStringLiteral("useComma"), {QStringLiteral("1")}},
                           {QStringLiteral("forceQualifier"), {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("5")}},
                           {QStringLiteral("createDir"), {QStringLiteral("1")}},
                           {QStringLiteral("fillInNull"), {QStringLiteral("NULL")}},
                           {QStringLiteral("floatToString"), {QStringLiteral("%.2f")}},
                           {QStringLiteral("writeAllRows"), {QStringLiteral("0")}},
                           {QStringLiteral("testCol"), {QStringLiteral("c")}},
                           {QStringLiteral("testValue"), {QStringLiteral("v")}},
                           {QStringLiteral("split"), {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("9")}},
                           {QStringLiteral("splitVar"), {QStringLiteral("k")}},
                           {QStringLiteral("segmentSize"), {QStringLiteral("2.5"), QStringLiteral("0.1234567"), QStringLiteral("1e300")}},
                           {QStringLiteral("advancedNaming"), {QStringLiteral("1")}},
                           {QStringLiteral("E"), {QStringLiteral("1")}},
                           {QStringLiteral("bufferSize"), {QStringLiteral("20")}}},
                membersOf<ActionWriteCSV>([](const ActionWriteCSV& a, Members& out) {
                  MEMBER(filename);
                  MEMBER(fillInNull);
                  MEMBER(floatToString);
                  MEMBER(testCol);
                  MEMBER(testValue);
                  MEMBER(splitVar);
                  MEMBER(sep);
                  MEMBER(qualifier);
                  MEMBER(firstLineContainsColumnNames);
                  MEMBER(checkNameCollision);
                  MEMBER(writeAllColumns);
                  MEMBER(writeAllRows);
                  MEMBER(useComma);
                  MEMBER(noNans);
                  MEMBER(createDir);
                  MEMBER(advancedNaming);
                  MEMBER(E);
                  MEMBER(forceQualifier);
                  MEMBER(bufferSize);
                  // Filled from the child elements of the body below and not from an attribute, so
                  // it is the body case that shows it.
                  MEMBER(columnNames);
                  MEMBER(segmentSize);
                  MEMBER(split);
                  MEMBER(eol);
                  MEMBER(encoding);
                }),
                {QStringLiteral("<c>a</c><c>b&amp;c</c>")}});

  // The row limit is tried as the text "> 5" too. The attribute is spelled idpin and the member
  // idPin; ConstructorsAskOnlyForTheirRows compares names without regard to case.
  types.append({"readTub", QString(),
                Attributes{{QStringLiteral("fileName"), {QStringLiteral("/graphs/data/a.tub"), QStringLiteral("a&b")}},
                           {QStringLiteral("fileNameFromPin"), {QStringLiteral("1")}},
                           {QStringLiteral("accurateProgressBar"), {QStringLiteral("0")}},
                           {QStringLiteral("readIncompleteFile"), {QStringLiteral("1")}},
                           {QStringLiteral("skipCorruptedBlocks"), {QStringLiteral("1")}},
                           {QStringLiteral("abortIfMissing"), {QStringLiteral("0")}},
                           {QStringLiteral("allowMoreColumns"), {QStringLiteral("1")}},
                           {QStringLiteral("nBlockForward"), {QStringLiteral("3")}},
                           {QStringLiteral("timeOut"), {QStringLiteral("4")}},
                           {QStringLiteral("idpin"), {QStringLiteral("2")}},
                           {QStringLiteral("nRows"), {QStringLiteral("> 5"), QStringLiteral("0")}}},
                membersOf<ActionReadTub>([](const ActionReadTub& a, Members& out) {
                  MEMBER(idPin);
                  MEMBER(fileName);
                  MEMBER(nRows);
                  MEMBER(nBlockForward);
                  MEMBER(timeOut);
                  MEMBER(fileNameFromPin);
                  MEMBER(accurateProgressBar);
                  MEMBER(readIncompleteFile);
                  MEMBER(skipCorruptedBlocks);
                  MEMBER(abortIfMissing);
                  MEMBER(allowMoreColumns);
                }),
                {QStringLiteral("t.tub")}});

  // Several values lie outside a small range on purpose, such as 300 for algoC and 7 for split, so
  // the golden file fixes what becomes of them. The two further bodies give the columns once as
  // plain c elements and once in separate write and skip lists.
  types.append({"writeTub", QString(),
                Attributes{{QStringLiteral("file"), {QStringLiteral("/graphs/o.tub"), QStringLiteral("a&b")}},
                           {QStringLiteral("idxFile"), {QStringLiteral("o.idx")}},
                           {QStringLiteral("splitVar"), {QStringLiteral("k")}},
                           {QStringLiteral("testCol"), {QStringLiteral("c")}},
                           {QStringLiteral("testValue"), {QStringLiteral("v")}},
                           {QStringLiteral("writeAllColumns"), {QStringLiteral("0"), QStringLiteral("2")}},
                           {QStringLiteral("checkNameCollision"), {QStringLiteral("0")}},
                           {QStringLiteral("createDir"), {QStringLiteral("1")}},
                           {QStringLiteral("alwaysDelete"), {QStringLiteral("1")}},
                           {QStringLiteral("algoC"), {QStringLiteral("1"), QStringLiteral("300")}},
                           {QStringLiteral("segmentSize"), {QStringLiteral("7.9"), QStringLiteral("250")}},
                           {QStringLiteral("split"), {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("7")}},
                           {QStringLiteral("advancedNaming"), {QStringLiteral("1")}},
                           {QStringLiteral("writeAllRows"), {QStringLiteral("0")}},
                           {QStringLiteral("deleteTimeOut"), {QStringLiteral("0"), QStringLiteral("3")}},
                           {QStringLiteral("nThread"), {QStringLiteral("0"), QStringLiteral("3")}},
                           {QStringLiteral("idpin"), {QStringLiteral("1")}}},
                membersOf<ActionWriteTub>([](const ActionWriteTub& a, Members& out) {
                  MEMBER(idPin);
                  MEMBER(file);
                  MEMBER(idxFile);
                  MEMBER(splitVar);
                  MEMBER(testCol);
                  MEMBER(testValue);
                  MEMBER(writeAllRows);
                  MEMBER(checkNameCollision);
                  MEMBER(createDir);
                  MEMBER(advancedNaming);
                  MEMBER(alwaysDelete);
                  MEMBER(writeAllColumns);
                  MEMBER(deleteTimeOut);
                  MEMBER(algoC);
                  MEMBER(segmentSize);
                  MEMBER(nThread);
                  MEMBER(split);
                  // Both lists come from child elements, so in the attribute cases, which have no
                  // body here, they equal those of the default element and are not shown.
                  MEMBER(writeList);
                  MEMBER(skipList);
                }),
                {QStringLiteral("<c>a</c><c>b</c>"), QStringLiteral("<write><c>a</c></write><skip><c>b</c></skip>")}});

  // The further body has three entries: one with its attributes set and an escaped &, one with
  // comm alone and one without any attribute.
  types.append({"GetParametersFromFile", QString(),
                Attributes{{QStringLiteral("runBeforeEverything"), {QStringLiteral("0")}},
                           {QStringLiteral("printInLog"), {QStringLiteral("0")}},
                           {QStringLiteral("job"), {QStringLiteral("2")}},
                           {QStringLiteral("trim"), {QStringLiteral("0"), QStringLiteral("1")}}},
                membersOf<ActionGetParametersFromFile>([](const ActionGetParametersFromFile& a, Members& out) {
                  MEMBER(runBeforeEverything);
                  MEMBER(printInLog);
                  MEMBER(job);
                  MEMBER(trim);
                  // Only the number of entries is recorded, so what was read from each of them is
                  // seen in the save line.
                  MEMBER(files.size());
                }),
                {QStringLiteral("<c f='p&amp;q.txt' o='1'/><c comm='1'/><c/>")}});

  // Has no body at all, so its cases are the default element and those of its attributes.
  types.append({"ListFiles2", QString(),
                Attributes{{QStringLiteral("filter"), {QStringLiteral("*.csv")}},
                           {QStringLiteral("directory"), {QStringLiteral("/data/in")}},
                           {QStringLiteral("sort"), {QStringLiteral("0"), QStringLiteral("2")}},
                           {QStringLiteral("type"), {QStringLiteral("1"), QStringLiteral("2")}},
                           {QStringLiteral("nothing"), {QStringLiteral("0"), QStringLiteral("2")}},
                           {QStringLiteral("getSize"), {QStringLiteral("1")}},
                           {QStringLiteral("recurse"), {QStringLiteral("1")}}},
                membersOf<ActionListFiles2>([](const ActionListFiles2& a, Members& out) {
                  MEMBER(filter);
                  MEMBER(directory);
                  MEMBER(sort);
                  MEMBER(type);
                  MEMBER(nothing);
                  MEMBER(getSize);
                  MEMBER(recurse);
                })});

  // The main body is one complete aggregation. The further ones cover no aggregation, empty
  // GroupBy and OutputVars elements, and a OneAggregate without children.
  types.append({"aggregate",
                QStringLiteral("<OneAggregate counts='1'><GroupBy><v name='g'/></GroupBy><OutputVars><v name='x' sum='1' "
                               "imax='1'/></OutputVars></OneAggregate>"),
                Attributes{{QStringLiteral("inRAMAlgo"), {QStringLiteral("0"), QStringLiteral("1")}},
                           {QStringLiteral("checkSort"), {QStringLiteral("0")}},
                           {QStringLiteral("omitSuffix"), {QStringLiteral("1")}},
                           {QStringLiteral("always1Row"), {QStringLiteral("1")}},
                           {QStringLiteral("keyCount"), {QStringLiteral("1")}}},
                membersOf<ActionAggregate>([](const ActionAggregate& a, Members& out) {
                  MEMBER(inRAMAlgo);
                  MEMBER(checkSort);
                  MEMBER(omitSuffix);
                  MEMBER(always1Row);
                  MEMBER(keyCount);
                  MEMBER(aggregations.size());
                }),
                {QString(), QStringLiteral("<OneAggregate rowWeight='w&amp;'><GroupBy/><OutputVars/></OneAggregate><OneAggregate/>")}});

  // The main body fills one column list; the further body fills all seven with a column each, so
  // that a list saved under another's name, or left out, shows in the golden file.
  types.append({"ChangeDataType", QStringLiteral("<toKey><c>k</c></toKey>"),
                Attributes{{QStringLiteral("elapsedTimeUnitIn"), {QStringLiteral("1")}},
                           {QStringLiteral("elapsedTimeUnitOut"), {QStringLiteral("3")}},
                           {QStringLiteral("decimalSepIn"), {QStringLiteral("1"), QStringLiteral("5")}},
                           {QStringLiteral("decimalSepOut"), {QStringLiteral("2")}},
                           {QStringLiteral("dateFormatTypeIn"), {QStringLiteral("1")}},
                           {QStringLiteral("dateFormatTypeOut"), {QStringLiteral("6")}},
                           {QStringLiteral("dateFormatIn"), {QStringLiteral("yyyyMMdd")}},
                           {QStringLiteral("dateFormatOut"), {QStringLiteral("dd/MM/yyyy")}},
                           {QStringLiteral("referenceTimeIn"), {QStringLiteral("19700101 00:00:00")}},
                           {QStringLiteral("referenceTimeOut"), {QStringLiteral("20000101 00:00:00")}},
                           {QStringLiteral("UTCKey"), {QStringLiteral("0")}},
                           {QStringLiteral("UTCString"), {QStringLiteral("0")}},
                           {QStringLiteral("castToKey1"), {QStringLiteral("0")}},
                           {QStringLiteral("castToKey2"), {QStringLiteral("1")}},
                           {QStringLiteral("castToKey3"), {QStringLiteral("3")}},
                           {QStringLiteral("castToKey4"), {QStringLiteral("1")}},
                           {QStringLiteral("castToET1"), {QStringLiteral("1")}},
                           {QStringLiteral("castToET2"), {QStringLiteral("2")}},
                           {QStringLiteral("etIsFloat"), {QStringLiteral("1")}},
                           {QStringLiteral("toDoubleFailed"), {QStringLiteral("1")}},
                           {QStringLiteral("strictToDouble"), {QStringLiteral("1")}},
                           {QStringLiteral("strictToKey"), {QStringLiteral("1")}},
                           {QStringLiteral("updateSortFlag"), {QStringLiteral("0")}},
                           {QStringLiteral("floatToString"), {QStringLiteral("%.3f"), QStringLiteral("%g")}},
                           {QStringLiteral("emptyDoubleToNull"), {QStringLiteral("0")}},
                           {QStringLiteral("emptyKeyToNull"), {QStringLiteral("0")}},
                           {QStringLiteral("emptyETToNull"), {QStringLiteral("0")}},
                           {QStringLiteral("naDoubleToNull"), {QStringLiteral("1")}},
                           {QStringLiteral("naKeyToNull"), {QStringLiteral("1")}},
                           {QStringLiteral("naETToNull"), {QStringLiteral("1")}},
                           {QStringLiteral("dotDoubleToNull"), {QStringLiteral("1")}},
                           {QStringLiteral("dotKeyToNull"), {QStringLiteral("1")}},
                           {QStringLiteral("dotETToNull"), {QStringLiteral("1")}},
                           {QStringLiteral("nullStringToZero"), {QStringLiteral("0")}}},
                membersOf<ActionChangeDataType>([](const ActionChangeDataType& a, Members& out) {
                  MEMBER(elapsedTimeUnitIn);
                  MEMBER(elapsedTimeUnitOut);
                  MEMBER(decimalSepIn);
                  MEMBER(decimalSepOut);
                  MEMBER(dateFormatTypeIn);
                  MEMBER(dateFormatTypeOut);
                  MEMBER(dateFormatIn);
                  MEMBER(dateFormatOut);
                  MEMBER(referenceTimeIn);
                  MEMBER(referenceTimeOut);
                  MEMBER(UTCKey);
                  MEMBER(UTCString);
                  MEMBER(castToKey1);
                  MEMBER(castToKey2);
                  MEMBER(castToKey3);
                  MEMBER(castToKey4);
                  MEMBER(castToET1);
                  MEMBER(castToET2);
                  MEMBER(etIsFloat);
                  MEMBER(toDoubleFailed);
                  MEMBER(strictToDouble);
                  MEMBER(strictToKey);
                  MEMBER(updateSortFlag);
                  MEMBER(floatToString);
                  MEMBER(emptyDoubleToNull);
                  MEMBER(emptyKeyToNull);
                  MEMBER(emptyETToNull);
                  MEMBER(naDoubleToNull);
                  MEMBER(naKeyToNull);
                  MEMBER(naETToNull);
                  MEMBER(dotDoubleToNull);
                  MEMBER(dotKeyToNull);
                  MEMBER(dotETToNull);
                  MEMBER(nullStringToZero);
                  // These seven are lists of column names taken from the children. They have no
                  // part in the attribute cases, whose element has no children for this type.
                  MEMBER(toKey);
                  MEMBER(toDouble);
                  MEMBER(toNULLDouble);
                  MEMBER(toZeroDouble);
                  MEMBER(toElapsedTime);
                  MEMBER(toStringFromFloat);
                  MEMBER(toStringFromET);
                }),
                {QStringLiteral("<toKey><c>k</c></toKey><toDouble><c>d</c></toDouble><toNULLDouble><c>n</c></toNULLDouble>"
                                "<toZeroDouble><c>z</c></toZeroDouble><toElapsedTime><c>e</c></toElapsedTime>"
                                "<toStringFromFloat><c>f</c></toStringFromFloat><toStringFromET><c>t</c></toStringFromET>")}});

  // The fields cover a type with a date format, no type, a type given as the number 9 and an empty
  // type, with one child named x in place of field. Both values of allowEmpty are tried, since its
  // default differs between the graphs, as DefaultsFollowTheNewerOfGraphAndElementVersion shows.
  types.append({"sort", QStringLiteral("<field type='D' dateFormat='yyyy'>d</field><field>a&amp;b</field>"),
                Attributes{{QStringLiteral("action"), {QStringLiteral("C"), QStringLiteral("W")}},
                           {QStringLiteral("tapeSize"), {QStringLiteral("50")}},
                           {QStringLiteral("maxNTape"), {QStringLiteral("1000"), QStringLiteral("0"), QStringLiteral("20")}},
                           {QStringLiteral("useSpecificDir"), {QStringLiteral("1")}},
                           {QStringLiteral("crc"), {QStringLiteral("0")}},
                           {QStringLiteral("compressTapes"), {QStringLiteral("0")}},
                           {QStringLiteral("tapeDir"), {QStringLiteral("/tmp/t&")}},
                           {QStringLiteral("nThreads"), {QStringLiteral("4")}},
                           {QStringLiteral("ncpu"), {QStringLiteral("8")}},
                           {QStringLiteral("doDedup"), {QStringLiteral("1")}},
                           {QStringLiteral("debugLevel"), {QStringLiteral("2")}},
                           {QStringLiteral("checkNumeric"), {QStringLiteral("0")}},
                           {QStringLiteral("allowEmpty"), {QStringLiteral("0"), QStringLiteral("1")}}},
                membersOf<ActionSort>([](const ActionSort& a, Members& out) {
                  MEMBER(action);
                  MEMBER(tapeSize);
                  MEMBER(maxNTape);
                  MEMBER(useSpecificDir);
                  MEMBER(crc);
                  MEMBER(compressTapes);
                  MEMBER(tapeDir);
                  MEMBER(nThreads);
                  MEMBER(ncpu);
                  MEMBER(doDedup);
                  MEMBER(debugLevel);
                  MEMBER(checkNumeric);
                  MEMBER(allowEmpty);
                  // The number of children that were taken as fields. Their types and names appear
                  // in the save line.
                  MEMBER(xmlFields.size());
                }),
                {QString(), QStringLiteral("<field type='9'>n</field><x type=''>y</x><field type='I'>i</field>")}});

  // The partitioning variable is tried as a name with an & and as a text that starts with >, both
  // of which have to survive the escaping.
  types.append({"PartitionedSort", QStringLiteral("<field type='A'>a</field>"),
                Attributes{{QStringLiteral("partitioningVariable"), {QStringLiteral("p&q"), QStringLiteral("> x")}},
                           {QStringLiteral("blockSize"), {QStringLiteral("20")}},
                           {QStringLiteral("checkNumeric"), {QStringLiteral("0")}},
                           {QStringLiteral("allowEmpty"), {QStringLiteral("0")}}},
                membersOf<ActionPartitionedSort>([](const ActionPartitionedSort& a, Members& out) {
                  MEMBER(partitioningVariable);
                  MEMBER(blockSize);
                  MEMBER(checkNumeric);
                  MEMBER(allowEmpty);
                  MEMBER(sortFields.size());
                })});

  // The pin count is tried at a usual value, 3, and at a very large one, 5000, so the golden file
  // shows whether and how it is limited.
  types.append({"mergeSort", QStringLiteral("<field type='1'>a</field>"),
                Attributes{{QStringLiteral("nPinIn"), {QStringLiteral("3"), QStringLiteral("5000")}},
                           {QStringLiteral("allowNullInput"), {QStringLiteral("1")}},
                           {QStringLiteral("checkSort"), {QStringLiteral("0")}},
                           {QStringLiteral("checkNumeric"), {QStringLiteral("0")}},
                           {QStringLiteral("allowEmpty"), {QStringLiteral("0")}}},
                membersOf<ActionMergeSort>([](const ActionMergeSort& a, Members& out) {
                  // The pin count is not listed here, because baseMembers already writes nPinIn
                  // for every type.
                  MEMBER(allowNullInput);
                  MEMBER(checkSort);
                  MEMBER(checkNumeric);
                  MEMBER(allowEmpty);
                  MEMBER(fields.size());
                })});

  // Each attribute here has one value of its own; the odd texts added by computeResults cover the
  // rest.
  types.append({"mergeSortInput", QStringLiteral("<field type='A'>a</field>"),
                Attributes{{QStringLiteral("checkSort"), {QStringLiteral("0")}},
                           {QStringLiteral("allowNullInput"), {QStringLiteral("1")}},
                           {QStringLiteral("doubleBuffering"), {QStringLiteral("1")}},
                           {QStringLiteral("skipCorruptedBlocks"), {QStringLiteral("1")}},
                           {QStringLiteral("allowMoreColumns"), {QStringLiteral("1")}},
                           {QStringLiteral("outputFileName"), {QStringLiteral("1")}},
                           {QStringLiteral("checkNumeric"), {QStringLiteral("0")}},
                           {QStringLiteral("allowEmpty"), {QStringLiteral("0")}}},
                membersOf<ActionMergeSortInput>([](const ActionMergeSortInput& a, Members& out) {
                  MEMBER(checkSort);
                  MEMBER(allowNullInput);
                  MEMBER(doubleBuffering);
                  MEMBER(skipCorruptedBlocks);
                  MEMBER(allowMoreColumns);
                  MEMBER(outputFileName);
                  MEMBER(checkNumeric);
                  MEMBER(allowEmpty);
                  MEMBER(fields.size());
                })});

  // This type shows how the cases add up: 10 attributes at the 7 odd texts are 70, their own
  // values add 14 and the default element one. That makes 85 cases, each read in four graphs.
  types.append({"Abort", QString(),
                Attributes{{QStringLiteral("triggerMode"), {QStringLiteral("1"), QStringLiteral("2")}},
                           {QStringLiteral("mode"), {QStringLiteral("1"), QStringLiteral("3")}},
                           {QStringLiteral("n"), {QStringLiteral("2"), QStringLiteral("> 5")}},
                           {QStringLiteral("p"), {QStringLiteral("0.5")}},
                           {QStringLiteral("errorLevel"), {QStringLiteral("3")}},
                           {QStringLiteral("message"), {QStringLiteral("stop & go")}},
                           {QStringLiteral("event"), {QStringLiteral("e")}},
                           {QStringLiteral("weight"), {QStringLiteral("w")}},
                           {QStringLiteral("minRow"), {QStringLiteral("10")}},
                           {QStringLiteral("interactiveMode"), {QStringLiteral("0"), QStringLiteral("1")}}},
                membersOf<ActionAbort>([](const ActionAbort& a, Members& out) {
                  MEMBER(triggerMode);
                  MEMBER(mode);
                  MEMBER(n);
                  MEMBER(p);
                  MEMBER(errorLevel);
                  MEMBER(message);
                  MEMBER(event);
                  MEMBER(weight);
                  MEMBER(minRow);
                  MEMBER(interactiveMode);
                })});

  // The counter that build resets also feeds the labels, so a label made from it is the same in
  // every run and can stand in the golden file.
  types.append({"RowCounter", QString(),
                Attributes{{QStringLiteral("label"), {QStringLiteral("rows & more"), QStringLiteral("CounterID_3")}},
                           {QStringLiteral("compact"), {QStringLiteral("0"), QStringLiteral("1")}},
                           {QStringLiteral("displayLabel"), {QStringLiteral("1")}},
                           {QStringLiteral("reportInteractive"), {QStringLiteral("1")}},
                           {QStringLiteral("reportBatch"), {QStringLiteral("1")}},
                           {QStringLiteral("runBatch"), {QStringLiteral("1")}},
                           {QStringLiteral("fontSizeCounter"), {QStringLiteral("12")}},
                           {QStringLiteral("fontSizeLabel"), {QStringLiteral("14")}}},
                membersOf<ActionRowCounter>([](const ActionRowCounter& a, Members& out) {
                  MEMBER(label);
                  MEMBER(compact);
                  MEMBER(displayLabel);
                  MEMBER(reportInteractive);
                  MEMBER(reportBatch);
                  MEMBER(runBatch);
                  MEMBER(fontSizeCounter);
                  MEMBER(fontSizeLabel);
                })});

  // The pin to run is tried as a number and as a text that starts with >. The effect of nPinIn is
  // again shown by baseMembers.
  types.append({"runSelectedPin", QString(),
                Attributes{{QStringLiteral("mode"), {QStringLiteral("1"), QStringLiteral("2")}},
                           {QStringLiteral("pinToRun"), {QStringLiteral("1"), QStringLiteral("> selectedPin")}},
                           {QStringLiteral("nPinIn"), {QStringLiteral("3"), QStringLiteral("5000")}}},
                membersOf<ActionRunSelectedPin>([](const ActionRunSelectedPin& a, Members& out) {
                  MEMBER(mode);
                  MEMBER(pinToRun);
                })});

  // The texts with spaces at both ends show whether a name is trimmed, since str puts quotes
  // around a string.
  types.append({"MultithreadRun", QString(),
                Attributes{{QStringLiteral("name"), {QStringLiteral(" m1 "), QStringLiteral("a&b")}},
                           {QStringLiteral("nPinIn"), {QStringLiteral("2")}},
                           {QStringLiteral("rowBufferSize"), {QStringLiteral("8")}},
                           {QStringLiteral("nThreads"), {QStringLiteral("4")}},
                           {QStringLiteral("waitfor"), {QStringLiteral(" other ")}},
                           {QStringLiteral("partitionOn"), {QStringLiteral(" key ")}}},
                membersOf<ActionMultithreadRun>([](const ActionMultithreadRun& a, Members& out) {
                  MEMBER(name);
                  MEMBER(rowBufferSize);
                  MEMBER(nThreads);
                  MEMBER(waitfor);
                  MEMBER(partitionOn);
                })});

  // The first sub-graph lies in the folder of the graph file and is given by its full path, the
  // second by a bare file name, so both ways of naming one go through the relative paths. The
  // first run sets run to 0, the second leaves it out.
  types.append({"parallelRun",
                QStringLiteral("<RunData run='0'><tarvelinGraph>/graphs/sub.tarvelin</tarvelinGraph><parameters>-Da=1</parameters>"
                               "<comments>c</comments></RunData><RunData><tarvelinGraph>b.tarvelin</tarvelinGraph></RunData>"),
                Attributes{{QStringLiteral("nRetry"), {QStringLiteral("2")}},
                           {QStringLiteral("maxConcurrentRun"), {QStringLiteral("4")}},
                           {QStringLiteral("displayLogSubGraphs"), {QStringLiteral("1")}},
                           {QStringLiteral("getPeakMem"), {QStringLiteral("1")}},
                           {QStringLiteral("abort"), {QStringLiteral("0"), QStringLiteral("2")}},
                           {QStringLiteral("continue"), {QStringLiteral("0"), QStringLiteral("2")}}},
                membersOf<ActionParallelRun>([](const ActionParallelRun& a, Members& out) {
                  MEMBER(nRetry);
                  MEMBER(maxConcurrentRun);
                  MEMBER(displayLogSubGraphs);
                  MEMBER(getPeakMem);
                  // The attribute continue, also tried above, is a C++ keyword and can be no
                  // member name. What it does can only show in other members or in the save.
                  MEMBER(abort);
                  // Written without MEMBER to give the entry the short name runs; as with the
                  // other lists, only the count is shown.
                  out << QStringLiteral("runs=") + str(int(a.runs.size()));
                }),
                {QString()}});

  // The function adds nothing, since all the attributes tried here set members that baseMembers
  // records. This entry and inlineTable are the ones that try keyHD, forceHDBuffering and idx.
  types.append({"RunToFinishLine", QString(),
                Attributes{{QStringLiteral("nPinIn"), {QStringLiteral("3")}},
                           {QStringLiteral("pinSeparator"), {QStringLiteral("20")}},
                           {QStringLiteral("keyHD"), {QStringLiteral("99")}},
                           {QStringLiteral("forceHDBuffering"), {QStringLiteral("1")}},
                           {QStringLiteral("idx"), {QStringLiteral("12")}}},
                membersOf<ActionRunToFinishLine>([](const ActionRunToFinishLine&, Members&) {})});

  // The only type with an attribute body: each attribute case carries a small script. The colours
  // cover a valid one in mixed case, one with a digit too few and one with a letter that is no
  // hexadecimal digit. The two pin counts reach from 0 to 2000000.
  types.append({"Generic", QStringLiteral("<Description>d &amp; e</Description><Script>var a = 1;</Script>"),
                Attributes{{QStringLiteral("castDoubleToKey1"), {QStringLiteral("3")}},
                           {QStringLiteral("castDoubleToKey2"), {QStringLiteral("5")}},
                           {QStringLiteral("castDoubleToKey3"), {QStringLiteral("7")}},
                           {QStringLiteral("castStringToDouble"), {QStringLiteral("10")}},
                           {QStringLiteral("castStringToKey1"), {QStringLiteral("12")}},
                           {QStringLiteral("castStringToKey2"), {QStringLiteral("14")}},
                           {QStringLiteral("castStringToKey3"), {QStringLiteral("16")}},
                           {QStringLiteral("castStringToKey4"), {QStringLiteral("1")}},
                           {QStringLiteral("libs"), {QStringLiteral("Order_M1 Order_M2")}},
                           {QStringLiteral("id"), {QStringLiteral("g&1")}},
                           {QStringLiteral("orignalId"), {QStringLiteral("g0")}},
                           {QStringLiteral("author"), {QStringLiteral("me")}},
                           {QStringLiteral("revision"), {QStringLiteral("1.5"), QStringLiteral("0.005")}},
                           {QStringLiteral("nPinIn"), {QStringLiteral("2"), QStringLiteral("2000000")}},
                           {QStringLiteral("nPinOut"), {QStringLiteral("3"), QStringLiteral("0")}},
                           {QStringLiteral("v"), {QStringLiteral("3.5"), QStringLiteral("2.08")}},
                           {QStringLiteral("meta"), {QStringLiteral("nf"), QStringLiteral("m")}},
                           {QStringLiteral("le"), {QStringLiteral("12345678901234")}},
                           {QStringLiteral("crypted"), {QStringLiteral("1")}},
                           {QStringLiteral("deprecated"), {QStringLiteral("1")}},
                           {QStringLiteral("isVariableNPinIn"), {QStringLiteral("1")}},
                           {QStringLiteral("isVariableNPinOut"), {QStringLiteral("1")}},
                           {QStringLiteral("nPinInMax"), {QStringLiteral("4")}},
                           {QStringLiteral("nPinOutMax"), {QStringLiteral("5")}},
                           {QStringLiteral("nPinInMin"), {QStringLiteral("0")}},
                           {QStringLiteral("nPinOutMin"), {QStringLiteral("2")}},
                           {QStringLiteral("abortOnMissingColumn"), {QStringLiteral("0")}},
                           {QStringLiteral("longName"), {QStringLiteral("A long name")}},
                           {QStringLiteral("keywords"), {QStringLiteral("b  A c")}},
                           {QStringLiteral("tags"), {QStringLiteral("100_Mine"), QStringLiteral("900_User Defined")}},
                           {QStringLiteral("pdf"), {QStringLiteral("doc.pdf")}},
                           {QStringLiteral("pdfDestination"), {QStringLiteral("p1")}},
                           {QStringLiteral("pinSeparator"), {QStringLiteral("20")}},
                           {QStringLiteral("shape"), {QStringLiteral("4")}},
                           {QStringLiteral("color"), {QStringLiteral("#12aB34"), QStringLiteral("#12345"), QStringLiteral("#12345g")}},
                           {QStringLiteral("image"), {QStringLiteral("i.png")}}},
                membersOf<ActionGeneric>([](const ActionGeneric& a, Members& out) {
                  // Called between the common members and the class's own, so the entries run from
                  // the base class down to ActionGeneric.
                  scriptMembers(a, out);
                  MEMBER(castDoubleToKey1);
                  MEMBER(castDoubleToKey2);
                  MEMBER(castDoubleToKey3);
                  MEMBER(castStringToDouble);
                  MEMBER(castStringToKey1);
                  MEMBER(castStringToKey2);
                  MEMBER(castStringToKey3);
                  MEMBER(castStringToKey4);
                  MEMBER(libs);
                }),
                {QStringLiteral("<Description/><Parameters><Parameter id='p' text='P' type='string'>v</Parameter>"
                                "<Parameter id='b' text='B' type='bool'>1</Parameter></Parameters><Script>run();</Script>")},
                QStringLiteral("<Script>var a = 1;</Script>")});
  return types;
}

#undef MEMBER

// The four graphs every case is read in; null stands for no GlobalParameters.
struct Graph {
  // Stands behind the @ in the golden file and in the round-trip messages.
  const char* label;
  // 0 is no version but the mark for a case read without GlobalParameters.
  double version;
};
// The newest graph must stay last: computeResults takes the last text of a case as its main line
// and shows the other graphs only where they differ from it.
const Graph kGraphs[] = {{"none", 0}, {"1.6", 1.6}, {"3.0", 3.0}, {"4.2", 4.2}};

// The caller owns the result and must keep it for as long as the actions built with it. Null is a
// normal result here: it is the "none" graph.
std::unique_ptr<GlobalParameters> makeGraph(const Graph& g) {
  if (g.version == 0) return nullptr;
  auto gp = std::make_unique<GlobalParameters>();
  gp->version = g.version;
  // The path need not exist. It gives relative paths a folder to start from, /graphs, which is
  // where several of the file names in allTypes lie.
  gp->graphFile = QStringLiteral("/graphs/g.tarvelin");
  gp->graphRelativePaths = true;
  return gp;
}

// Records the attribute names asked of one element while it is installed.
class NameProbe : public XMLNode::AttributeProbe {
 public:
  // Puts itself in as the probe and remembers the one before, so probes may be nested as long as
  // they end in reverse order. The element is stored before the probe is installed, so it is ready
  // for the first question.
  explicit NameProbe(const XMLNode& element) : element_(element) { previous_ = XMLNode::setAttributeProbe(this); }
  // Puts the earlier probe back. Without this the library would go on calling an object that is
  // gone.
  ~NameProbe() override { XMLNode::setAttributeProbe(previous_); }
  // Questions about other nodes, such as the children of the element, are left out, because the
  // attribute tables describe the action's own element. A call without a name is ignored too.
  void asked(const XMLNode& node, XMLCSTR name) override {
    if (node.isSameNode(element_) && name != nullptr) names.insert(QString::fromUtf16(name));
  }
  // A set, so an attribute asked for several times counts once. It is read while the probe still
  // exists.
  QSet<QString> names;

 private:
  XMLNode element_;
  XMLNode::AttributeProbe* previous_ = nullptr;
};

// The caller owns the action returned. The counter is set back at each call, so whatever number or
// name an action takes from it does not depend on how many were built before, and the golden file
// stays the same from run to run.
ActionItem* build(const char* type, const XMLNode& e, GlobalParameters* gp) {
  // Actions without idx, RowCounter labels and MultithreadRun names take the counter.
  ActionItem::setGlobalActionCounter(100);
  const QString t = QString::fromLatin1(type);
  // The names are compared with regard to case, and each must lead to the class that the type's
  // entry in allTypes casts to in membersOf.
  if (t == QLatin1String("inlineTable")) return new ActionInlineTable(e, gp);
  if (t == QLatin1String("readCSV")) return new ActionReadCSV(e, gp);
  if (t == QLatin1String("writeCSV")) return new ActionWriteCSV(e, gp);
  if (t == QLatin1String("readTub")) return new ActionReadTub(e, gp);
  if (t == QLatin1String("writeTub")) return new ActionWriteTub(e, gp);
  if (t == QLatin1String("GetParametersFromFile")) return new ActionGetParametersFromFile(e, gp);
  if (t == QLatin1String("ListFiles2")) return new ActionListFiles2(e, gp);
  if (t == QLatin1String("aggregate")) return new ActionAggregate(e, gp);
  if (t == QLatin1String("ChangeDataType")) return new ActionChangeDataType(e, gp);
  if (t == QLatin1String("sort")) return new ActionSort(e, gp);
  if (t == QLatin1String("PartitionedSort")) return new ActionPartitionedSort(e, gp);
  if (t == QLatin1String("mergeSort")) return new ActionMergeSort(e, gp);
  if (t == QLatin1String("mergeSortInput")) return new ActionMergeSortInput(e, gp);
  if (t == QLatin1String("Abort")) return new ActionAbort(e, gp);
  if (t == QLatin1String("RowCounter")) return new ActionRowCounter(e, gp);
  if (t == QLatin1String("runSelectedPin")) return new ActionRunSelectedPin(e, gp);
  if (t == QLatin1String("MultithreadRun")) return new ActionMultithreadRun(e, gp);
  if (t == QLatin1String("parallelRun")) return new ActionParallelRun(e, gp);
  if (t == QLatin1String("RunToFinishLine")) return new ActionRunToFinishLine(e, gp);
  if (t == QLatin1String("Generic")) return new ActionGeneric(e, 98, gp);
  // A type without a branch above gives null; outcome then returns empty texts, which show in the
  // golden file as an empty save line.
  return nullptr;
}

// Line ends and backslashes written as escapes, so that one save is one line.
QString oneLine(const QString& text) {
  // The backslash is doubled so that the result can be told apart: a line end becomes \n, while a
  // backslash followed by an n in the text becomes \\n. Without that, two different saves could
  // look the same in the golden file.
  QString out;
  for (const QChar c : text) {
    if (c == QLatin1Char('\\')) out += QStringLiteral("\\\\");
    else if (c == QLatin1Char('\n')) out += QStringLiteral("\\n");
    else if (c == QLatin1Char('\r')) out += QStringLiteral("\\r");
    else if (c == QLatin1Char('\t')) out += QStringLiteral("\\t");
    else out += c;
  }
  return out;
}

// Starts from an empty text, so the result holds this one save alone.
QString saveOf(ActionItem* a) {
  QString out;
  a->save(out, QString());
  return out;
}

// What one element gives in one graph.
struct Outcome {
  // Kept as save wrote it; the escapes of oneLine are put in only for the golden text, so the
  // round trip is compared on the real bytes.
  QString save;
  // All recorded members, not only the changed ones; the choice is made in computeResults, which
  // knows the default element of the same graph.
  Members members;
  QString again;        // the save read back and saved again
  QSet<QString> asked;  // the attribute names the constructors asked of the element
};

// The action of type built from xml, with the names its constructor asks of the element.
std::unique_ptr<ActionItem> buildProbed(const char* type, const QString& xml, GlobalParameters* gp, QSet<QString>* asked) {
  // Parsed once, and the same node goes to the probe and to the constructor: the probe only counts
  // questions about that very node, so a second parse of the same text would leave it with no
  // names.
  const XMLNode e = XMLNode::parseString(xmlText(xml));
  NameProbe probe(e);
  // The probe is installed for the whole construction. The names are then added to those already
  // in the caller's set, so one set can gather several constructions.
  std::unique_ptr<ActionItem> a(build(type, e, gp));
  *asked += probe.names;
  return a;
}

// One case in one graph: build the action, note its members, save it, build a second action from
// the save and save that as well. Both constructors add to the same set of asked names, so
// attributes that only a save writes are covered too.
Outcome outcome(const TypeCases& t, const QString& xml, const Graph& g) {
  // Declared before the two actions and so destroyed after them, since both were given its
  // pointer.
  std::unique_ptr<GlobalParameters> gp = makeGraph(g);
  Outcome o;
  std::unique_ptr<ActionItem> a = buildProbed(t.type, xml, gp.get(), &o.asked);
  // An unknown type leaves all texts empty, and then save and again are equal, so only the golden
  // text can show it.
  if (!a) return o;
  // Read before the save, so these are the values just as the constructor left them.
  t.members(*a, o.members);
  o.save = saveOf(a.get());
  // Read back with the same GlobalParameters, because a default may hang on the graph's version
  // and would otherwise differ for that reason alone.
  std::unique_ptr<ActionItem> back = buildProbed(t.type, o.save, gp.get(), &o.asked);
  o.again = back ? saveOf(back.get()) : QString();
  return o;
}

// The attributes are inserted as they stand, so their values must be escaped by the caller, and
// the body must already be XML. For sort with idx='7' and no body this gives <sort idx='7'/>.
QString element(const char* type, const QString& attributes, const QString& body) {
  const QString open = QLatin1Char('<') + QLatin1String(type) + QLatin1Char(' ') + attributes;
  if (body.isEmpty()) return open + QStringLiteral("/>");
  return open + QLatin1Char('>') + body + QStringLiteral("</") + QLatin1String(type) + QLatin1Char('>');
}

// What the whole table of cases gives.
struct Results {
  QString text;            // the golden text
  QStringList roundTrip;   // the cases whose save does not read back to the same bytes
  QMap<QString, QSet<QString>> asked;  // by type, the attribute names its constructor asked for
};

// Runs each case of each type in the four graphs and gathers what the tests need: the golden text,
// the cases that do not read back, and the attribute names asked for. Nothing is checked here, so
// one wrong case does not hide the others.
Results computeResults() {
  Results results;
  QString& text = results.text;
  QStringList* roundTripFailures = &results.roundTrip;
  for (const TypeCases& t : allTypes()) {
    // The default element of each graph, against which the members of the cases are shown.
    QVector<Members> defaults;
    // The title heads the case in the golden file; the xml is the element that is built.
    struct Case {
      QString title;
      QString xml;
    };
    QVector<Case> cases;
    // A fixed number in the element, so that the saves show 7 and not one drawn from the counter.
    const QString idx = QStringLiteral("idx='7'");
    // Must stay the first case: the loop below takes the members of case 0 as the defaults against
    // which all the others are shown.
    cases.append({QStringLiteral("default"), element(t.type, idx, t.attributeBody)});
    if (!t.body.isEmpty()) cases.append({QStringLiteral("body ") + oneLine(t.body), element(t.type, idx, t.body)});
    // Unlike the main body, an empty text in this list does give a case, with a title that ends
    // behind the word body.
    for (const QString& body : t.bodies)
      cases.append({QStringLiteral("body ") + oneLine(body), element(t.type, idx, body)});
    for (const auto& attribute : t.attributes) {
      // The odd texts come first, then the attribute's own values. They separate the readers from
      // each other: an empty text, spaces around a number, a number with a letter behind it, a
      // word, a value one above the largest byte, a negative one and one too large for 32 bits.
      QStringList values = kOddTexts;
      values += attribute.second;
      for (const QString& v : values) {
        // The value is escaped here, so any text may stand in allTypes, quotes and & included. The
        // finished attribute also serves as the title of the case.
        const QString a = attribute.first + QStringLiteral("='") + xmlEscaped(v) + QLatin1Char('\'');
        // When idx itself is the attribute tried, it replaces the fixed one: an element must not
        // have the same attribute twice.
        const QString attributes = attribute.first == QLatin1String("idx") ? a : idx + QLatin1Char(' ') + a;
        cases.append({a, element(t.type, attributes, t.attributeBody)});
      }
    }
    // MatchTheGoldenFile looks for the bracket at the start of a line to name the section of a
    // difference.
    text += QStringLiteral("[") + QLatin1String(t.type) + QStringLiteral("]\n");
    for (int c = 0; c < cases.size(); ++c) {
      // One text for each graph, in the order of kGraphs; lines relies on that order to label
      // them.
      QStringList saves, members;
      for (const Graph& g : kGraphs) {
        const Outcome o = outcome(t, cases[c].xml, g);
        // Joined over all cases and graphs of a type, so a question that is asked only for certain
        // values or versions is found as well.
        results.asked[QLatin1String(t.type)] += o.asked;
        // Filled once for each graph during case 0, in the order of kGraphs, and only read by the
        // later cases.
        if (c == 0) defaults.append(o.members);
        // The graph's place in the array, found from its address. This needs g to be a reference
        // into kGraphs; a copy would have an address elsewhere. Comparing within the same graph
        // keeps a default that depends on the version out of the set lines.
        const Members& base = defaults[int(&g - kGraphs)];
        QStringList changed;
        // The default case lists all its members. A later case lists those that differ from the
        // default at the same position, and any entry beyond the end of the default's list.
        for (int i = 0; i < o.members.size(); ++i)
          if (c == 0 || i >= base.size() || o.members[i] != base[i]) changed << o.members[i];
        saves << oneLine(o.save);
        members << changed.join(QLatin1Char(' '));
        // Collected and not asserted, so ReadBackToTheSameBytes can show all such cases at once.
        // Each entry has the type, the case and the graph, then the first save and the second
        // below each other.
        if (o.again != o.save)
          *roundTripFailures << QLatin1String(t.type) + QLatin1Char(' ') + cases[c].title + QStringLiteral(" @") +
                                    QLatin1String(g.label) + QStringLiteral(":\n  ") + oneLine(o.save) + QStringLiteral("\n  ") +
                                    oneLine(o.again);
      }
      text += QStringLiteral("== ") + cases[c].title + QLatin1Char('\n');
      // The line of the newest graph, then one line for each graph that gives another text.
      const auto lines = [&](const QString& head, const QStringList& values) {
        // The last text is that of the graph of version 4.2, as kGraphs ends with it.
        const QString& newest = values.last();
        text += head + QStringLiteral(": ") + newest + QLatin1Char('\n');
        for (int i = 0; i + 1 < values.size(); ++i)
          if (values[i] != newest)
            text += head + QLatin1Char('@') + QLatin1String(kGraphs[i].label) + QStringLiteral(": ") + values[i] + QLatin1Char('\n');
      };
      lines(QStringLiteral("save"), saves);
      // Left out when no graph shows a changed member, so a case without a set line is one whose
      // attribute or body changed nothing that is recorded.
      if (members.count(QString()) != members.size()) lines(QStringLiteral("set"), members);
    }
  }
  return results;
}

// Computed once for the tests of this file.
const Results& results() {
  // Computed at the first call and shared, since building all the cases is the costly part. That
  // call has to come from inside a test: a constant at namespace level would be computed before
  // SetUpTestSuite has made its registrations.
  static const Results r = computeResults();
  return r;
}

class ActionSaves : public testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite and so before results() computes
  // anything. It also holds when a filter selects a single test.
  static void SetUpTestSuite() {
    declareBuiltinActions();
    registerScriptRuntime();
  }
};

TEST_F(ActionSaves, MatchTheGoldenFile) {
  const QString& text = results().text;
  // The variable only has to be set; its value does not matter, so setting it to 0 rewrites the
  // file as well.
  if (qEnvironmentVariableIsSet("TARVELIN_WRITE_GOLDEN")) {
    QDir().mkpath(QFileInfo(kGoldenFile).path());
    QFile f(kGoldenFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
    // Leaves the test here and reports it as skipped, so that a run which wrote the file is not
    // taken for one that compared it.
    GTEST_SKIP() << "golden file written";
  }
  QFile f(kGoldenFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "missing " << kGoldenFile.toStdString();
  // Both texts are split in the same way and keep their empty lines, so the positions in the two
  // lists correspond and i + 1 is the line number in the file.
  const QStringList expected = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
  const QStringList actual = text.split(QLatin1Char('\n'));
  // The first line that differs, with the case it belongs to.
  QString section, title;
  // Goes on to the end of the longer text. Where one of them has ended, <end> stands in for its
  // line, so lines that were added or lost at the end are found too.
  for (int i = 0; i < std::max(expected.size(), actual.size()); ++i) {
    const QString e = i < expected.size() ? expected[i] : QStringLiteral("<end>");
    const QString a = i < actual.size() ? actual[i] : QStringLiteral("<end>");
    // Taken from the golden file. Up to the first difference both texts are equal, so the section
    // and title noted also apply to the computed one.
    if (e.startsWith(QLatin1Char('['))) section = e;
    if (e.startsWith(QStringLiteral("=="))) title = e;
    // Stops at the first difference: one line more or less would shift everything behind it and
    // report each later line as wrong.
    ASSERT_EQ(a, e) << "line " << (i + 1) << " of the golden file, " << section.toStdString() << " "
                    << title.toStdString();
  }
}

// Every attribute a constructor asks of its element is a row of its type's table or of the
// common attributes.
TEST_F(ActionSaves, ConstructorsAskOnlyForTheirRows) {
  QMap<QString, const AttributeTable*> tables;
  // The list is a temporary that ends with the loop while the pointers stay in the map, so the
  // tables they point to must live on by themselves.
  for (const BuiltinAttributeTable& b : builtinAttributeTables()) tables.insert(QLatin1String(b.type), b.table);
  // Case is ignored, because the code and the tables need not agree on the spelling of a name, as
  // with idpin and idPin.
  const auto hasRow = [](const AttributeTable& table, const QString& name) {
    for (const AttributeRow& r : table)
      if (name.compare(QLatin1String(r.name), Qt::CaseInsensitive) == 0) return true;
    return false;
  };
  for (auto it = results().asked.constBegin(); it != results().asked.constEnd(); ++it) {
    // Checked with ASSERT because value() gives a null pointer for a type that is not in the map,
    // and it is dereferenced just below.
    ASSERT_TRUE(tables.contains(it.key())) << it.key().toStdString() << " has no attribute table";
    // A name passes when it is found in the type's own table or in that of the common attributes.
    // The names include those asked while a save was read back.
    for (const QString& name : it.value())
      EXPECT_TRUE(hasRow(*tables.value(it.key()), name) || hasRow(ActionItem::commonAttributes(), name))
          << it.key().toStdString() << " asks for '" << name.toStdString() << "', which is no row of its table";
  }
}

// What a save gives reads back to the same bytes in the same graph: also what every copy of an
// action goes through (ActionItem::clone).
TEST_F(ActionSaves, ReadBackToTheSameBytes) {
  // On failure the message holds every case that differs, with both of its saves.
  EXPECT_TRUE(results().roundTrip.isEmpty()) << results().roundTrip.join(QLatin1Char('\n')).toStdString();
}

// The defaults that hang on the graph's version take the element's own "v" when it is newer: a
// copy of an action of an old graph keeps what its master had.
TEST_F(ActionSaves, DefaultsFollowTheNewerOfGraphAndElementVersion) {
  // The expected allowEmpty follows from the larger of the two versions. Without a v the graph's
  // 1.6 counts and gives false; v 3.06 in the same graph gives true; v 2.5 in a graph of 4.2
  // counts as 4.2, so true; v 3.06 in 3.0 counts as 3.06, true again. The change of the default
  // thus lies above 1.6 and not above 3.06.
  struct Case {
    const char* xml;
    double graph;
    bool allowEmpty;
  };
  for (const Case& c : {Case{"<sort idx='1'/>", 1.6, false}, Case{"<sort idx='1' v='3.06'/>", 1.6, true},
                        Case{"<sort idx='1' v='2.5'/>", 4.2, true}, Case{"<sort idx='1' v='3.06'/>", 3.0, true}}) {
    // New for each case, so the version of one case cannot reach the next; the action below is
    // destroyed before it.
    GlobalParameters gp;
    gp.version = c.graph;
    ActionSort a(XMLNode::parseString(xmlText(QString::fromLatin1(c.xml))), &gp);
    EXPECT_EQ(a.allowEmpty, c.allowEmpty) << c.xml << " in " << c.graph;
    // Its copy agrees.
    std::unique_ptr<ActionItem> copy(a.clone(nullptr));
    // The copy must exist before its member is read. The cast behind it relies on the copy of an
    // ActionSort being an ActionSort too.
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<ActionSort*>(copy.get())->allowEmpty, c.allowEmpty) << c.xml << " in " << c.graph;
  }
}

}  // namespace
