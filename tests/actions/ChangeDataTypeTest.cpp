// ChangeDataType: the converters and fixers one value at a time, the plan built at the first
// row (lists, pin 1, conflicts, fixers, reference times, sort order), the XML form, and the
// hand-over of the plan from a master to its copy.

#include <gtest/gtest.h>

#include <QDateTime>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/BuiltinActions.h"
#include "actions/transform/ActionChangeDataType.h"
#include "engine/core/ActionFactory.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/TextNumbers.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::parseElement;
using A = ActionChangeDataType;

namespace {

// Midnight of 2024-01-01 UTC, the day D of the cases.
const int64_t kDayD = 1704067200000LL;

// Words stand for the values that a decimal text can't name exactly: "missing" and "nan" come from
// fixed bit patterns, so a converter that compares bits sees the same ones. Other text goes to
// strtod, which gives 0 when it finds no number.
double floatOf(const std::string& s) {
  if (s == "missing") return TextNumbers::doubleFromBits(kMissingFloatBits);
  if (s == "nan") return TextNumbers::doubleFromBits(kNanFloatBits);
  if (s == "inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  return std::strtod(s.c_str(), nullptr);
}
// The two reserved keys are asked for by word. Other text is read as a decimal number and cut to
// 32 bits, so a case must stay within 4294967295 to get the key it names.
uint32_t keyOf(const std::string& s) {
  if (s == "missing") return kMissingKey;
  if (s == "blank") return kBlankKey;
  return uint32_t(std::strtoul(s.c_str(), nullptr, 10));
}

// A value as the tests compare it: "<missing>", "nan", the number or the text.
std::string shown(const unsigned char* v, char type) {
  if (type == 'F') {
    // The missing mark is recognised by its raw bits, before isnan is asked. If the order were
    // turned round, a missing mark that is itself a NaN would print as "nan" and the two could no
    // longer be told apart.
    if (readFloatBits(v) == kMissingFloatBits) return "<missing>";
    const double d = readDouble(v);
    if (std::isnan(d)) return "nan";
    // Seventeen significant digits tell any two doubles apart, so rounding can't hide a
    // difference. The price is that a number without an exact binary form shows its tail: 0.1
    // would come out as 0.10000000000000001. Expected floats are therefore values such as 1.5,
    // 2.25 and 10.5.
    return QString::number(d, 'g', 17).toStdString();
  }
  if (type == 'K') {
    const uint32_t k = readKey(v);
    return k == kMissingKey ? "<missing>" : k == kBlankKey ? "<blank>" : std::to_string(k);
  }
  // A null text and an empty text are different results here: null prints as "<missing>", empty as
  // "". The fixer cases depend on that distinction.
  const QString s = qStringFromBytes(v);
  return s.isNull() ? "<missing>" : s.toStdString();
}

// One action and a one-column current row "c", for calling converters directly.
struct Bench {
  // Converters are called here without a first row, so no plan is built. The constructor therefore
  // copies the failure modes from the attributes into their effective fields by hand and sets both
  // reference times to day D. Running must be stored first, because the tests later read the state
  // to see whether a converter stopped the run. EXPECT is used since a gtest ASSERT can't return
  // from a constructor.
  explicit Bench(const QString& attributes) {
    gp.runningState.store(GlobalParameters::Running);
    action = std::make_unique<A>(parseElement(QStringLiteral("<ChangeDataType %1/>").arg(attributes)), &gp);
    EXPECT_FALSE(action->init());
    action->effCastToKey1 = action->castToKey1;
    action->effCastToKey2 = action->castToKey2;
    action->effCastToKey3 = action->castToKey3;
    action->effCastToKey4 = action->castToKey4;
    action->effToDoubleFailed = action->toDoubleFailed;
    action->effCastToET1 = action->castToET1;
    action->effCastToET2 = action->castToET2;
    action->referenceIn = kDayD;
    action->referenceOut = kDayD;
  }
  // Sets the input value of type 'U' (text; null: the missing text), 'F' or 'K'.
  unsigned char* input(char type, const char* text) {
    // Builds the single cell and returns its pointer by value. A converter gets the address of the
    // caller's copy and can point it at another cell, while the row keeps its own pointer to the
    // input. The column name 'c' is the one the expected messages contain.
    row.setNumberOfColumns(1);
    row.setColName(0, QStringLiteral("c"));
    row.setMetaType(0, MetaInfo(type == 'F' ? MetaInfo::Float : type == 'K' ? MetaInfo::Key : MetaInfo::Unknown, 0));
    if (type == 'F')
      row.setColAsDouble(0, &rb, floatOf(text));
    else if (type == 'K')
      row.setColAsKey(0, &rb, keyOf(text));
    else if (text == nullptr)
      row.setCol(0, nullTextCell);
    else
      row.setColAsString(0, &rb, QString::fromUtf8(text));
    // Outside a run nothing else gives the action a current row, so it is set here, before the
    // caller invokes a converter with just a column index and the action.
    action->currentRow = &row;
    return row.getAllColForWrite()[0];
  }

  // Members are built in this order and destroyed in reverse: gp must exist before the action that
  // receives its address, and meta before the row that does.
  GlobalParameters gp;
  std::unique_ptr<A> action;
  PinOutMetaData meta;
  OneRow row{&meta};
  RowBuffer rb{4096};
};

// One conversion with its full outcome. An empty expect means a fatal failure, so a conversion
// that yields an empty text can't be written as a case here. The attributes are pasted into the
// element, and name becomes part of the test name, so it must be unique within its group and hold
// just letters, digits and underscores.
struct ConvCase {
  const char* name;
  const char* attributes;
  A::Converter convert;
  char inType;
  const char* input;
  char outType;
  const char* expect;  // the result; "" when the converter fails fatally
  const char* log;     // the one log line, "" for none
};

class Converters : public testing::TestWithParam<ConvCase> {};

// Runs one case and checks four things that must agree: the return value (true is fatal), the
// resulting cell, the log line with its level, and the run state. A warning leaves the run going
// and sets warningFlag; a fatal failure logs an error, sets errorFlag and moves the run to Error.
TEST_P(Converters, ValueAndMessage) {
  const ConvCase& c = GetParam();
  Bench b(QString::fromUtf8(c.attributes));
  unsigned char* v = b.input(c.inType, c.input);
  // The capture starts after the bench is built, so the lines counted below come from the
  // conversion and not from init().
  testsupport::LogCapture log;
  const bool fatal = c.convert(&v, 0, b.action.get());
  const bool expectFatal = c.expect[0] == 0;
  EXPECT_EQ(fatal, expectFatal);
  // After a fatal failure the cell is not examined; the value matters just when the run goes on.
  if (!expectFatal) EXPECT_EQ(shown(v, c.outType), c.expect);
  const std::vector<testsupport::LogCapture::Line> lines = log.lines();
  if (c.log[0] == 0) {
    EXPECT_TRUE(lines.empty()) << log.all().toStdString();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.toStdString(), c.log);
    EXPECT_EQ(lines[0].level, expectFatal ? MainUI::Error : MainUI::Warning);
    EXPECT_EQ(expectFatal ? b.action->errorFlag : b.action->warningFlag, true);
  }
  EXPECT_EQ(b.gp.runningState.load(), expectFatal ? GlobalParameters::Error : GlobalParameters::Running);
}

std::string caseName(const testing::TestParamInfo<ConvCase>& info) { return info.param.name; }

// The pieces are joined by the compiler, so the argument must be a string literal. The row is
// fixed at 1 because a fresh bench has converted no row yet.
#define KEYMSG(v) "Column 'c' cannot be converted to key on row 1 (value=" v ")."

// Failure modes: castToKey1 (not a number), castToKey2 (negative) and castToKey3 (too large) give
// key 0 for '0' and the missing key for '1', both with a warning, and stop the run by default.
// castToKey4 differs: a fraction is cut silently by default, becomes missing silently with '1' and
// is fatal with '2'. The largest key accepted is 4294967293; the two 32-bit values above it are
// refused as out of range. Without the strict form "12abc" passes as 12, yet "12,5" is refused.
INSTANTIATE_TEST_SUITE_P(
    NumberToKey, Converters,
    testing::Values(
        ConvCase{"plain", "", &A::textToKey, 'U', "42", 'K', "42", ""},
        ConvCase{"blanks_around", "", &A::textToKey, 'U', " 42 ", 'K', "42", ""},
        ConvCase{"plus", "", &A::textToKey, 'U', "+42", 'K', "42", ""},
        ConvCase{"exponent", "", &A::textToKey, 'U', "1e3", 'K', "1000", ""},
        ConvCase{"trailing_letters", "", &A::textToKey, 'U', "12abc", 'K', "12", ""},
        ConvCase{"strict_trailing_letters", "castToKey1='1'", &A::textToKeyStrict, 'U', "12abc", 'K', "<missing>",
                 KEYMSG("12abc")},
        ConvCase{"strict_blanks_after", "", &A::textToKeyStrict, 'U', "12  ", 'K', "12", ""},
        ConvCase{"comma_fatal", "", &A::textToKey, 'U', "12,5", 'K', "", KEYMSG("12,5")},
        ConvCase{"comma_zero", "castToKey1='0'", &A::textToKey, 'U', "12,5", 'K', "0", KEYMSG("12,5")},
        ConvCase{"fraction_truncated", "", &A::textToKey, 'U', "1.5", 'K', "1", ""},
        ConvCase{"fraction_missing", "castToKey4='1'", &A::textToKey, 'U', "1.5", 'K', "<missing>", ""},
        ConvCase{"fraction_fatal", "castToKey4='2'", &A::textToKey, 'U', "1.5", 'K', "",
                 "Out of range: Column 'c' cannot be converted to key on row 1 (value=1.5)."},
        ConvCase{"negative_warning_shows_text", "castToKey2='1'", &A::textToKey, 'U', "-3", 'K', "<missing>",
                 "Negative Number: Column 'c' cannot be converted to key on row 1 (value=-3)."},
        ConvCase{"negative_fatal_shows_number", "", &A::textToKey, 'U', "-3.50", 'K', "",
                 "Negative Number: Column 'c' cannot be converted to key on row 1 (value=-3.5)."},
        ConvCase{"first_out_of_range", "", &A::textToKey, 'U', "4294967294", 'K', "",
                 "Out of range: Column 'c' cannot be converted to key on row 1 (value=4.29497e+009)."},
        ConvCase{"missing_out_of_range", "castToKey3='0'", &A::textToKey, 'U', "4294967295", 'K', "0",
                 "Out of range: Column 'c' cannot be converted to key on row 1 (value=4.29497e+009)."},
        ConvCase{"largest_key", "", &A::textToKey, 'U', "4294967293", 'K', "4294967293", ""},
        ConvCase{"null_word", "", &A::textToKey, 'U', "null", 'K', "<missing>", ""},
        ConvCase{"nan_word", "castToKey1='1'", &A::textToKey, 'U', "nan", 'K', "<missing>", KEYMSG("nan")},
        ConvCase{"empty", "", &A::textToKey, 'U', "", 'K', "<missing>", ""},
        ConvCase{"blank", "", &A::textToKey, 'U', "   ", 'K', "<missing>", ""},
        ConvCase{"blank_not_null", "emptyKeyToNull='0' castToKey1='0'", &A::textToKey, 'U', "   ", 'K', "0",
                 KEYMSG("   ")},
        ConvCase{"dot_rule", "dotKeyToNull='1'", &A::textToKey, 'U', ".", 'K', "<missing>", ""},
        ConvCase{"na_rule", "naKeyToNull='1'", &A::textToKey, 'U', "NA", 'K', "<missing>", ""},
        ConvCase{"missing_text", "", &A::textToKey, 'U', nullptr, 'K', "<missing>", ""},
        ConvCase{"float_key", "", &A::floatToKey, 'F', "7", 'K', "7", ""},
        ConvCase{"float_missing", "", &A::floatToKey, 'F', "missing", 'K', "<missing>", ""},
        ConvCase{"float_inf", "castToKey3='1'", &A::floatToKey, 'F', "inf", 'K', "<missing>",
                 "Out of range: Column 'c' cannot be converted to key on row 1 (value=inf)."},
        ConvCase{"float_minus_inf", "castToKey2='0'", &A::floatToKey, 'F', "-inf", 'K', "0",
                 "Negative Number: Column 'c' cannot be converted to key on row 1 (value=-inf)."},
        ConvCase{"key_to_float", "", &A::keyToFloat, 'K', "12", 'F', "12", ""},
        ConvCase{"blank_key_to_float", "", &A::keyToFloat, 'K', "blank", 'F', "<missing>", ""}),
    caseName);

#define DBLMSG(v) "Column 'c' cannot be converted to double on row 1 (value=" v ")."

INSTANTIATE_TEST_SUITE_P(
    TextToFloat, Converters,
    testing::Values(
        ConvCase{"comma_separator", "decimalSepIn='1'", &A::textToFloat, 'U', "1,5", 'F', "1.5", ""},
        ConvCase{"point_refused_with_comma", "decimalSepIn='1'", &A::textToFloat, 'U', "1.5", 'F', "<missing>",
                 DBLMSG("1.5")},
        ConvCase{"no_thousands", "", &A::textToFloat, 'U', "1,234", 'F', "<missing>", DBLMSG("1,234")},
        ConvCase{"separator_out_of_range_is_point", "decimalSepIn='7'", &A::textToFloat, 'U', "2.25", 'F', "2.25", ""},
        ConvCase{"nan_mode", "toDoubleFailed='1'", &A::textToFloat, 'U', "abc", 'F', "nan", ""},
        ConvCase{"zero_mode", "toDoubleFailed='2'", &A::textToFloat, 'U', "abc", 'F', "0", ""},
        ConvCase{"fatal_mode", "toDoubleFailed='3'", &A::textToFloat, 'U', "abc", 'F', "", DBLMSG("abc")},
        ConvCase{"null_word", "", &A::textToFloat, 'U', "null", 'F', "<missing>", ""},
        ConvCase{"inf_word", "", &A::textToFloat, 'U', "-inf", 'F', "-inf", ""},
        ConvCase{"blank", "", &A::textToFloat, 'U', "  ", 'F', "<missing>", ""},
        ConvCase{"strict_rest", "", &A::textToFloatStrict, 'U', "2.5x", 'F', "<missing>", DBLMSG("2.5x")},
        ConvCase{"dot_rule", "dotDoubleToNull='1'", &A::textToFloat, 'U', ".", 'F', "<missing>", ""},
        ConvCase{"na_rule", "naDoubleToNull='1'", &A::textToFloat, 'U', "NA", 'F', "<missing>", ""}),
    caseName);

#define ETD "elapsedTimeUnitIn='3' dateFormatIn='yyyyMMdd' "
#define ETH "dateFormatIn='yyyy-MM-dd hh:mm' "

// Times are measured from day D, so 20240115 is 14 days. A time before the reference follows
// castToET1: silently missing by default, '1' fatal, '2' zero. A text that isn't a time follows
// castToET2: missing with a warning by default, '1' fatal, '2' zero without a message. A key
// result drops the fraction, 10.5 hours becoming 10. For the range case, 1 March is 60 days after
// D: 60 * 86400000 = 5184000000, above the 32-bit limit, while one day, 86400000, fits.
INSTANTIATE_TEST_SUITE_P(
    ElapsedTimes, Converters,
    testing::Values(
        ConvCase{"float_days", ETD, &A::floatToElapsedKey, 'F', "20240115", 'K', "14", ""},
        ConvCase{"float_day_before_silent", ETD, &A::floatToElapsedKey, 'F', "20231231", 'K', "<missing>", ""},
        ConvCase{"before_reference_zero", ETD "castToET1='2'", &A::floatToElapsedKey, 'F', "20231231", 'K', "0", ""},
        ConvCase{"before_reference_fatal", ETD "castToET1='1'", &A::floatToElapsedKey, 'F', "20231231", 'K', "",
                 "Column 'c' cannot be converted to Elapsed Time because the Reference Time is AFTER the time found "
                 "on row 1 (value='20231231')"},
        ConvCase{"key_days", ETD, &A::keyToElapsedKey, 'K', "20240102", 'K', "1", ""},
        ConvCase{"key_missing", ETD, &A::keyToElapsedFloat, 'K', "blank", 'F', "<missing>", ""},
        ConvCase{"float_nan_not_accepted", ETD, &A::floatToElapsedKey, 'F', "nan", 'K', "<missing>",
                 "Parsing Warning: Column 'c' cannot be converted to Elapsed Time on row 1 (value='nan')."},
        ConvCase{"text_hours", ETH, &A::textToElapsedFloat, 'U', "2024-01-01 10:30", 'F', "10.5", ""},
        ConvCase{"text_key_hours", ETH, &A::textToElapsedKey, 'U', "2024-01-01 10:30", 'K', "10", ""},
        ConvCase{"three_blanks", ETH, &A::textToElapsedFloat, 'U', "   ", 'F', "<missing>",
                 "Parsing Warning: Column 'c' cannot be converted to Elapsed Time on row 1 (value='   ')."},
        ConvCase{"empty_is_null", ETH, &A::textToElapsedFloat, 'U', "", 'F', "<missing>", ""},
        ConvCase{"not_accepted_zero", ETH "castToET2='2'", &A::textToElapsedKey, 'U', "x", 'K', "0", ""},
        ConvCase{"not_accepted_fatal", ETH "castToET2='1'", &A::textToElapsedKey, 'U', "x", 'K', "",
                 "Parsing Error: Column 'c' cannot be converted to Elapsed Time on row 1 (value='x')."},
        ConvCase{"na_rule", ETH "naETToNull='1'", &A::textToElapsedKey, 'U', "NA", 'K', "<missing>", ""},
        // In milliseconds the quotient leaves the key range after 49.7 days: a range failure, not
        // its low 32 bits.
        ConvCase{"quotient_past_key_range", "elapsedTimeUnitIn='9' " ETH, &A::textToElapsedKey, 'U',
                 "2024-03-01 00:00", 'K', "",
                 "Out of range: Column 'c' cannot be converted to key on row 1 (value=5.184e+009)."},
        ConvCase{"quotient_in_key_range", "elapsedTimeUnitIn='9' " ETH, &A::textToElapsedKey, 'U',
                 "2024-01-02 00:00", 'K', "86400000", ""}),
    caseName);

// Number patterns give exponents of at least three digits, so 1e10 prints as 1e+010. The %f case
// needs 301 digits, a point and six decimals, 308 characters, which must come out uncut. Elapsed
// values are added to the reference: 36 hours after D is 2024-01-02 12:00, and 1.5 days is noon on
// the same date. Infinite values, and values too far away for a date, give a missing text rather
// than a failure.
INSTANTIATE_TEST_SUITE_P(
    NumberAndDateOutput, Converters,
    testing::Values(
        ConvCase{"two_decimals_comma", "floatToString='%.2f' decimalSepOut='1'", &A::floatToText, 'F', "3.14159", 'U',
                 "3,14", ""},
        ConvCase{"g_three_digit_exponent", "", &A::floatToText, 'F', "1e10", 'U', "1e+010", ""},
        ConvCase{"long_form_kept_whole", "floatToString='%f'", &A::floatToText, 'F', "1e300", 'U',
                 "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
                 "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
                 "5323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054016"
                 "0.000000",
                 ""},
        ConvCase{"long_suffix_pattern", "floatToString='%.2lf units'", &A::floatToText, 'F', "2", 'U', "2.00 units", ""},
        ConvCase{"nan", "", &A::floatToText, 'F', "nan", 'U', "nan", ""},
        ConvCase{"minus_inf", "", &A::floatToText, 'F', "-inf", 'U', "-inf", ""},
        ConvCase{"missing", "", &A::floatToText, 'F', "missing", 'U', "<missing>", ""},
        ConvCase{"key", "", &A::keyToText, 'K', "4294967293", 'U', "4294967293", ""},
        ConvCase{"blank_key", "", &A::keyToText, 'K', "blank", 'U', "<missing>", ""},
        ConvCase{"key_hours_to_date", "dateFormatOut='yyyy-MM-dd hh:mm'", &A::elapsedKeyToText, 'K', "36", 'U',
                 "2024-01-02 12:00", ""},
        ConvCase{"float_days_to_date", "elapsedTimeUnitOut='3' dateFormatOut='yyyyMMdd hh'", &A::elapsedFloatToText,
                 'F', "1.5", 'U', "20240102 12", ""},
        ConvCase{"float_inf_to_date", "dateFormatOut='yyyy'", &A::elapsedFloatToText, 'F', "inf", 'U', "<missing>", ""},
        ConvCase{"text_minutes_to_date", "elapsedTimeUnitOut='1' dateFormatOut='hh:mm'", &A::elapsedTextToText, 'U',
                 "90", 'U', "01:30", ""},
        ConvCase{"text_not_number", "dateFormatOut='hh:mm'", &A::elapsedTextToText, 'U', "x", 'U', "<missing>", ""},
        // Any other unit: milliseconds since 1970, without the reference.
        ConvCase{"milliseconds_no_reference", "elapsedTimeUnitOut='7' dateFormatOut='yyyy-MM-dd'",
                 &A::elapsedKeyToText, 'K', "86400000", 'U', "1970-01-02", ""},
        ConvCase{"far_past_any_date", "elapsedTimeUnitOut='4' dateFormatOut='yyyy'", &A::elapsedFloatToText, 'F',
                 "1e300", 'U', "<missing>", ""}),
    caseName);

// A fixer keeps the column's type, so one letter describes both input and result. Unlike in
// ConvCase, an empty expect is a real result here: an empty text.
struct FixCase {
  const char* name;
  A::Fixer fix;
  char type;
  const char* input;
  const char* expect;
};

// A fixer sees just the cell pointer, with no action or column to report on. The rules stay apart:
// the zero rule for floats replaces the missing mark but leaves NaN alone, and the null rule turns
// NaN and both infinities into missing. Combining them is the plan's job, by running one after the
// other.
TEST(ChangeDataTypeFixers, ReplaceOnlyWhatTheirRuleNames) {
  const FixCase cases[] = {
      {"zero_key_blank", &A::zeroForMissingKey, 'K', "blank", "0"},
      {"zero_key_missing", &A::zeroForMissingKey, 'K', "missing", "0"},
      {"zero_key_value", &A::zeroForMissingKey, 'K', "5", "5"},
      {"zero_float_missing", &A::zeroForMissingFloat, 'F', "missing", "0"},
      {"zero_float_leaves_nan", &A::zeroForMissingFloat, 'F', "nan", "nan"},
      {"null_nan", &A::nullForNonFiniteFloat, 'F', "nan", "<missing>"},
      {"null_inf", &A::nullForNonFiniteFloat, 'F', "inf", "<missing>"},
      {"null_minus_inf", &A::nullForNonFiniteFloat, 'F', "-inf", "<missing>"},
      {"null_finite", &A::nullForNonFiniteFloat, 'F', "2.5", "2.5"},
      {"zero_text", &A::zeroTextForNullText, 'U', nullptr, "0"},
      {"empty_text", &A::emptyTextForNullText, 'U', nullptr, ""},
      {"null_for_empty", &A::nullTextForEmptyText, 'U', "", "<missing>"},
      {"empty_keeps_text", &A::nullTextForEmptyText, 'U', "a", "a"},
  };
  for (const FixCase& c : cases) {
    // Braces are needed: with parentheses the compiler would read this line as the declaration of
    // a function named b.
    Bench b{QString()};
    unsigned char* v = b.input(c.type, c.input);
    EXPECT_FALSE(c.fix(&v)) << c.name;
    EXPECT_EQ(shown(v, c.type), c.expect) << c.name;
  }
}

// Chains two converters on one pointer: the first leaves v on a float cell holding NaN, and the
// second reads that cell as its input. This is the way a NaN made by one conversion reaches the
// text output of another.
TEST(ChangeDataTypeConverters, ANotANumberFloatPrintsNan) {
  Bench b(QStringLiteral("toDoubleFailed='1'"));
  unsigned char* v = b.input('U', "abc");
  ASSERT_FALSE(A::textToFloat(&v, 0, b.action.get()));
  ASSERT_FALSE(A::floatToText(&v, 0, b.action.get()));
  EXPECT_EQ(shown(v, 'U'), "nan");
  // A positive NaN, as arithmetic may make it, is no infinity either.
  const double positiveNan = TextNumbers::doubleFromBits(0x7FF8000000000001ull);
  // The cell is written directly, so floatToText receives exactly these bits. Pointing v here
  // bypasses the row, which still holds the earlier text.
  unsigned char cell[8];
  writeDouble(cell, positiveNan);
  v = cell;
  ASSERT_FALSE(A::floatToText(&v, 0, b.action.get()));
  EXPECT_EQ(shown(v, 'U'), "nan");
}

// Sixty failures of one kind must leave 49 log lines, while the conversions themselves go on: the
// later values still become missing and the calls still return false.
TEST(ChangeDataTypeConverters, AtMostFortyNineWarningsOfAKind) {
  Bench b(QStringLiteral("castToKey1='1' castToKey2='1'"));
  testsupport::LogCapture log;
  for (int i = 0; i < 60; ++i) {
    unsigned char* v = b.input('U', "x");
    ASSERT_FALSE(A::textToKey(&v, 0, b.action.get()));
    // Compares addresses, not contents: the converter points the caller at the shared constant
    // cell for a missing key.
    EXPECT_EQ(v, missingKeyCell) << i;
    // Outside a run the counter is advanced by hand. Messages give the row as rowsConverted + 1,
    // so the 49th failure, at i = 48, reports row 49.
    ++b.action->rowsConverted;
  }
  EXPECT_EQ(log.lines().size(), 49u);
  EXPECT_EQ(log.lines().back().text, QStringLiteral(KEYMSG("x")).replace(QStringLiteral("row 1"), QStringLiteral("row 49")));
  // Another kind has its own count.
  unsigned char* v = b.input('U', "-1");
  // The negative-number count starts at zero in spite of the 60 failures before it, so this one is
  // logged and the total becomes 50.
  ASSERT_FALSE(A::textToKey(&v, 0, b.action.get()));
  EXPECT_EQ(log.lines().size(), 50u);
}

// Local time with daylight saving: the same wall-clock texts an hour apart in UTC.
TEST(ChangeDataTypeConverters, LocalTimeFollowsTheZone) {
  // The old value is kept as a QByteArray because a null one means that the variable was unset,
  // which differs from being set to an empty text. The end of the test restores either state.
  const QByteArray saved = qgetenv("TZ");
  setenv("TZ", "Europe/Paris", 1);
  // The C library reads TZ again at this call. The variable belongs to the whole process, so
  // without the restore below later tests would run in Paris time.
  tzset();
  Bench b(QStringLiteral("UTCKey='0' UTCString='0' elapsedTimeUnitIn='1' elapsedTimeUnitOut='1' "
                         "dateFormatIn='yyyy-MM-dd hh:mm' dateFormatOut='yyyy-MM-dd hh:mm'"));
  // Paris skips from 02:00 to 03:00 on this day, at 01:00 UTC. From midnight UTC, 01:30 local is
  // 00:30 UTC, 30 minutes, and 03:30 local is 01:30 UTC, 90 minutes rather than 150. On 1 July
  // 02:00 local is midnight UTC, 92 days later: 92 * 1440 = 132480.
  b.action->referenceIn = b.action->referenceOut = QDateTime(QDate(2024, 3, 31), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
  struct {
    const char* text;
    const char* minutes;
  } cases[] = {{"2024-03-31 01:30", "30"}, {"2024-03-31 03:30", "90"}, {"2024-07-01 02:00", "132480"}};
  for (const auto& c : cases) {
    unsigned char* v = b.input('U', c.text);
    ASSERT_FALSE(A::textToElapsedKey(&v, 0, b.action.get()));
    EXPECT_EQ(shown(v, 'K'), c.minutes) << c.text;
    // The key just produced is the input of the reverse conversion, so the original text must come
    // back, whichever side of the clock change it lies on.
    ASSERT_FALSE(A::elapsedKeyToText(&v, 0, b.action.get()));
    EXPECT_EQ(shown(v, 'U'), c.text);
  }
  if (saved.isNull())
    unsetenv("TZ");
  else
    setenv("TZ", saved.constData(), 1);
  tzset();
}

// The pattern ends up in a printf-style call with one double, so init() must refuse one that would
// read another argument type, a second argument or none at all. "%%" is literal text and doesn't
// count as a conversion.
TEST(ChangeDataTypeInit, FloatToStringMustFormatOneFloat) {
  const struct {
    const char* pattern;
    bool accepted;
  } cases[] = {{"%g", true}, {"%.2lf", true}, {"%.f", true}, {"v=%e %%", true}, {"%s", false}, {"%d%g", false},
               {"%g%g", false}, {"none", false}};
  for (const auto& c : cases) {
    GlobalParameters gp;
    gp.runningState.store(GlobalParameters::Running);
    A a(parseElement(QStringLiteral("<ChangeDataType floatToString='%1'/>").arg(QLatin1String(c.pattern))), &gp);
    testsupport::LogCapture log;
    EXPECT_EQ(a.init() != 0, !c.accepted) << c.pattern;
    EXPECT_EQ(a.errorFlag, !c.accepted) << c.pattern;
    if (!c.accepted)
      EXPECT_TRUE(log.contains(QStringLiteral("ERROR: floatToString '%1' must format one floating-point number.")
                                   .arg(QLatin1String(c.pattern))));
  }
}

// The input side keeps a pair: the accepted decimal character and the other one, which is refused.
// With the C locale's point accepted, the comma becomes the refused one. The arena exists from
// init() to close(), and its first chunk has at least kFirstArenaBytes.
TEST(ChangeDataTypeInit, SeparatorsAndArena) {
  GlobalParameters gp;
  A a(parseElement(QStringLiteral("<ChangeDataType decimalSepIn='2' decimalSepOut='1' dateFormatTypeIn='9'/>")), &gp);
  ASSERT_FALSE(a.init());
  // The C locale's point.
  EXPECT_EQ(a.decimalCharIn, u'.');
  EXPECT_EQ(a.rejectedCharIn, u',');
  EXPECT_EQ(a.decimalCharOut, u',');
  EXPECT_TRUE(a.inputDateFormat.isEmpty());
  // Must hold before the next check goes through firstChunk(), hence ASSERT.
  ASSERT_FALSE(a.arena.isEmpty());
  EXPECT_GE(a.arena.firstChunk()->size(), A::kFirstArenaBytes);
  EXPECT_FALSE(a.close());
  EXPECT_TRUE(a.arena.isEmpty());
}

// ---- The plan, through a run ----

// A table with typed columns: texts, or numbers for F and K columns ("missing" for missing).
class TableSource : public fakes::FakeBase {
 public:
  // The tables are taken by value and moved, so a test can write them in place. The cells remain
  // pointers to C strings, which must live as long as the source; string literals do.
  TableSource(GlobalParameters* gp, QVector<QPair<QString, char>> columns, std::vector<std::vector<const char*>> rows,
              QVector<SortInfos> sort = {})
      : FakeBase(parseElement(QStringLiteral("<TableSource/>")), gp),
        columns_(std::move(columns)),
        rows_(std::move(rows)),
        sort_(std::move(sort)) {}
  void resetStepFunction() override { stepFunction = &TableSource::step; }
  ActionItem* createFromXML(XMLNode, GlobalParameters*, int) override { return nullptr; }
  // Gives one row per call and returns false, or returns true once the table is used up. A text
  // column takes its cell literally, null meaning a missing text; the words "missing", "nan" and
  // "blank" have a special sense in number columns alone.
  static bool step(ActionItem* action) {
    TableSource* s = static_cast<TableSource*>(action);
    // Tested before the end of the table, so the hook also runs when there are no rows. Clearing
    // it afterwards keeps it to one call, since next_ would stay 0 for an empty table.
    if (s->next_ == 0 && s->beforeFirstRow) {
      s->beforeFirstRow();
      s->beforeFirstRow = nullptr;
    }
    if (s->next_ >= s->rows_.size()) return true;
    OneRow* row = s->getOutputRowForOutputPin(0);
    const int n = s->columns_.size();
    // Names, types and sort order are set while the row doesn't yet have the right number of
    // columns, that is at the first row; later calls change just the values.
    if (row->sz() != n) {
      row->setNumberOfColumns(n);
      for (int c = 0; c < n; ++c) {
        const char t = s->columns_[c].second;
        row->setColName(c, s->columns_[c].first);
        row->setMetaType(c, MetaInfo(t == 'F' ? MetaInfo::Float : t == 'K' ? MetaInfo::Key : MetaInfo::Unknown, 0));
      }
      row->setSortInfos(s->sort_);
    }
    // The buffer is reused for each row, so a consumer that wants to keep values must copy them
    // before it asks for the next row.
    s->rb_.reset();
    const std::vector<const char*>& r = s->rows_[s->next_++];
    for (int c = 0; c < n; ++c) {
      const char t = s->columns_[c].second;
      if (t == 'F')
        row->setColAsDouble(c, &s->rb_, floatOf(r[c]));
      else if (t == 'K')
        row->setColAsKey(c, &s->rb_, keyOf(r[c]));
      else if (r[c] == nullptr)
        row->setCol(c, nullTextCell);
      else
        row->setColAsString(c, &s->rb_, QString::fromUtf8(r[c]));
    }
    // The row has to be complete before it is announced, and announced before returning false,
    // which tells the caller that the step did its work.
    s->setRowReadyForOutput(0);
    return false;
  }
  // Called once, at the first step, before the first row is given.
  std::function<void()> beforeFirstRow;

 private:
  QVector<QPair<QString, char>> columns_;
  std::vector<std::vector<const char*>> rows_;
  QVector<SortInfos> sort_;
  size_t next_ = 0;
};

// What the consumer saw. Types and sort order are taken at the first row, so both stay empty when
// no row arrives.
struct Output {
  std::string types;                     // one letter per column
  std::vector<std::vector<std::string>> rows;
  QVector<SortInfos> sort;
  int rowsSeen = 0;
};

// One ChangeDataType between a data source (and an optional pin-1 table) and a consumer.
struct Chain {
  // Takes ownership of both sources, which callers pass as raw pointers from new. Each action is
  // prepared before it is linked. Input 0 carries the data and input 1 the optional code table;
  // without one, input 1 stays unconnected.
  Chain(GlobalParameters* gp, const QString& xml, TableSource* data, TableSource* pin1 = nullptr)
      : source(data), codes(pin1) {
    action = std::make_unique<A>(parseElement(xml), gp);
    sink = std::make_unique<fakes::FakeSink>(parseElement(QStringLiteral("<FakeSink/>")), gp);
    fakes::prepare(source.get());
    fakes::prepare(action.get());
    fakes::prepare(sink.get());
    fakes::link(source.get(), 0, action.get(), 0);
    if (codes) {
      fakes::prepare(codes.get());
      fakes::link(codes.get(), 0, action.get(), 1);
    }
    fakes::link(action.get(), 0, sink.get(), 0);
  }
  // Pulls until the sink gets no row. A normal end and a stopped run look the same from here, so
  // tests also check runningState or the flags to know which it was.
  Output pull() {
    Output o;
    while (const OneRow* row = sink->getNextRowFromInPin(0)) {
      if (o.rowsSeen++ == 0) {
        for (int c = 0; c < row->sz(); ++c) o.types += char(row->getMetaType(c).type);
        o.sort = row->sortInfos();
      }
      std::vector<std::string> cells;
      // The cells are turned into strings at once because the next pull may overwrite them. The
      // column's type letter decides how the bytes are read, so a wrong output type would show up
      // as wrong values too.
      for (int c = 0; c < row->sz(); ++c) cells.push_back(shown(row->getAllColForRead()[c], o.types[c]));
      o.rows.push_back(cells);
    }
    return o;
  }
  // Destruction runs in reverse order: the sink goes first, then the action, then the sources that
  // feed it.
  std::unique_ptr<TableSource> source;
  std::unique_ptr<TableSource> codes;
  std::unique_ptr<A> action;
  std::unique_ptr<fakes::FakeSink> sink;
};

// The two-argument form of arg() fills both places in one pass. Two chained calls would scan the
// inserted attributes again, and a pattern such as '%2g' in them would be taken for the place of
// the lists.
QString xmlOf(const char* attributes, const char* lists) {
  return QStringLiteral("<ChangeDataType %1>%2</ChangeDataType>").arg(QLatin1String(attributes), QLatin1String(lists));
}

// All actions of a test share gp, so a failure in one chain is visible to the other through the
// run state. The helpers return sources made with new; passing them to a Chain hands over
// ownership.
class ChangeDataTypePlan : public testing::Test {
 protected:
  void SetUp() override { gp.runningState.store(GlobalParameters::Running); }
  TableSource* table(QVector<QPair<QString, char>> cols, std::vector<std::vector<const char*>> rows,
                     QVector<SortInfos> sort = {}) {
    return new TableSource(&gp, std::move(cols), std::move(rows), std::move(sort));
  }
  TableSource* codes(std::vector<std::vector<const char*>> rows) {
    return table({{QStringLiteral("name"), 'U'}, {QStringLiteral("code"), 'U'}}, std::move(rows));
  }
  GlobalParameters gp;
};

// One column for each kind of treatment: t, k, f and e change type, z is only fixed and stays a
// key, and "same" isn't listed and passes through with its null text intact. Missing inputs stay
// missing through the conversions of k, f and e.
TEST_F(ChangeDataTypePlan, ConvertsEveryListAndKeepsTheOtherColumns) {
  Chain c(&gp,
          xmlOf("castToKey1='1' floatToString='%.1f' dateFormatOut='yyyy-MM-dd' elapsedTimeUnitOut='3' "
                "referenceTimeOut='20240101 00:00:00'",
                "<toKey><c>t</c></toKey><toDouble><c>k</c></toDouble><toStringFromFloat><c>f</c></toStringFromFloat>"
                "<toStringFromET><c>e</c></toStringFromET><toZeroDouble><c>z</c></toZeroDouble>"),
          table({{"t", 'U'}, {"k", 'K'}, {"f", 'F'}, {"e", 'K'}, {"z", 'K'}, {"same", 'U'}},
                {{"7", "3", "2.25", "31", "missing", "a"}, {"x", "missing", "missing", "missing", "4", nullptr}}));
  ASSERT_FALSE(c.action->init());
  testsupport::LogCapture log;
  const Output o = c.pull();
  EXPECT_EQ(o.types, "KFUUKU");
  ASSERT_EQ(o.rows.size(), 2u);
  // 2.25 lies exactly halfway between two one-decimal results and goes to the even digit, 2.2. The
  // 31 days after 2024-01-01 lead to 2024-02-01.
  EXPECT_EQ(o.rows[0], (std::vector<std::string>{"7", "3", "2.2", "2024-02-01", "0", "a"}));
  EXPECT_EQ(o.rows[1], (std::vector<std::string>{"<missing>", "<missing>", "<missing>", "<missing>", "4", "<missing>"}));
  EXPECT_TRUE(log.contains(QStringLiteral("Column 't' cannot be converted to key on row 2 (value=x).")));
  EXPECT_EQ(c.action->rowsConverted, 2u);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// An action set-up that must fail while its plan is built, with the exact lines logged, in order.
// An empty pin1 means that no source is linked to that pin.
struct PlanErrorCase {
  const char* name;
  const char* attributes;
  const char* lists;
  std::vector<std::vector<const char*>> pin1;  // empty: no pin 1
  std::vector<const char*> messages;
};

// These errors depend on the columns that arrive, so init() passes and the failure comes with the
// first row, before any output. A missing column takes two lines, one about the pin and one about
// the column. The unknown code "xy" is reported as 'XY', since codes are compared in upper case.
TEST_F(ChangeDataTypePlan, ErrorsStopTheRunBeforeTheFirstRow) {
  const PlanErrorCase cases[] = {
      {"twice_in_toKey", "", "<toKey><c>c</c><c>c</c></toKey>", {},
       {"The column named 'c' is in double in the list of columns to convert to Key"}},
      {"toKey_then_toDouble", "", "<toKey><c>c</c></toKey><toDouble><c>c</c></toDouble>", {},
       {"Column 'c' cannot be converted to both 'Float' and 'Key' at the same time"}},
      {"list_then_pin1", "", "<toElapsedTime><c>c</c></toElapsedTime>", {{"c", "string"}},
       {"Column 'c' cannot be converted to both 'String(from Key or Float)' and 'Elapsed Time' at the same time"}},
      {"missing_column", "", "<toDouble><c>nope</c></toDouble>", {},
       {"An error occurred while initializing the Action 'ChangeDataType'\nThe column 'nope' is missing on input pin 0.\n",
        "Column 'nope' not found."}},
      {"missing_in_null_list", "", "<toNULLDouble><c>nope</c></toNULLDouble>", {},
       {"An error occurred while initializing the Action 'ChangeDataType'\nThe column 'nope' is missing on input pin 0.\n",
        "Column 'nope' not found."}},
      {"unknown_code", "", "", {{"c", "xy"}}, {"Unknown conversion code ('XY') found on pin 1."}},
      {"pin1_missing_column", "", "", {{"nope", "KEY"}},
       {"An error occurred while initializing the Action 'ChangeDataType'\nThe column 'nope' is missing on input pin 0.\n",
        "Column 'nope' not found."}},
  };
  for (const PlanErrorCase& k : cases) {
    // The previous case left the shared state at Error; without this the next chain would start in
    // a stopped run.
    gp.runningState.store(GlobalParameters::Running);
    Chain c(&gp, xmlOf(k.attributes, k.lists), table({{"c", 'U'}}, {{"1"}}), k.pin1.empty() ? nullptr : codes(k.pin1));
    ASSERT_FALSE(c.action->init());
    testsupport::LogCapture log;
    const Output o = c.pull();
    EXPECT_EQ(o.rowsSeen, 0) << k.name;
    EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error) << k.name;
    EXPECT_TRUE(c.action->errorFlag) << k.name;
    const std::vector<testsupport::LogCapture::Line> lines = log.lines();
    // Equal sizes are required before the loop below uses one index for both vectors.
    ASSERT_EQ(lines.size(), k.messages.size()) << k.name << ": " << log.all().toStdString();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text.toStdString(), k.messages[i]) << k.name;
      EXPECT_EQ(lines[i].level, MainUI::Error) << k.name;
    }
  }
}

