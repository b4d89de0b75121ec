// Sort fields: their XML, the check attributes with their version rule, the binding to the
// input's columns, and the extraction and copy of keys from rows.

#include <gtest/gtest.h>

#include <QString>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "sort/ActionMergeSort.h"
#include "sort/ActionPartitionedSort.h"
#include "sort/SortCompare.h"
#include "sort/SortField.h"
#include "sort/SortKeyRecord.h"
#include "tests/common/TestSupport.h"
#include "tests/sort/SortFixtures.h"

using sortfixtures::RecordSet;

namespace {

XMLNode parse(const char16_t* xml) { return XMLNode::parseString(xml); }

// The child's tag name plays no part, so `<other>` counts as a field too. An absent type and an
// empty one both give 'A', while a longer word such as 'Zebra' is cut down to 'Z'.
TEST(SortFieldXml, EveryChildIsAFieldTypedByItsFirstCharacter) {
  const XMLNode e = parse(
      u"<sort><field>n</field><other type='Zebra'>m</other><field type=''>k</field>"
      u"<field type='D' dateFormat='yyyy-MM-dd'>day</field><field type='0'/></sort>");
  const QVector<SortField> f = readSortFields(e);
  ASSERT_EQ(f.size(), 5);
  const int types[] = {'A', 'Z', 'A', 'D', '0'};
  const char* names[] = {"n", "m", "k", "day", ""};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f[i].type, types[i]) << i;
    EXPECT_EQ(f[i].name, QString::fromLatin1(names[i])) << i;
  }
  // A null QString compares equal to an empty one, so the name comparison in the loop would let a
  // null name pass. This line pins that a childless field gets an empty name that isn't null.
  EXPECT_FALSE(f[4].name.isNull());
  EXPECT_EQ(f[3].dateFormat, QStringLiteral("yyyy-MM-dd"));
  EXPECT_TRUE(f[0].dateFormat.isEmpty());
}

struct FieldLine {
  int type;
  const char* dateFormat;
  const char* name;
  const char* expected;
};

class SortFieldWrite : public testing::TestWithParam<FieldLine> {};

// The expected text fixes the whole line, including the two-space indent and the newline, because
// the writer appends straight into the saved XML.
TEST_P(SortFieldWrite, WritesOneLine) {
  SortField f;
  f.type = GetParam().type;
  f.dateFormat = QString::fromUtf8(GetParam().dateFormat);
  f.name = QString::fromUtf8(GetParam().name);
  QString out;
  writeSortFieldXml(f, out);
  EXPECT_EQ(out, QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, SortFieldWrite,
    testing::Values(FieldLine{'D', "yyyy-MM-dd", "day", "  <field type='D' dateFormat='yyyy-MM-dd'>day</field>\n"},
                    FieldLine{'I', "", "t", "  <field type='I' dateFormat=''>t</field>\n"},
                    // Only the date letters carry their format.
                    FieldLine{'A', "yyyy", "a<b&c", "  <field type='A'>a&lt;b&amp;c</field>\n"},
                    FieldLine{'0', "", "amount", "  <field type='0'>amount</field>\n"}));

// Puts a quote, a less-than and a greater-than sign into names and a less-than sign into a date
// format, so the escaping has to be undone by the reader both in element text and inside an
// attribute.
TEST(SortFieldXml, WrittenFieldsReadBackAsWritten) {
  QVector<SortField> fields(3);
  fields[0].type = 'z';
  fields[0].name = QStringLiteral("x'y");
  fields[1].type = 'I';
  fields[1].dateFormat = QStringLiteral("dd<MM");
  fields[1].name = QStringLiteral("d");
  fields[2].type = '8';
  fields[2].name = QStringLiteral(">'k'+1");
  QString xml = QStringLiteral("<sort>\n");
  // Each call appends to xml rather than replacing it, which lets the fields collect between the
  // opening and closing sort tags.
  for (const SortField& f : fields) writeSortFieldXml(f, xml);
  xml += QStringLiteral("</sort>\n");
  const QVector<SortField> back = readSortFields(parse(reinterpret_cast<const char16_t*>(xml.utf16())));
  ASSERT_EQ(back.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].type, fields[i].type);
    EXPECT_EQ(back[i].name, fields[i].name);
    EXPECT_EQ(back[i].dateFormat, fields[i].dateFormat);
  }
}

