// The attribute tables' read and save loops on a small action of the test's own: the save
// rules, the written forms, bounds, defaults that hang on the graph, members of the base class
// and rows left to the action.

#include <gtest/gtest.h>

#include <QString>

#include <memory>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/GlobalParameters.h"
#include "foundation/XMLAttributes.h"

namespace {

// An action made for these tests, whose table gives its rows different save rules, written forms,
// readers and defaults, so that a wrong rule shows up in the saved text.
class TableAction : public ActionItem {
 public:
  // The table is read in this body because the member initialisers below run just before it;
  // values set any earlier, from the base constructor, would be overwritten by them.
  TableAction(XMLNode e, GlobalParameters* gp) : ActionItem(e, gp) { readAttributes(attributeTable()); }
  static const AttributeTable& attributeTable() {
    using R = AttributeRow;
    using Read = AttributeReader;
    static const AttributeTable table = {
        R::flag("on", true).field<&TableAction::on>(),
        R::integer("count", 3, Read::LeadingInt).field<&TableAction::count>().bounded(0, 10),
        R::integer("pin", -1, Read::WholeInt).field<&TableAction::pin>().whenAbove(-1),
        R::integer("mode", 0, Read::LeadingInt).field<&TableAction::mode>().writtenAs(WrittenForm::Digit),
        R::real("size", 1.0, Read::WholeReal).field<&TableAction::size>(),
        R::real("revision", 0.01, Read::LeadingReal).field<&TableAction::revision>().always().writtenAs(WrittenForm::TwoDecimals),
        R::character("quote", u'"', Read::CharOrNone).field<&TableAction::quote>(),
        R::text("name", QStringLiteral("n")).field<&TableAction::name>().always().layout("\n  ", "!"),
        R::text("hidden", QString()).field<&TableAction::hidden>().never(),
        R::integer("nPinIn", 1, Read::WholeInt).field<&ActionItem::nPinIn>(),
        R::integer("pinSeparator", 12, Read::WholeInt)
            .access<ActionItem, int>([](const ActionItem& a) { return a.d->pinSeparator; },
                                     [](ActionItem& a, int v) { a.d->pinSeparator = v; }),
        R::flag("old", true)
            .field<&TableAction::old>()
            .defaultFrom([](const AttributeContext& c) -> AttributeValue {
                           // Gives 0 only when the action has graph parameters and the version is
                           // below 2: a graph at 1.5 gives 0, an element stamped 2.5 gives 1, and
                           // an action without a graph gives 1 whatever the version.
                           return static_cast<long long>(c.hasGlobalParameters && c.version < 2 ? 0 : 1);
                         },
                         "1; 0 before 2")
            .always(),
        R::text("file", QStringLiteral("")).readByHand().savedByHand(),
    };
    return table;
  }
  const char* getTypeName() const override { return "t"; }
  void save(QString& out, const QString& extra) override {
    // saveAI opens the element with the type name and idx, so it has to come before the
    // attributes.
    saveAI(out, extra, 2.08);
    saveAttributes(out, attributeTable());
    // saveAttributes passes over this row because it is marked savedByHand. The value is handed
    // over unescaped, and its ampersand is escaped on the way out.
    writeAttributeByHand(out, attributeTable(), "file", QStringLiteral("a&b"));
    out += QStringLiteral("/>");
  }
  void resetStepFunction() override {}
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new TableAction(e, gp); }

  // on, count and pin start with values other than their table defaults of true, 3 and -1, so a
  // default that was not applied would show in the tests.
  bool on = false;
  int count = 0;
  int pin = 0;
  int mode = 0;
  double size = 0;
  double revision = 0;
  char16_t quote = 0;
  QString name;
  QString hidden;
  bool old = false;
};

// Builds the action from attribute text alone. The fixed idx='1' is what the expected texts start
// with; without gp the action sees no graph parameters.
std::unique_ptr<TableAction> make(const QString& attributes, GlobalParameters* gp = nullptr) {
  const QString xml = QStringLiteral("<t idx='1' ") + attributes + QStringLiteral("/>");
  return std::make_unique<TableAction>(XMLNode::parseString(xmlText(xml)), gp);
}