// A code table needs a name and a code column. Its width is checked when the plan is built, not in
// init(), and the refusal stops the run before any row is given out.
TEST_F(ChangeDataTypePlan, APinOneTableOfOneColumnIsRefused) {
  Chain c(&gp, xmlOf("", ""), table({{"c", 'U'}}, {{"1"}}), table({{"name", 'U'}}, {{"c"}}));
  ASSERT_FALSE(c.action->init());
  testsupport::LogCapture log;
  EXPECT_EQ(c.pull().rowsSeen, 0);
  EXPECT_TRUE(log.contains(QStringLiteral("Error: Table on Pin 1 must have 2 columns.")));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
}

TEST_F(ChangeDataTypePlan, TypesAfterThePlan) {
  const struct {
    const char* name;
    const char* attributes;
    const char* lists;
    std::vector<std::vector<const char*>> pin1;
    const char* types;  // of the columns (u text, k key, f float)
  } cases[] = {
      {"key_in_toKey_and_toDouble", "", "<toKey><c>k</c></toKey><toDouble><c>k</c></toDouble>", {}, "UFF"},
      {"key_listed_twice", "", "<toKey><c>k</c><c>k</c></toKey>", {}, "UKF"},
      {"pin1_lower_case_key", "", "", {{"u", "k"}}, "KKF"},
      {"pin1_float_letter", "", "", {{"k", "F"}}, "UFF"},
      {"pin1_et_is_a_key_even_with_etIsFloat", "etIsFloat='1' referenceTimeIn='20240101 00:00:00'", "",
       {{"f", "ET"}}, "UKK"},
      {"list_et_with_etIsFloat", "etIsFloat='1' referenceTimeIn='20240101 00:00:00'",
       "<toElapsedTime><c>k</c></toElapsedTime>", {}, "UFF"},
      {"pin1_string_of_a_text_does_nothing", "", "", {{"u", "S"}, {"f", "string"}}, "UKU"},
      {"pin1_zero_and_null_keep_types", "", "", {{"k", "0"}, {"f", "NULL"}}, "UKF"},
  };
  for (const auto& k : cases) {
    gp.runningState.store(GlobalParameters::Running);
    Chain c(&gp, xmlOf(k.attributes, k.lists), table({{"u", 'U'}, {"k", 'K'}, {"f", 'F'}}, {{"5", "20240102", "20240103"}}),
            k.pin1.empty() ? nullptr : codes(k.pin1));
    ASSERT_FALSE(c.action->init());
    testsupport::LogCapture log;
    const Output o = c.pull();
    EXPECT_EQ(o.rowsSeen, 1) << k.name << ": " << log.all().toStdString();
    EXPECT_EQ(o.types, k.types) << k.name;
    EXPECT_FALSE(c.action->errorFlag) << k.name;
  }
}