// When hasGp is false the actions get a null GlobalParameters pointer, and the version in that row
// has no effect.
struct CheckCase {
  const char16_t* xml;
  bool hasGp;
  double version;
  bool checkNumeric;
  bool allowEmpty;
};

class SortCheckAttributes : public testing::TestWithParam<CheckCase> {};

// Without an attribute, allowEmpty depends on the version: 3.05 gives false, 3.06 gives true, and
// having no GlobalParameters at all counts like a new graph. A written attribute wins over that
// rule, as with allowEmpty='1' at 2.08 or '0' at 4.2, and its name matches in any letter case.
// checkNumeric is true unless switched off.
TEST_P(SortCheckAttributes, DefaultsFollowTheGraphVersion) {
  const CheckCase& c = GetParam();
  GlobalParameters gp;
  gp.version = c.version;
  // The four sort actions share the two rows.
  ActionMergeSort merge(parse(c.xml), c.hasGp ? &gp : nullptr);
  EXPECT_EQ(merge.checkNumeric, c.checkNumeric);
  EXPECT_EQ(merge.allowEmpty, c.allowEmpty);
  ActionPartitionedSort partitioned(parse(c.xml), c.hasGp ? &gp : nullptr);
  EXPECT_EQ(partitioned.checkNumeric, c.checkNumeric);
  EXPECT_EQ(partitioned.allowEmpty, c.allowEmpty);
}

INSTANTIATE_TEST_SUITE_P(Versions, SortCheckAttributes,
                         testing::Values(CheckCase{u"<sort/>", false, 0, true, true},
                                         CheckCase{u"<sort/>", true, 3.05, true, false},
                                         CheckCase{u"<sort/>", true, 3.06, true, true},
                                         CheckCase{u"<sort allowEmpty='1'/>", true, 2.08, true, true},
                                         CheckCase{u"<sort ALLOWEMPTY='0' checkNumeric='0'/>", true, 4.2, false, false}));

// With a null GlobalParameters allowEmpty starts as true. Saving true writes no attribute but
// stamps v='3.06', since a reader at 3.05 would otherwise default to false. Saving false writes
// allowEmpty='0' and needs no stamp, so sortSaveVersion gives the lower 2.08.
TEST(SortCheckAttributes, SaveWritesWhatDiffersAndStampsTheVersion) {
  const auto saved = [](const char16_t* xml) {
    ActionPartitionedSort a(parse(xml), nullptr);
    QString out;
    a.save(out, QString());
    return out;
  };
  EXPECT_TRUE(saved(u"<PartitionedSort idx='1' allowEmpty='0'/>").startsWith(
      QStringLiteral("<PartitionedSort idx='1' allowEmpty='0' partitioningVariable=''>")));
  EXPECT_EQ(sortSaveVersion(false), 2.08);
  EXPECT_TRUE(saved(u"<PartitionedSort idx='1'/>").startsWith(QStringLiteral("<PartitionedSort idx='1' v='3.06' partitioningVariable=''>")));
  EXPECT_EQ(sortSaveVersion(true), 3.06);
  EXPECT_TRUE(saved(u"<PartitionedSort idx='1' checkNumeric='0'/>").contains(QStringLiteral(" checkNumeric='0' ")));
  // checkNumeric is bit 1 and allowEmpty is bit 2, so both together make 3. Extraction tests
  // further down pass that 3 as a literal, and they change meaning if the bits move.
  EXPECT_EQ(sortExtractionFlags(true, false), 1);
  EXPECT_EQ(sortExtractionFlags(false, true), 2);
  EXPECT_EQ(sortExtractionFlags(true, true), 3);
}

// The smallest concrete ActionItem, with empty overrides. The binding functions need an action to
// report through, and the tests then read its errorFlag and the running state of the
// GlobalParameters it was given.
class PlainAction : public ActionItem {
 public:
  explicit PlainAction(GlobalParameters* gp) : ActionItem(XMLNode::emptyNode(), gp) {}
  const char* getTypeName() const override { return "plain"; }
  void save(QString&, const QString&) override {}
  void resetStepFunction() override {}
  ActionItem* createFromXML(XMLNode, GlobalParameters*, int) override { return nullptr; }
};

