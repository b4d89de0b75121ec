/*
 * Carries attribute values between XML elements and the members of actions, one table row at a
 * time. A factory for the row's kind fills in the defaults, and chained calls on the temporary row
 * then refine it. Reading goes from the element through readValue, the optional bounds and the
 * setter; writing goes from the getter through the save rule and writtenText into the output. In
 * between, a value is a variant, and asking it for the wrong alternative gives 0 or an empty text,
 * not an exception.
 */
#include "engine/core/ActionAttributes.h"

#include <QtGlobal>

#include <algorithm>
#include <cassert>

#include "foundation/XMLAttributes.h"
#include "foundation/XMLNode.h"

namespace attributevalue {

long long number(const AttributeValue& v) {
  if (const long long* n = std::get_if<long long>(&v)) return *n;
  // A plain cast is undefined for a double outside the range, so 2.9 gives 2, 1e30 the largest
  // long long and not-a-number 0.
  if (const double* d = std::get_if<double>(&v)) return saturated<long long>(*d);
  return 0;
}

double real(const AttributeValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const long long* n = std::get_if<long long>(&v)) return static_cast<double>(*n);
  return 0;
}

// Numbers are not formatted here: they give a null text. Turning them into digits is the work of
// writtenText.
QString text(const AttributeValue& v) {
  if (const QString* s = std::get_if<QString>(&v)) return *s;
  return QString();
}

}  // namespace attributevalue

namespace {

using attributevalue::number;
using attributevalue::real;
using attributevalue::text;

// The compared value starts as a copy of the default, so a member still at its default is left out
// of a save. The row keeps the name pointer itself, which must outlive it, plus a UTF-16 copy that
// xmlName points into.
AttributeRow makeRow(const char* name, AttributeKind kind, AttributeReader reader, AttributeValue defaultValue,
                     WrittenForm form) {
  AttributeRow r;
  r.name = name;
  r.name16 = QString::fromLatin1(name);
  r.kind = kind;
  r.reader = reader;
  r.defaultValue = defaultValue;
  r.compareValue = defaultValue;
  r.form = form;
  return r;
}

// The reader's value, with the default in the reader's own type.
AttributeValue readValue(AttributeReader reader, const XMLNode& e, XMLCSTR name, const AttributeValue& def) {
  switch (reader) {
    case AttributeReader::Flag:
      return static_cast<long long>(xmlFlag(e, name, number(def) != 0) ? 1 : 0);
    case AttributeReader::LeadingInt:
      // The default is narrowed to int here, so a row with an int reader needs a default within
      // int range.
      return static_cast<long long>(xmlInt(e, name, int(number(def))));
    case AttributeReader::LeadingLong:
      return xmlLong(e, name, number(def));
    case AttributeReader::LeadingReal:
      return xmlReal(e, name, real(def));
    case AttributeReader::LeadingChar:
      return static_cast<long long>(xmlChar(e, name, char16_t(number(def))));
    case AttributeReader::WholeInt:
      return static_cast<long long>(xmlWholeInt(e, name, int(number(def))));
    case AttributeReader::DecimalInt:
      return static_cast<long long>(xmlDecimalInt(e, name, int(number(def))));
    case AttributeReader::WholeReal:
      return xmlWholeReal(e, name, real(def));
    case AttributeReader::Text:
      return xmlTextOr(e, name, text(def));
    case AttributeReader::NonEmptyText:
      return xmlNonEmptyText(e, name, text(def));
    case AttributeReader::CharOrNone:
      return static_cast<long long>(xmlCharOrNone(e, name, char16_t(number(def))));
    case AttributeReader::Separator:
      return xmlSeparator(e, name, text(def));
    // AttributeRow::read returns before it gets here for these two; the default is returned only
    // to cover every reader.
    case AttributeReader::ByHand:
    case AttributeReader::NotRead:
      break;
  }
  return def;
}

}  // namespace

AttributeRow AttributeRow::flag(const char* name, bool defaultValue, AttributeReader reader) {
  return makeRow(name, AttributeKind::Flag, reader, static_cast<long long>(defaultValue ? 1 : 0), WrittenForm::Digit);
}

AttributeRow AttributeRow::integer(const char* name, long long defaultValue, AttributeReader reader) {
  return makeRow(name, AttributeKind::Integer, reader, defaultValue, WrittenForm::Decimal);
}

AttributeRow AttributeRow::enumeration(const char* name, long long defaultValue, AttributeReader reader,
                                       QVector<AttributeName> values) {
  AttributeRow r = makeRow(name, AttributeKind::Enumeration, reader, defaultValue, WrittenForm::Decimal);
  r.names = std::move(values);
  return r;
}

AttributeRow AttributeRow::real(const char* name, double defaultValue, AttributeReader reader) {
  return makeRow(name, AttributeKind::Double, reader, defaultValue, WrittenForm::SixDigits);
}

AttributeRow AttributeRow::text(const char* name, const QString& defaultValue, AttributeReader reader) {
  return makeRow(name, AttributeKind::Text, reader, defaultValue, WrittenForm::Text);
}

AttributeRow AttributeRow::character(const char* name, char16_t defaultValue, AttributeReader reader) {
  return makeRow(name, AttributeKind::Character, reader, static_cast<long long>(defaultValue), WrittenForm::Character);
}

AttributeRow AttributeRow::separator(const char* name, const QString& defaultValue) {
  return makeRow(name, AttributeKind::Separator, AttributeReader::Separator, defaultValue, WrittenForm::Text);
}