TEST_F(ChangeDataTypePlan, FixersRunAfterConvertersNullBeforeZero) {
  // Column t: text to float, then the null fix (inf to missing), then the zero fix (missing to 0).
  Chain c(&gp, xmlOf("", "<toDouble><c>t</c></toDouble><toNULLDouble><c>t</c><c>s</c></toNULLDouble>"
                         "<toZeroDouble><c>t</c><c>k</c><c>s</c></toZeroDouble>"),
          table({{"t", 'U'}, {"k", 'K'}, {"s", 'U'}}, {{"inf", "missing", ""}, {"1.5", "blank", nullptr}, {"nan", "3", "x"}}));
  ASSERT_FALSE(c.action->init());
  const Output o = c.pull();
  EXPECT_EQ(o.types, "FKU");
  ASSERT_EQ(o.rows.size(), 3u);
  // For column s, the null fix turns "" into a null text and the zero fix turns that into "0". In
  // the opposite order the zero fix would find nothing to do, and both inf and "" would end as
  // missing.
  EXPECT_EQ(o.rows[0], (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(o.rows[1], (std::vector<std::string>{"1.5", "0", "0"}));
  EXPECT_EQ(o.rows[2], (std::vector<std::string>{"0", "3", "x"}));
}

// The same zero list writes an empty text instead of "0" when this attribute is off. The
// comparison with "" is meaningful because a text left null would be shown as "<missing>".
TEST_F(ChangeDataTypePlan, EmptyTextForANullTextWhenNullStringToZeroIsCleared) {
  Chain c(&gp, xmlOf("nullStringToZero='0'", "<toZeroDouble><c>s</c></toZeroDouble>"), table({{"s", 'U'}}, {{nullptr}}));
  ASSERT_FALSE(c.action->init());
  const Output o = c.pull();
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.rows[0][0], "");
}

// Without a usable reference the plan falls back to 1970-01-01 and warns. 2024-01-04 is 19726 days
// after that, but 3 days after 2024-01-01. On the output side, 1 day after the fallback is
// 19700102. The input and output references have separate warnings, and the one for a direction
// without columns isn't raised.
TEST_F(ChangeDataTypePlan, ReferenceTimes) {
  const struct {
    const char* attributes;
    const char* lists;
    const char* warning;  // "" for none
    const char* value;
  } cases[] = {
      {"elapsedTimeUnitIn='3' dateFormatIn='yyyyMMdd'", "<toElapsedTime><c>d</c></toElapsedTime>",
       "Cannot parse Reference time(1). We will use '19700101 00:00:00' as reference time.", "19726"},
      {"elapsedTimeUnitIn='3' dateFormatIn='yyyyMMdd' referenceTimeIn='20240101 00:00:00'",
       "<toElapsedTime><c>d</c></toElapsedTime>", "", "3"},
      {"elapsedTimeUnitOut='3' dateFormatOut='yyyyMMdd' referenceTimeOut='bad'", "<toStringFromET><c>n</c></toStringFromET>",
       "Cannot parse Reference time(2). We will use '19700101 00:00:00' as reference time.", "19700102"},
  };
  for (const auto& k : cases) {
    gp.runningState.store(GlobalParameters::Running);
    Chain c(&gp, xmlOf(k.attributes, k.lists), table({{"d", 'U'}, {"n", 'K'}}, {{"20240104", "1"}}));
    ASSERT_FALSE(c.action->init());
    testsupport::LogCapture log;
    const Output o = c.pull();
    ASSERT_EQ(o.rows.size(), 1u) << k.attributes;
    // Character 3 of the list is the 'E' of "<toElapsedTime>" or the 'S' of "<toStringFromET>",
    // which selects the converted column: d or n.
    EXPECT_EQ(o.rows[0][k.lists[3] == 'E' ? 0 : 1], k.value) << k.attributes;
    EXPECT_EQ(c.action->warningFlag, k.warning[0] != 0) << k.attributes;
    if (k.warning[0] != 0) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].text.toStdString(), k.warning);
      EXPECT_EQ(log.lines()[0].level, MainUI::Warning);
    } else {
      EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
    }
  }
}