// A typed input with the given column letters and names.
struct Input {
  PinOutMetaData meta;
  // meta is declared first so that it is built before this row, which receives its address, and
  // destroyed after it. Keep that order.
  OneRow row{&meta};
  RowBuffer rb;
  // Takes one type letter per column, up to the terminating zero. names is indexed without a
  // bounds check and also sets the row's column count, so it must hold exactly as many entries as
  // there are letters.
  Input(const char* types, std::vector<QString> names) {
    for (int i = 0; types[i] != 0; ++i) {
      meta.metaInfos.append(MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(types[i]), -1));
      meta.colNames.append(names[i]);
    }
    row.setNumberOfColumns(static_cast<int>(names.size()));
  }
};

SortField field(int type, const QString& name) {
  SortField f;
  f.type = type;
  // Extraction works from effectiveType, which binding normally fills in. Setting it here lets
  // tests extract without binding first, but they must then set column themselves.
  f.effectiveType = type;
  f.name = name;
  return f;
}

struct BindCase {
  const char* name;
  char columnType;
  int letter;
  // Compared just for rows that bind; rows with fails set leave it at 0.
  int effective;
  bool fails;
};

class SortFieldBinding : public testing::TestWithParam<BindCase> {};

// bindSortFields returns true on failure, and it must then also raise the action's errorFlag and
// move the running state from Running to Error. The field under test sits in the second column, so
// its expected index 1 can't be mistaken for an index left at 0.
TEST_P(SortFieldBinding, LettersMeetColumnTypes) {
  const BindCase& c = GetParam();
  GlobalParameters gp;
  gp.runningState.store(GlobalParameters::Running);
  PlainAction action(&gp);
  // The trailing 0 ends the loop in Input's constructor.
  const char types[] = {'U', c.columnType, 0};
  Input in(types, {QStringLiteral("a"), QStringLiteral("x")});
  QVector<SortField> fields{field('A', QStringLiteral("a")), field(c.letter, QStringLiteral("x"))};
  QVector<SortInfos> infos;
  testsupport::LogCapture log;
  EXPECT_EQ(bindSortFields(action, fields, in.row, SortFieldNames::FromGraph, &infos), c.fails);
  EXPECT_EQ(action.errorFlag, c.fails);
  EXPECT_EQ(gp.runningState.load(), c.fails ? GlobalParameters::Error : GlobalParameters::Running);
  if (c.fails) {
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Error: Sort: Meta-type of Column 'x' is Key or Float: Only numeric Sort is Allowed.")))
        << log.all().toStdString();
    EXPECT_EQ(log.lines().at(0).level, MainUI::Error);
    // A refused field has no binding worth checking, so column, effectiveType and infos are left
    // alone.
    return;
  }
  EXPECT_EQ(fields[1].column, 1);
  EXPECT_EQ(fields[1].effectiveType, c.effective);
  EXPECT_EQ(fields[1].type, c.letter);
  ASSERT_EQ(infos.size(), 2);
  // Two letters come out of one binding. For '0' on a key column, effectiveType becomes '1' for
  // extraction, while type and the SortInfos entry keep '0'.
  EXPECT_EQ(infos[1], SortInfos(1, static_cast<SortInfos::SortType>(c.letter))) << "the letter as written";
}

// Key columns accept '0' and '9' and turn them into '1' and '8', yet refuse a '1' that was written
// directly. Float columns accept the same two letters and leave them unchanged. Text columns take
// what they are given, even the unknown 'Q'.
INSTANTIATE_TEST_SUITE_P(Rules, SortFieldBinding,
                         testing::Values(BindCase{"KeyNumericAscending", 'K', '0', '1', false},
                                         BindCase{"KeyNumericDescending", 'K', '9', '8', false},
                                         BindCase{"KeyKeyLetter", 'K', '1', 0, true},
                                         BindCase{"KeyText", 'K', 'A', 0, true},
                                         BindCase{"FloatNumeric", 'F', '9', '9', false},
                                         BindCase{"FloatKeyLetter", 'F', '8', 0, true},
                                         BindCase{"FloatDate", 'F', 'I', 0, true},
                                         BindCase{"TextKeyLetter", 'U', '8', '8', false},
                                         BindCase{"TextUnknownLetter", 'U', 'Q', 'Q', false}),
                         [](const testing::TestParamInfo<BindCase>& i) { return std::string(i.param.name); });