// Like the other refinements, this changes the temporary row in place and returns a reference to
// it. The chain must end in a copy or move within the same expression, as the temporary dies with
// it.
AttributeRow&& AttributeRow::means(const char* text) && {
  meaning = text;
  return std::move(*this);
}

// Only reading uses the function. The compared value stays the factory's default unless
// comparedWith or whenAbove changes it.
AttributeRow&& AttributeRow::defaultFrom(DefaultOf function, const char* note) && {
  defaultOf = function;
  defaultNote = note;
  return std::move(*this);
}

AttributeRow&& AttributeRow::always() && {
  save = SaveRule::Always;
  return std::move(*this);
}

AttributeRow&& AttributeRow::never() && {
  save = SaveRule::Never;
  return std::move(*this);
}

// Separates the saved condition from the default: an integer row with default 0 compared with 5
// reads 0 when the attribute is missing and is written for every value but 5.
AttributeRow&& AttributeRow::comparedWith(AttributeValue value) && {
  compareValue = std::move(value);
  return std::move(*this);
}

// Shares its field with comparedWith, so the later call wins. With a value of 0, a member of 0 or
// -1 is left out and 1 is written.
AttributeRow&& AttributeRow::whenAbove(long long value) && {
  save = SaveRule::WhenAbove;
  compareValue = value;
  return std::move(*this);
}

AttributeRow&& AttributeRow::writtenAs(WrittenForm f) && {
  form = f;
  return std::move(*this);
}

// low must not exceed high, as std::clamp requires. The bounds act on reading only; a save writes
// the member as it is.
AttributeRow&& AttributeRow::bounded(long long low, long long high) && {
  isBounded = true;
  minimum = low;
  maximum = high;
  return std::move(*this);
}

AttributeRow&& AttributeRow::readByHand() && {
  reader = AttributeReader::ByHand;
  return std::move(*this);
}

AttributeRow&& AttributeRow::notRead() && {
  reader = AttributeReader::NotRead;
  return std::move(*this);
}

AttributeRow&& AttributeRow::savedByHand() && {
  save = SaveRule::ByHand;
  return std::move(*this);
}

AttributeRow&& AttributeRow::layout(const char* before, const char* after) && {
  lead = before;
  tail = after;
  return std::move(*this);
}

AttributeValue AttributeRow::defaultIn(const AttributeContext& context) const {
  return defaultOf != nullptr ? defaultOf(context) : defaultValue;
}

void AttributeRow::read(ActionItem& action, const XMLNode& element, AttributeContext context) const {
  if (!readByTable() || !setter) return;
  // Set before defaultIn runs, because a default function may look at it. The context is a
  // by-value copy, so the caller's stays unchanged.
  context.present = element.getAttribute(xmlName()) != nullptr;
  AttributeValue v = readValue(reader, element, xmlName(), defaultIn(context));
  // The default is clamped too: a missing attribute with default 0 and bounds 1 to 10 sets 1.
  // Going through number also cuts a real, so 2.7 becomes 2.
  if (isBounded) v = std::clamp(number(v), minimum, maximum);
  setter(action, v);
}

QString AttributeRow::writtenText(const AttributeValue& v) const {
  switch (form) {
    case WrittenForm::Decimal:
      return QString::number(attributevalue::number(v));
    case WrittenForm::Digit:
      return attributevalue::number(v) != 0 ? QStringLiteral("1") : QStringLiteral("0");
    case WrittenForm::SixDigits:
      return QStringLiteral("%1").arg(attributevalue::real(v));
    case WrittenForm::TwoDecimals:
      return QString::number(attributevalue::real(v), 'f', 2);
    case WrittenForm::Character: {
      const long long unit = attributevalue::number(v);
      // A zero unit would otherwise put a NUL character into the XML.
      return unit == 0 ? QString() : QString(QChar(char16_t(unit)));
    }
    case WrittenForm::Text:
      return attributevalue::text(v);
  }
  return QString();
}

void AttributeRow::writeValue(QString& out, const AttributeValue& value) const {
  writeXmlAttribute(out, name, writtenText(value), lead);
  out += QLatin1String(tail);
}

void AttributeRow::write(QString& out, const ActionItem& action) const {
  if (!savedByTable() || !getter) return;
  const AttributeValue v = getter(action);
  // Variants are equal only when they hold the same alternative, so the compared value needs the
  // getter's type: a double 0.0 differs from an integer 0 and would be written.
  if (save == SaveRule::UnlessEqual && v == compareValue) return;
  // Both sides are compared as whole numbers, so 0.5 does not count as above 0.
  if (save == SaveRule::WhenAbove && !(number(v) > number(compareValue))) return;
  writeValue(out, v);
}

// The pointer leads into the table's own storage and holds only while the table lives unchanged.
// Of two rows with the same name the first is found.
const AttributeRow* findAttributeRow(const AttributeTable& table, const char* name) {
  for (const AttributeRow& r : table)
    if (qstrcmp(r.name, name) == 0) return &r;
  return nullptr;
}

void writeAttributeByHand(QString& out, const AttributeTable& table, const char* name, const AttributeValue& value) {
  const AttributeRow* row = findAttributeRow(table, name);
  // A save writes by hand only what its table marks so.
  assert(row != nullptr && row->save == SaveRule::ByHand);
  // The assertion vanishes in builds with NDEBUG, so the null test still has to guard the
  // dereference.
  if (row != nullptr) row->writeValue(out, value);
}

AttributeTable joinAttributeTables(const AttributeTable& table, const AttributeTable& more) {
  // Appending detaches this copy from the shared data, so the caller's table keeps its rows.
  AttributeTable all = table;
  all += more;
  return all;
}