// The input is sorted by A, then B, then C. Touching B leaves just the order on A, and touching A
// leaves none. A fixer counts as touching even though the type stays the same. D isn't part of the
// order, so changing it keeps all three entries, as does updateSortFlag='0'.
TEST_F(ChangeDataTypePlan, SortOrderIsCutAtTheFirstTouchedColumn) {
  const QVector<SortInfos> abc = {SortInfos(0, SortInfos::TextAscending), SortInfos(1, SortInfos::TextAscending),
                                  SortInfos(2, SortInfos::TextAscending)};
  const struct {
    const char* attributes;
    const char* lists;
    int kept;
  } cases[] = {
      {"", "<toKey><c>B</c></toKey>", 1},
      {"", "<toKey><c>A</c></toKey>", 0},
      {"updateSortFlag='0'", "<toKey><c>B</c></toKey>", 3},
      {"", "<toZeroDouble><c>C</c></toZeroDouble>", 2},
      {"", "<toKey><c>D</c></toKey>", 3},
  };
  for (const auto& k : cases) {
    Chain c(&gp, xmlOf(k.attributes, k.lists), table({{"A", 'U'}, {"B", 'U'}, {"C", 'U'}, {"D", 'U'}}, {{"1", "2", "3", "4"}}, abc));
    ASSERT_FALSE(c.action->init());
    const Output o = c.pull();
    EXPECT_EQ(o.sort, abc.mid(0, k.kept)) << k.lists << " " << k.attributes;
  }
}