TEST(SortFieldBinding, AMissingColumnFails) {
  GlobalParameters gp;
  gp.runningState.store(GlobalParameters::Running);
  PlainAction action(&gp);
  Input in("U", {QStringLiteral("a")});
  QVector<SortField> fields{field('A', QStringLiteral("x"))};
  testsupport::LogCapture log;
  EXPECT_TRUE(bindSortFields(action, fields, in.row, SortFieldNames::FromGraph, nullptr));
  EXPECT_TRUE(log.contains(QStringLiteral("Error: Sort: column 'x' not found"))) << log.all().toStdString();
  EXPECT_TRUE(action.errorFlag);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
}

// The expression evaluates to ab, the name of column 0, and its literal text is the name of column
// 1. FromGraph therefore finds 0 and FromData finds 1. The second call works on the same field,
// which succeeds because the first one did not overwrite the name with its expanded form.
TEST(SortFieldBinding, OnlyNamesWrittenInTheGraphAreExpanded) {
  GlobalParameters gp;
  PlainAction action(&gp);
  const QString expression = QStringLiteral(">'a'+'b'");
  Input in("UU", {QStringLiteral("ab"), expression});
  QVector<SortField> fields{field('A', expression)};
  ASSERT_FALSE(bindSortFields(action, fields, in.row, SortFieldNames::FromGraph, nullptr));
  EXPECT_EQ(fields[0].column, 0);
  ASSERT_FALSE(bindSortFields(action, fields, in.row, SortFieldNames::FromData, nullptr));
  EXPECT_EQ(fields[0].column, 1);
  EXPECT_EQ(fields[0].name, expression) << "the name is kept unexpanded";
}

// The merge actions bind their fields to the reference input through checkDeclaredSort: a key
// or float column takes only the numeric letters, refused before the declared sort is judged,
// and the effective letter stays as written (a 0 on a key column stays 0).
struct DeclaredCase {
  const char* name;
  char columnType;
  int letter;
  bool fails;
};

class MergeFieldBinding : public testing::TestWithParam<DeclaredCase> {};

// Runs with the declared-sort check on and off, since the letter rule has to refuse in both modes.
// All state is rebuilt inside the loop: a refusal leaves errorFlag and the running state set, and
// binding writes into the fields.
TEST_P(MergeFieldBinding, LettersMeetColumnTypes) {
  const DeclaredCase& c = GetParam();
  for (bool checkSort : {true, false}) {
    SCOPED_TRACE(checkSort);
    GlobalParameters gp;
    gp.runningState.store(GlobalParameters::Running);
    PlainAction action(&gp);
    const char types[] = {'U', c.columnType, 0};
    Input in(types, {QStringLiteral("a"), QStringLiteral("x")});
    QVector<SortField> fields{field('A', QStringLiteral("a")), field(c.letter, QStringLiteral("x"))};
    // The input declares exactly the fields' sort, so only the letter rule can refuse.
    QVector<SortInfos> declared{SortInfos(0, SortInfos::TextAscending),
                                SortInfos(1, static_cast<SortInfos::SortType>(c.letter))};
    testsupport::LogCapture log;
    EXPECT_EQ(checkDeclaredSort(action, fields, in.row, checkSort, QStringLiteral("pin 0"), declared), c.fails);
    EXPECT_EQ(action.errorFlag, c.fails);
    EXPECT_EQ(gp.runningState.load(), c.fails ? GlobalParameters::Error : GlobalParameters::Running);
    if (c.fails) {
      // Exactly one line may be logged; a second would mean that checking went on after the
      // refusal.
      ASSERT_EQ(log.lines().size(), 1u) << log.all().toStdString();
      EXPECT_EQ(log.lines().at(0).text,
                QStringLiteral("\nError: Sort: Meta-type of Column 'x' is Key or Float: Only numeric Sort is Allowed."));
      EXPECT_EQ(log.lines().at(0).level, MainUI::Error);
      // Goes on to the other checkSort value; a return here would leave the unchecked mode
      // untested for refused letters.
      continue;
    }
    EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
    EXPECT_EQ(fields[1].column, 1);
    EXPECT_EQ(fields[1].effectiveType, c.letter) << "the letter as written";
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, MergeFieldBinding,
                         testing::Values(DeclaredCase{"KeyNumericAscending", 'K', '0', false},
                                         DeclaredCase{"KeyNumericDescending", 'K', '9', false},
                                         DeclaredCase{"KeyText", 'K', 'A', true},
                                         DeclaredCase{"KeyFoldedText", 'K', 'z', true},
                                         DeclaredCase{"KeyKeyLetter", 'K', '1', true},
                                         DeclaredCase{"FloatNumeric", 'F', '0', false},
                                         DeclaredCase{"FloatText", 'F', 'Z', true},
                                         DeclaredCase{"FloatDate", 'F', 'D', true},
                                         DeclaredCase{"TextText", 'U', 'a', false},
                                         DeclaredCase{"TextKeyLetter", 'U', '8', false}),
                         [](const testing::TestParamInfo<DeclaredCase>& i) { return std::string(i.param.name); });

// Both rules are broken here: 'A' isn't allowed on a key column, and it also differs from the
// declared numeric sort. Finding the letter message without the "sorting type" one proves which
// check comes first.
TEST(MergeFieldBinding, TheLetterIsJudgedBeforeTheDeclaredSort) {
  GlobalParameters gp;
  gp.runningState.store(GlobalParameters::Running);
  PlainAction action(&gp);
  Input in("K", {QStringLiteral("k")});
  QVector<SortField> fields{field('A', QStringLiteral("k"))};
  QVector<SortInfos> declared{SortInfos(0, SortInfos::NumericAscending)};
  testsupport::LogCapture log;
  EXPECT_TRUE(checkDeclaredSort(action, fields, in.row, true, QStringLiteral("pin 0"), declared));
  EXPECT_TRUE(log.contains(QStringLiteral("Only numeric Sort is Allowed."))) << log.all().toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("sorting type"))) << log.all().toStdString();
}

