// mergeSortInput's definition: its XML, the refusals of init and the completion before any file
// is open. The merge of real Tub files runs through the console (tests/e2e/cases/mergesortinput).

#include <gtest/gtest.h>

#include <QString>

#include "sort/ActionMergeSortInput.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

namespace {

using fakes::parseElement;

// Builds merge-sort-input actions from XML and checks what they save, what init refuses and what
// completion they report, without opening an input file. Saving follows the action's own attribute
// order, whatever the order in the source XML. For init and close, true means failure and false
// success.
TEST(MergeSortInputDefinition, SavesTheChangedAttributesInTheirOrder) {
  ActionMergeSortInput a(
      parseElement(QStringLiteral("<mergeSortInput idx='2' outputFileName='1' allowEmpty='0' checkNumeric='0' "
                                  "doubleBuffering='1' skipCorruptedBlocks='1' allowMoreColumns='1' allowNullInput='1' "
                                  "checkSort='0'><field type='9'>n</field></mergeSortInput>")),
      nullptr);
  QString out;
  a.save(out, QString());
  EXPECT_EQ(out.toStdString(),
            "<mergeSortInput idx='2' checkSort='0' allowNullInput='1' allowMoreColumns='1' skipCorruptedBlocks='1' "
            "doubleBuffering='1' checkNumeric='0' allowEmpty='0' outputFileName='1'>\n"
            "  <field type='9'>n</field>\n</mergeSortInput>\n");
  // The field has no type here, yet it is saved with the type 'A' written out.
  ActionMergeSortInput plain(parseElement(QStringLiteral("<mergeSortInput idx='3'><field>k</field></mergeSortInput>")),
                             nullptr);
  out.clear();
  plain.save(out, QString());
  EXPECT_EQ(out.toStdString(), "<mergeSortInput idx='3' v='3.06'>\n  <field type='A'>k</field>\n</mergeSortInput>\n");
}

TEST(MergeSortInputDefinition, RefusesNoFieldAndADateWithoutFormat) {
  testsupport::LogCapture log;
  ActionMergeSortInput none(parseElement(QStringLiteral("<mergeSortInput/>")), nullptr);
  EXPECT_TRUE(none.init());
  EXPECT_TRUE(log.contains(QStringLiteral("Error MergeSortInput: no column on which to sort?")));
  // Neither field has a format. The assertion looks only for the message about the second one, so
  // it does not settle whether d1 is reported too.
  ActionMergeSortInput dates(
      parseElement(QStringLiteral("<mergeSortInput><field type='I'>d1</field><field type='D'>d2</field></mergeSortInput>")),
      nullptr);
  EXPECT_TRUE(dates.init());
  EXPECT_TRUE(log.contains(QStringLiteral("\nError: d2 must have a date format specified\n")));
}

TEST(MergeSortInputDefinition, CompletionIsZeroBeforeAnyFileAndOneWhenClosed) {
  ActionMergeSortInput a(parseElement(QStringLiteral("<mergeSortInput><field>k</field></mergeSortInput>")), nullptr);
  ASSERT_FALSE(a.init());
  EXPECT_EQ(a.computeCompletion(), 0.0f);
  // Closing succeeds although no file was opened, and it alone moves the completion from 0 to 1.
  // The second close below must succeed as well.
  EXPECT_FALSE(a.close());
  EXPECT_EQ(a.computeCompletion(), 1.0f);
  EXPECT_FALSE(a.close());
  EXPECT_EQ(a.shape, 1);
  EXPECT_EQ(a.displayKind, 0);
}

}  // namespace