TEST_F(ChangeDataTypePlan, AMetadataRunMakesNoFailureFatal) {
  Chain c(&gp, xmlOf("", "<toKey><c>n</c></toKey>"), table({{"n", 'U'}}, {{"x"}}));
  // Set before init() and before the first row. The default castToKey1 would stop a full run on
  // "x"; here the same value becomes missing with its message logged, and the run goes on.
  c.action->d->mustComputeFull = false;
  ASSERT_FALSE(c.action->init());
  testsupport::LogCapture log;
  const Output o = c.pull();
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.rows[0][0], "<missing>");
  EXPECT_TRUE(log.contains(QStringLiteral("Column 'n' cannot be converted to key on row 1 (value=x).")));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// With no first row there is no plan: no converters are made and the output row has no metadata,
// though a list and a pin-1 table were both given.
TEST_F(ChangeDataTypePlan, AnInputWithoutRowsEndsAtOnce) {
  Chain c(&gp, xmlOf("", "<toKey><c>n</c></toKey>"), table({{"n", 'U'}}, {}), codes({{"n", "KEY"}}));
  ASSERT_FALSE(c.action->init());
  EXPECT_EQ(c.pull().rowsSeen, 0);
  EXPECT_TRUE(c.action->converters.isEmpty());
  EXPECT_EQ(c.action->getOutputRowForOutputPin(0)->vMetaData(), nullptr);
  // Not in a segment: nobody waits, nothing is released and pin 1 is not read.
  EXPECT_EQ(c.action->d->metaReady.available(), 0);
  EXPECT_EQ(c.codes->getCountRowsForOutputPin(0), 0u);
}