// ---- Extraction ----

struct ExtractCase {
  const char* cell;
  int letter;
  bool checkNumeric;
  bool allowEmpty;
  bool fails;
};

class SortKeyExtraction : public testing::TestWithParam<ExtractCase> {};

// The result is true when the row must be refused. If a bad number is tolerated instead, the slot
// has to hold a marker that depends on the letter: kSortMissingBits for '0' and '9', kMissingKey
// for '1' and '8'.
TEST_P(SortKeyExtraction, UnreadableNumbersFailOrBecomeMissing) {
  const ExtractCase& c = GetParam();
  Input in("U", {QStringLiteral("v")});
  in.row.setColAsString(0, &in.rb, QString::fromLatin1(c.cell));
  SortField f = field(c.letter, QStringLiteral("v"));
  f.column = 0;
  RecordSet records(1, {0});
  // Preloads a value that is neither marker, so an extraction that forgot to write the key would
  // be noticed.
  records.slot(0, 0).bits = 0x1234;
  const bool failed = extractSortKeys(*records[0], &f, in.row, sortExtractionFlags(c.checkNumeric, c.allowEmpty));
  EXPECT_EQ(failed, c.fails);
  // The slot's content after a refusal is not part of what is tested.
  if (c.fails) return;
  EXPECT_EQ(records.slot(0, 0).type, static_cast<uint32_t>(c.letter));
  const bool numeric = c.letter == '0' || c.letter == '9';
  if (numeric)
    EXPECT_EQ(records.slot(0, 0).bits, kSortMissingBits);
  else
    EXPECT_EQ(records.slot(0, 0).key, kMissingKey);
}

// Builds all 4 x 2 x 2 x 2 = 32 combinations of letter, text and flags.
std::vector<ExtractCase> extractCases() {
  std::vector<ExtractCase> cases;
  for (int letter : {'0', '9', '1', '8'}) {
    for (int text = 0; text < 2; ++text) {
      for (int checkNumeric = 0; checkNumeric < 2; ++checkNumeric) {
        for (int allowEmpty = 0; allowEmpty < 2; ++allowEmpty) {
          const bool blank = text == 0;
          // Nothing fails while checkNumeric is off. With it on, "abc" fails whatever allowEmpty
          // says, and a blank cell fails just when allowEmpty is off.
          const bool fails = checkNumeric && (!blank || !allowEmpty);
          cases.push_back({blank ? "  " : "abc", letter, checkNumeric != 0, allowEmpty != 0, fails});
        }
      }
    }
  }
  return cases;
}

