// docs/actions.md as committed, held to the attribute tables: every built-in type (and the
// Generic action) has its section, and every row of its table a line there with the row's
// default. (docs_up_to_date holds the whole page to what tarvelin_docs writes.)

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "actions/BuiltinActions.h"
#include "engine/core/ActionItem.h"

namespace {

const QString kPage = QStringLiteral(TARVELIN_SOURCE_DIR "/docs/actions.md");

QString pageText() {
  QFile f(kPage);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

// The lines of the section "### type" (up to the next heading of that level or above).
QStringList section(const QString& page, const QString& heading) {
  QStringList lines;
  bool in = false;
  for (const QString& line : page.split(QLatin1Char('\n'))) {
    if (line.startsWith(QStringLiteral("#"))) {
      if (in) break;
      in = line == heading;
      continue;
    }
    if (in) lines << line;
  }
  return lines;
}

// The cells of the table line of attribute name, or an empty list.
QStringList attributeLine(const QStringList& lines, const char* name) {
  const QString head = QStringLiteral("| `") + QLatin1String(name) + QStringLiteral("` |");
  for (const QString& line : lines) {
    if (!line.startsWith(head)) continue;
    QStringList cells = line.split(QStringLiteral(" | "));
    return cells;
  }
  return {};
}

// What the default cell must hold: the note of a default that hangs on the graph, else the value.
QString expectedDefault(const AttributeRow& r) {
  if (r.defaultNote != nullptr) return QString::fromUtf8(r.defaultNote);
  switch (r.kind) {
    case AttributeKind::Flag:
    case AttributeKind::Integer:
    case AttributeKind::Enumeration:
      return QStringLiteral("`%1`").arg(attributevalue::number(r.defaultValue));
    case AttributeKind::Double:
      return QStringLiteral("`%1`").arg(QString::number(attributevalue::real(r.defaultValue), 'g', 6));
    case AttributeKind::Character: {
      const long long unit = attributevalue::number(r.defaultValue);
      return unit == u' ' ? QStringLiteral("a space") : QStringLiteral("`%1`").arg(QChar(char16_t(unit)));
    }
    case AttributeKind::Text:
    case AttributeKind::Separator: {
      const QString t = attributevalue::text(r.defaultValue);
      return t.isEmpty() ? QStringLiteral("empty") : QStringLiteral("`%1`").arg(t);
    }
  }
  return QString();
}

void checkTable(const QString& page, const QString& heading, const AttributeTable& table) {
  const QStringList lines = section(page, heading);
  ASSERT_FALSE(lines.isEmpty()) << "no section " << heading.toStdString() << " in " << kPage.toStdString();
  for (const AttributeRow& r : table) {
    const QStringList cells = attributeLine(lines, r.name);
    ASSERT_GE(cells.size(), 4) << heading.toStdString() << ": no line for " << r.name;
    EXPECT_EQ(cells[2], expectedDefault(r)) << heading.toStdString() << ": the default of " << r.name;
  }
}

TEST(ActionDocs, ListEveryAttributeOfEveryTypeWithItsDefault) {
  const QString page = pageText();
  ASSERT_FALSE(page.isEmpty()) << "cannot read " << kPage.toStdString();
  checkTable(page, QStringLiteral("## Attributes of every action"), ActionItem::commonAttributes());
  const QVector<BuiltinAttributeTable> tables = builtinAttributeTables();
  // Every registered built-in type and the Generic action.
  EXPECT_EQ(tables.size(), ActionTypeNames::kBuiltinCount + 1);
  for (const BuiltinAttributeTable& b : tables)
    checkTable(page, QStringLiteral("### ") + QLatin1String(b.type), *b.table);
}

// Every section shows an example element of its own type that parses as XML.
TEST(ActionDocs, EveryTypeHasAnExampleOfItsOwn) {
  const QString page = pageText();
  for (const BuiltinAttributeTable& b : builtinAttributeTables()) {
    const QString heading = QStringLiteral("### ") + QLatin1String(b.type);
    const QString text = section(page, heading).join(QLatin1Char('\n'));
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Example:\\n\\n```xml\\n(.*?)\\n```"), QRegularExpression::DotMatchesEverythingOption)
            .match(text);
    ASSERT_TRUE(m.hasMatch()) << heading.toStdString();
    const QString xml = m.captured(1);
    XMLResults results;
    const XMLNode e = XMLNode::parseString(reinterpret_cast<const char16_t*>(xml.utf16()), nullptr, &results);
    ASSERT_FALSE(e.isEmpty()) << heading.toStdString() << ": " << xml.toStdString();
    EXPECT_EQ(QString::fromUtf16(e.getName()), QLatin1String(b.type)) << heading.toStdString();
  }
}

}  // namespace