// ---- Master and copy, wired by hand ----

class ChangeDataTypeSegment : public ChangeDataTypePlan {
 protected:
  // The master's chain and its copy's; the copy runs on its own thread.
  void wire(Chain& master, Chain& copy) {
    // Makes the two chains a segment of one master and one copy. The fields are set before either
    // init(), and a test must call this before it starts a thread that pulls.
    master.action->d->copyCount = 1;
    master.action->d->partitionMode.store(0);
    copy.action->d->masterAction = master.action.get();
    ASSERT_FALSE(master.action->init());
    ASSERT_FALSE(copy.action->init());
  }
};

// The master's first row comes only once its copy has ended: the copy builds its plan from its
// own first row and the master's pin 1, which the master read before any row of its own.
TEST_F(ChangeDataTypeSegment, ACopyBuildsItsPlanBeforeTheMasterHasARow) {
  const char* lists = "<toKey><c>n</c></toKey>";
  // Only the master has a pin-1 source. The ZERO code in it is the one fixer expected on both
  // sides, so finding it in the copy proves that the copy used the table read by the master.
  Chain master(&gp, xmlOf("castToKey1='0'", lists), table({{"n", 'U'}}, {{"1"}}), codes({{"n", "ZERO"}}));
  Chain copy(&gp, xmlOf("castToKey1='0'", lists), table({{"n", 'U'}}, {{"2"}, {"x"}, {"missing"}}));
  wire(master, copy);
  testsupport::Gate copyEnded;
  bool masterWaitedForTheCopy = false;
  // Holds the master at its first step until the copy has ended. The wait has a limit, so if the
  // copy did depend on the master's row, the test would fail instead of hanging.
  master.source->beforeFirstRow = [&] { masterWaitedForTheCopy = copyEnded.waitOpen(30); };
  Output fromMaster;
  std::thread masterThread([&] { fromMaster = master.pull(); });
  const Output fromCopy = copy.pull();
  copyEnded.open();
  // fromMaster is written by the other thread and may be read only after this join.
  masterThread.join();
  EXPECT_TRUE(masterWaitedForTheCopy) << "the copy did not end while the master had no row";
  EXPECT_EQ(master.codes->getCountRowsForOutputPin(0), 1u);
  // The master released kMetaPermits permits when its table was ready, and the single copy has
  // taken one of them.
  EXPECT_EQ(master.action->d->metaReady.available(), A::kMetaPermits - 1);
  EXPECT_EQ(fromMaster.types, "K");
  EXPECT_EQ(fromCopy.types, "K");
  ASSERT_EQ(fromCopy.rows.size(), 3u);
  // "x" isn't a number and castToKey1='0' turns it into key 0, so the copy applies its own failure
  // mode as well as the conversion.
  EXPECT_EQ(fromCopy.rows[1][0], "0");
  EXPECT_EQ(copy.action->fixers.size(), 1);
  EXPECT_EQ(master.action->fixers.size(), 1);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// The master ends without rows and so without a plan, but it must still read pin 1 and let the
// copy go on. In the result, a is a float through the list and b a key through the master's code
// table.
TEST_F(ChangeDataTypeSegment, ACopyWhoseMasterHadNoRowsBuildsThePlanItself) {
  Chain master(&gp, xmlOf("", "<toDouble><c>a</c></toDouble>"), table({{"a", 'U'}, {"b", 'U'}}, {}),
               codes({{"b", "KEY"}}));
  Chain copy(&gp, xmlOf("", "<toDouble><c>a</c></toDouble>"), table({{"a", 'U'}, {"b", 'U'}}, {{"1.5", "7"}, {"2", "8"}}));
  wire(master, copy);
  Output fromCopy;
  std::thread worker([&] { fromCopy = copy.pull(); });
  EXPECT_EQ(master.pull().rowsSeen, 0);
  worker.join();
  EXPECT_EQ(master.codes->getCountRowsForOutputPin(0), 1u);
  EXPECT_EQ(fromCopy.types, "FK");
  ASSERT_EQ(fromCopy.rows.size(), 2u);
  EXPECT_EQ(fromCopy.rows[1], (std::vector<std::string>{"2", "8"}));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// The copies build one at a time: whichever builds first logs the failure and stops the run,
// and the other stops without a word.
TEST_F(ChangeDataTypeSegment, AFailedPlanIsLoggedOnceWhicheverCopyBuildsFirst) {
  Chain master(&gp, xmlOf("", "<toKey><c>nope</c></toKey>"), table({{"a", 'U'}}, {{"1"}}));
  Chain copy(&gp, xmlOf("", "<toKey><c>nope</c></toKey>"), table({{"a", 'U'}}, {{"1"}, {"2"}}));
  wire(master, copy);
  testsupport::LogCapture log;
  Output fromCopy;
  std::thread worker([&] { fromCopy = copy.pull(); });
  EXPECT_EQ(master.pull().rowsSeen, 0);
  worker.join();
  EXPECT_EQ(fromCopy.rowsSeen, 0);
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Error);
  // Counts one particular line, because a missing column also logs a second line about the pin.
  int said = 0;
  for (const auto& l : log.lines()) said += l.text == QStringLiteral("Column 'nope' not found.") ? 1 : 0;
  EXPECT_EQ(said, 1) << log.all().toStdString();
  // Exactly one of the two has its flag set, without saying which; the order in which the threads
  // get to build isn't fixed.
  EXPECT_NE(master.action->errorFlag, copy.action->errorFlag);
}

// Every copy has the warning flag of its plan; the text is logged by the first only.
TEST_F(ChangeDataTypeSegment, APlanWarningIsLoggedOnceAndFlaggedOnEveryCopy) {
  const QString xml = xmlOf("elapsedTimeUnitIn='3' dateFormatIn='yyyyMMdd'", "<toElapsedTime><c>d</c></toElapsedTime>");
  Chain master(&gp, xml, table({{"d", 'U'}}, {{"20240104"}}));
  Chain copy(&gp, xml, table({{"d", 'U'}}, {{"20240105"}, {"20240106"}}));
  wire(master, copy);
  testsupport::LogCapture log;
  Output fromCopy;
  std::thread worker([&] { fromCopy = copy.pull(); });
  const Output fromMaster = master.pull();
  worker.join();
  EXPECT_EQ(fromMaster.rows, (std::vector<std::vector<std::string>>{{"19726"}}));
  EXPECT_EQ(fromCopy.rows, (std::vector<std::vector<std::string>>{{"19727"}, {"19728"}}));
  EXPECT_TRUE(master.action->warningFlag);
  EXPECT_TRUE(copy.action->warningFlag);
  ASSERT_EQ(log.lines().size(), 1u) << log.all().toStdString();
  EXPECT_EQ(log.lines()[0].text,
            QStringLiteral("Cannot parse Reference time(1). We will use '19700101 00:00:00' as reference time."));
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Running);
}