// Test names must be unique and may not contain blanks, so the cell is described by a word instead
// of being quoted. A blank cell with letter '0' and both flags on becomes L0BlankCheckAllowEmpty.
std::string extractName(const testing::TestParamInfo<ExtractCase>& i) {
  const ExtractCase& c = i.param;
  return std::string("L") + char(c.letter) + (c.cell[0] == ' ' ? "Blank" : "Abc") +
         (c.checkNumeric ? "Check" : "NoCheck") + (c.allowEmpty ? "AllowEmpty" : "NoEmpty");
}

INSTANTIATE_TEST_SUITE_P(Matrix, SortKeyExtraction, testing::ValuesIn(extractCases()), extractName);

TEST(SortKeyExtraction, ReadsEveryKindFromItsColumn) {
  Input in("UFKUUU", {QStringLiteral("t"), QStringLiteral("f"), QStringLiteral("k"), QStringLiteral("n"),
                      QStringLiteral("d"), QStringLiteral("q")});
  in.row.setColAsString(0, &in.rb, QStringLiteral("hello"));
  in.row.setColAsDouble(1, &in.rb, -2.5);
  in.row.setColAsKey(2, &in.rb, 77);
  // The blanks around the number must be ignored, even with the numeric check on.
  in.row.setColAsString(3, &in.rb, QStringLiteral(" 12.5 "));
  in.row.setColAsString(4, &in.rb, QStringLiteral("1969-12-31"));
  in.row.setColAsString(5, &in.rb, QStringLiteral("x"));
  QVector<SortField> fields{field('Z', "t"), field('0', "f"), field('1', "k"), field('9', "n"), field('I', "d"),
                            field('Q', "q")};
  // Sets the columns by hand because no binding runs in this test.
  for (int i = 0; i < fields.size(); ++i) fields[i].column = i;
  fields[4].dateFormat = QStringLiteral("yyyy-MM-dd");
  RecordSet records(1, {0, 0, 0, 0, 0, 0});
  // Preloaded to show that the unknown letter 'Q' sets the slot's type but doesn't touch its key.
  records.slot(0, 5).bits = 0xABCD;
  ASSERT_FALSE(extractSortKeys(*records[0], fields.constData(), in.row, 3));
  // The pointers themselves are compared. The record refers to the row's own cell, so its text key
  // is good only as long as that cell is; copySortKeys is the way to keep it longer.
  EXPECT_EQ(records.slot(0, 0).text, in.row.getAllColForRead()[0]) << "texts are borrowed";
  EXPECT_EQ(records.slot(0, 1).number, -2.5);
  EXPECT_EQ(records.slot(0, 2).key, 77u);
  EXPECT_EQ(records.slot(0, 3).number, 12.5);
  // One day before the epoch in milliseconds: -(24 x 3600 x 1000). Dates are read in local time,
  // so this value relies on the process running in UTC.
  EXPECT_EQ(records.slot(0, 4).date, -86400000LL);
  EXPECT_EQ(records.slot(0, 5).type, static_cast<uint32_t>('Q'));
  EXPECT_EQ(records.slot(0, 5).bits, 0xABCDu) << "a letter outside the ten leaves its key as it was";
}

// Follows one field from binding through extraction to saving. Binding changes the effective
// letter to '1', so the record holds an integer key, while the writer uses the untouched type and
// the graph still says '0'. The key lies above the signed 32-bit range, so treating it as signed
// on the way would show.
TEST(SortKeyExtraction, AKeyColumnSortedAsNumberIsKeyedAsKeyAndSavedAsWritten) {
  GlobalParameters gp;
  PlainAction action(&gp);
  Input in("K", {QStringLiteral("k")});
  in.row.setColAsKey(0, &in.rb, 0xFFFFFFFEu);
  QVector<SortField> fields{field('0', "k")};
  ASSERT_FALSE(bindSortFields(action, fields, in.row, SortFieldNames::FromGraph, nullptr));
  RecordSet records(1, {0});
  ASSERT_FALSE(extractSortKeys(*records[0], fields.constData(), in.row, 3));
  EXPECT_EQ(records.slot(0, 0).type, static_cast<uint32_t>('1'));
  EXPECT_EQ(records.slot(0, 0).key, 0xFFFFFFFEu);
  QString out;
  writeSortFieldXml(fields[0], out);
  EXPECT_EQ(out, QStringLiteral("  <field type='0'>k</field>\n"));
}