QString saved(TableAction& a) {
  QString out;
  a.save(out, QString());
  return out;
}

TEST(AttributeTable, DefaultsSaveOnlyWhatTheRulesWrite) {
  std::unique_ptr<TableAction> a = make(QString());
  EXPECT_TRUE(a->on);
  EXPECT_EQ(a->count, 3);
  EXPECT_EQ(a->quote, u'"');
  // Only the rows marked always (revision, name, old) and the hand-written file appear; the others
  // equal their defaults or, like hidden, are never written. The line break before name and the
  // mark after it come from its layout.
  EXPECT_EQ(saved(*a), QStringLiteral("<t idx='1' revision='0.01'\n  name='n'! old='1' file='a&amp;b'/>"));
}

TEST(AttributeTable, ReadsIntoMembersAndWritesEachForm) {
  std::unique_ptr<TableAction> a = make(QStringLiteral(
      "ON='0' count='50' pin='0' mode='7' size=' 2.5 ' revision='1.005' quote='' name='x&apos;' hidden='h' nPinIn='4' "
      "pinSeparator='20' file='ignored'"));
  EXPECT_FALSE(a->on);
  EXPECT_EQ(a->count, 10);  // bounded
  EXPECT_EQ(a->pin, 0);
  EXPECT_EQ(a->mode, 7);
  EXPECT_EQ(a->size, 2.5);
  EXPECT_EQ(a->quote, char16_t(0));
  EXPECT_EQ(a->hidden, QStringLiteral("h"));
  EXPECT_EQ(a->nPinIn, 4);
  EXPECT_EQ(a->d->pinSeparator, 20);
  // mode keeps 7 in memory, but its Digit form writes 1. revision becomes 1.00 and not 1.01
  // because the double nearest to 1.005 lies slightly below it. pin is written since 0 is above
  // -1, and hidden is left out although it was read.
  EXPECT_EQ(saved(*a), QStringLiteral("<t idx='1' on='0' count='10' pin='0' mode='1' size='2.5' revision='1.00' quote=''\n"
                                      "  name='x&apos;'! nPinIn='4' pinSeparator='20' old='1' file='a&amp;b'/>"));
}

TEST(AttributeTable, DefaultsThatHangOnTheGraph) {
  GlobalParameters old;
  old.version = 1.5;
  EXPECT_FALSE(make(QString(), &old)->old);
  // The element's own newer version stamp wins.
  EXPECT_TRUE(make(QStringLiteral("v='2.5'"), &old)->old);
  EXPECT_TRUE(make(QString())->old);
  const AttributeRow* row = findAttributeRow(TableAction::attributeTable(), "old");
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->defaultNote, "1; 0 before 2");
}

TEST(AttributeTable, RowsLeftToTheActionAreNotRead) {
  // "file" is read by hand: the table leaves it alone, and it stays a row for the docs.
  const AttributeRow* row = findAttributeRow(TableAction::attributeTable(), "file");
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->readByTable());
  EXPECT_FALSE(row->savedByTable());
  EXPECT_EQ(findAttributeRow(TableAction::attributeTable(), "missing"), nullptr);
}

// Bounds act on the first read, so the second pass must change nothing: count -4 becomes 0, is
// saved because 0 differs from the default 3, and reads back as 0.
TEST(AttributeTable, SavedTextReadsBackToTheSameBytes) {
  std::unique_ptr<TableAction> a = make(QStringLiteral("count='-4' size='1e300' mode='-3' quote='&lt;'"));
  const QString first = saved(*a);
  // createFromXML returns a new object that the caller owns, so it goes straight into a
  // unique_ptr.
  const std::unique_ptr<TableAction> b(
      static_cast<TableAction*>(a->createFromXML(XMLNode::parseString(xmlText(first)), nullptr, 99)));
  EXPECT_EQ(saved(*b), first);
  EXPECT_EQ(b->count, 0);
}

}  // namespace