// The master reads pin 1 before its first row, but a table it cannot use fails only a plan, as
// in a serial run: without rows in any copy the run goes on.
TEST_F(ChangeDataTypeSegment, ABadPin1TableFailsOnlyACopyThatHasRows) {
  for (const bool rows : {false, true}) {
    // The second pass ends in Error, so the state is set again for each pass rather than left to
    // SetUp.
    gp.runningState.store(GlobalParameters::Running);
    std::vector<std::vector<const char*>> data;
    if (rows) data = {{"1"}};
    Chain master(&gp, xmlOf("", ""), table({{"a", 'U'}}, {}), table({{"name", 'U'}}, {{"a"}}));
    Chain copy(&gp, xmlOf("", ""), table({{"a", 'U'}}, data));
    wire(master, copy);
    testsupport::LogCapture log;
    Output fromCopy;
    std::thread worker([&] { fromCopy = copy.pull(); });
    EXPECT_EQ(master.pull().rowsSeen, 0);
    worker.join();
    // Pin 1 is read once in both passes, even when no copy has a row to convert. What changes with
    // the rows is whether the unusable table is reported.
    EXPECT_EQ(master.codes->getCountRowsForOutputPin(0), 1u);
    EXPECT_EQ(fromCopy.rowsSeen, 0);
    EXPECT_EQ(gp.runningState.load(), rows ? GlobalParameters::Error : GlobalParameters::Running);
    EXPECT_EQ(log.contains(QStringLiteral("Error: Table on Pin 1 must have 2 columns.")), rows);
  }
}