struct DateCase {
  const char* zone;
  const char* text;
  const char* format;
  long long expected;
};

// The zone is process-wide state, and tzset makes the C library pick up the changed variable.
// TearDown sets UTC rather than restoring the earlier value, which keeps a row's zone from leaking
// into later tests.
class SortDateKeys : public testing::TestWithParam<DateCase> {
 protected:
  void SetUp() override {
    setenv("TZ", GetParam().zone, 1);
    tzset();
  }
  void TearDown() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_P(SortDateKeys, DatesAreReadInLocalTime) {
  const DateCase& c = GetParam();
  Input in("U", {QStringLiteral("d")});
  // A null text stands for a null cell, which is a different input from an empty string.
  if (c.text)
    in.row.setColAsString(0, &in.rb, QString::fromLatin1(c.text));
  else
    in.row.setNull(0);
  SortField f = field('D', "d");
  f.column = 0;
  f.dateFormat = QString::fromLatin1(c.format);
  RecordSet records(1, {0});
  // Flag value 3 turns on checkNumeric, yet an impossible date or a null cell must not fail the
  // row; it becomes kInvalidDate.
  ASSERT_FALSE(extractSortKeys(*records[0], &f, in.row, 3));
  EXPECT_EQ(records.slot(0, 0).date, c.expected);
}

// In POSIX notation XYZ-2 lies two hours east of UTC, so local midnight on 1970-01-01 falls 7200
// seconds before the epoch, giving -7200000. In the first row, one day and one second make 86401
// seconds, or 86401000.
INSTANTIATE_TEST_SUITE_P(
    Zones, SortDateKeys,
    testing::Values(DateCase{"UTC", "1970-01-02 00:00:01", "yyyy-MM-dd hh:mm:ss", 86401000},
                    DateCase{"UTC", "1969-12-31", "yyyy-MM-dd", -86400000},
                    DateCase{"XYZ-2", "1970-01-01", "yyyy-MM-dd", -7200000},
                    DateCase{"UTC", "2020-13-01", "yyyy-MM-dd", kInvalidDate},
                    DateCase{"UTC", nullptr, "yyyy-MM-dd", kInvalidDate}));

TEST(CopySortKeys, TextsAreCopiedIntoTheBufferAndNumbersByValue) {
  sortfixtures::TextStore texts;
  RecordSet from(1, {'A', 'z', '0', '8', 'D'});
  RecordSet to(1, {'A', 'z', '0', '8', 'D'});
  from.slot(0, 0).text = texts.text(std::u16string(200, u'w'));  // a two-byte prefix
  from.slot(0, 1).text = texts.missing();
  from.slot(0, 2).number = 3.25;
  from.slot(0, 3).key = 12;
  from.slot(0, 4).date = -5;
  RowBuffer buffer(4096);
  // Occupies 100 bytes beforehand. They must be gone from the count after the copy, which proves
  // that copySortKeys empties the buffer before filling it. Texts copied earlier into the same
  // buffer are lost with it, so records that must live side by side need separate buffers.
  buffer.alloc(100);
  copySortKeys(*to[0], *from[0], buffer);
  EXPECT_EQ(compareSortKeys(*to[0], *from[0]), 0);
  // Equal content at a different address: the copy no longer depends on the source's storage.
  EXPECT_NE(to.slot(0, 0).text, from.slot(0, 0).text);
  // 200 UTF-16 units take 400 bytes, plus the 2-byte prefix and 1 byte for the missing text. The
  // number, key and date live in the record itself and add nothing.
  EXPECT_EQ(buffer.bytesInUse(), 2 + 400 + 1) << "the buffer holds one record's texts";
  // Copying again must give the same total, not twice as much, so a buffer reused for record after
  // record doesn't grow with their count.
  copySortKeys(*to[0], *from[0], buffer);
  EXPECT_EQ(buffer.bytesInUse(), 2 + 400 + 1);
  EXPECT_EQ(std::memcmp(to.slot(0, 0).text, from.slot(0, 0).text, 402), 0);
  EXPECT_EQ(to.slot(0, 4).date, -5);
}

}  // namespace