// The master is never pulled, so it never lets the copy go on. The stop may arrive before the
// worker starts to wait or while it is waiting; in both cases the thread must end without a row,
// or join() would hang.
TEST_F(ChangeDataTypeSegment, ACopyStopsWaitingWhenTheRunStops) {
  Chain master(&gp, xmlOf("", ""), table({{"a", 'U'}}, {{"1"}}));
  Chain copy(&gp, xmlOf("", ""), table({{"a", 'U'}}, {{"1"}}));
  wire(master, copy);
  Output fromCopy;
  std::thread worker([&] { fromCopy = copy.pull(); });
  // The master never steps; a user stop ends the copy's wait.
  gp.runningState.store(GlobalParameters::UserAbort);
  worker.join();
  EXPECT_EQ(fromCopy.rowsSeen, 0);
}

// ---- XML ----

TEST(ChangeDataTypeXML, SavesWhatDiffersInItsOrder) {
  const struct {
    const char* xml;
    double version;
    const char* saved;  // after the common attributes
  } cases[] = {
      {"<ChangeDataType/>", 2.08, ">\n</ChangeDataType>\n"},
      {"<ChangeDataType etIsFloat='1' castToKey3='0' castToKey1='1' floatToString='&lt;%g' UTCString='0' "
       "dotETToNull='1' nullStringToZero='0' referenceTimeIn='20240101 00:00:00' elapsedTimeUnitOut='0' "
       "strictToKey='1' decimalSepOut='2' castToET2='1'><toStringFromET><c>b</c></toStringFromET><toKey><c>a</c>"
       "<c>a2</c></toKey></ChangeDataType>",
       2.62,
       " castToKey1='1' castToKey3='0' strictToKey='1' castToET2='1' etIsFloat='1' floatToString='&lt;%g' "
       "decimalSepOut='2' elapsedTimeUnitOut='0' referenceTimeIn='20240101 00:00:00' UTCString='0' dotETToNull='1' "
       "nullStringToZero='0'>\n<toKey><c>a</c><c>a2</c></toKey>\n<toStringFromET><c>b</c></toStringFromET>\n"
       "</ChangeDataType>\n"},
      {"<ChangeDataType etIsFloat='1' updateSortFlag='0'><toNULLDouble><c>x</c></toNULLDouble></ChangeDataType>", 3.83,
       " etIsFloat='1' updateSortFlag='0'>\n<toNULLDouble><c>x</c></toNULLDouble>\n</ChangeDataType>\n"},
  };
  GlobalParameters gp;
  for (const auto& c : cases) {
    A a(parseElement(QString::fromUtf8(c.xml)), &gp);
    QString out;
    a.save(out, QString());
    QString head;
    // The common attributes come from saveAI itself, called with the expected version, so the
    // cases list just what follows them and a wrong version still fails the comparison.
    a.saveAI(head, QString(), c.version);
    EXPECT_EQ(out.toStdString(), (head + QString::fromUtf8(c.saved)).toStdString()) << c.xml;
    // Read back, it saves the same.
    A again(parseElement(out), &gp);
    QString second;
    again.save(second, QString());
    QString headAgain;
    again.saveAI(headAgain, QString(), c.version);
    // Each text is cut at the length of its own head, so this compares the attributes and lists
    // alone.
    EXPECT_EQ(second.mid(headAgain.size()), out.mid(head.size())) << c.xml;
  }
}

// An empty attribute counts as absent: castToKey1 keeps its default 2 and floatToString its "%g".
// The second half goes through the registry, where the actions must be declared and the factory
// initialised before an element can be turned into an action.
TEST(ChangeDataTypeXML, DefaultsAndTheRegistry) {
  GlobalParameters gp;
  A a(parseElement(QStringLiteral("<ChangeDataType castToKey1='' UTCKey='true' floatToString=''/>")), &gp);
  EXPECT_EQ(a.castToKey1, 2);
  EXPECT_FALSE(a.UTCKey);  // read as a number: "true" is 0
  EXPECT_EQ(a.floatToString, QStringLiteral("%g"));
  EXPECT_EQ(a.nPinIn, 2);
  EXPECT_EQ(a.nPinOut, 1);
  bool ok = false;
  // The return value says no, whereas ok reports that the question itself was answered; the two
  // have to be checked separately.
  EXPECT_FALSE(a.canRunInParallel(QStringLiteral("any"), &ok));
  EXPECT_TRUE(ok);
  declareBuiltinActions();
  ActionFactory::instance().init();
  std::unique_ptr<ActionItem> made(ActionFactory::instance().create(parseElement(QStringLiteral("<ChangeDataType/>")), &gp));
  ASSERT_NE(made, nullptr);
  EXPECT_NE(dynamic_cast<A*>(made.get()), nullptr);
  // The hooks are static state shared by the whole test program; an empty set is left for the
  // tests that follow.
  RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
}

}  // namespace
