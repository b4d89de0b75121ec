#pragma once
// The attribute table of an action type: one row per attribute its XML element may hold, listed
// in the order the type's save writes them. A row gives the attribute's name, its kind, the
// reader that turns the element's text into a value, its default (a value, or a function of the
// graph), the member it sets (through a getter and a setter, so that members of the base class
// and of its private part are rows too), the save rule with the value it compares with, the
// written form of the value and a one-line meaning. ActionItem::readAttributes and
// saveAttributes walk a table; the docs program writes docs/actions.md from the tables of the
// built-in types.
//
// What a table does not do is marked on its rows: an attribute read by hand (its value depends
// on another attribute, on the element's text or on the action counter) or saved by hand (a file
// name rewritten by contractFile, a condition on a derived value) is handled by the action's
// constructor or save itself; the row is there for the docs and for the checks that every
// attribute a constructor asks for has a row.
//
// Tables are built once (function-local statics) and only read afterwards, from any thread.

#include <QString>
#include <QVector>

#include <functional>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

class ActionItem;
class XMLNode;

// A value as the table moves it: a number (flags 0 or 1, characters by their UTF-16 unit,
// modes by their number), a real number or a text.
using AttributeValue = std::variant<long long, double, QString>;

enum class AttributeKind {
  Flag,         // on or off
  Integer,      // a whole number
  Double,       // a floating-point number
  Text,         // any text
  Character,    // one UTF-16 unit
  Separator,    // a field separator: a character or a name (COMMA, TAB ...)
  Enumeration,  // a mode: one of the named numbers (other numbers are kept as read)
};

// How the element's text becomes the value: one reader of foundation/XMLAttributes.h each.
enum class AttributeReader {
  Flag,          // xmlFlag: the low byte of the leading integer ("256" is off, "1x" on, "true" off)
  LeadingInt,    // xmlInt: the leading integer ("5x" is 5)
  LeadingLong,   // xmlLong: the same in 64 bits
  LeadingReal,   // xmlReal: the leading floating-point number
  LeadingChar,   // xmlChar: the first character
  WholeInt,      // xmlWholeInt: the whole text as an integer ("5x" gives the default)
  DecimalInt,    // xmlDecimalInt: a decimal integer, a blank text giving the default
  WholeReal,     // xmlWholeReal: the whole text as a floating-point number
  Text,          // xmlTextOr: the text; only a missing attribute gives the default
  NonEmptyText,  // xmlNonEmptyText: the text; a missing or empty one gives the default
  CharOrNone,    // xmlCharOrNone: the first character; an empty text is none
  Separator,     // xmlSeparator: the separator the text names
  ByHand,        // the constructor reads it itself
  NotRead,       // no constructor reads it
};

enum class SaveRule {
  Always,       // written whatever its value
  UnlessEqual,  // written unless the value equals the row's compared value
  WhenAbove,    // written when the value is above the row's compared value
  Never,        // read, never written
  ByHand,       // the save writes it itself
};

enum class WrittenForm {
  Decimal,      // the number in decimal
  Digit,        // "1" for a non-zero value, "0" otherwise
  SixDigits,    // a double as a wide stream writes it: six significant digits
  TwoDecimals,  // a double with two decimals
  Character,    // the character (0: the empty text)
  Text,         // the text
};

// What a default may depend on: the graph (version and whether the action has
// GlobalParameters) and whether the attribute is present at all.
struct AttributeContext {
  bool hasGlobalParameters = false;
  // The graph's version, or the version the element was saved for ("v") when that is higher,
  // so that a saved element read back (a copy of an action) takes the defaults it was saved
  // with. 0 without GlobalParameters.
  double version = 0;
  bool present = false;
};

// One named value of an enumeration, given by its number or by the enum class the code uses.
struct AttributeName {
  template <class E>
  AttributeName(E v, const char* text) : value(static_cast<long long>(v)), name(text) {}
  long long value;
  const char* name;
};

struct AttributeRow {
  using Getter = std::function<AttributeValue(const ActionItem&)>;
  using Setter = std::function<void(ActionItem&, const AttributeValue&)>;
  using DefaultOf = AttributeValue (*)(const AttributeContext&);

  // ---- Rows by kind; the save rule starts as "unless equal to the default" ----
  static AttributeRow flag(const char* name, bool defaultValue, AttributeReader reader = AttributeReader::Flag);
  static AttributeRow integer(const char* name, long long defaultValue, AttributeReader reader);
  static AttributeRow enumeration(const char* name, long long defaultValue, AttributeReader reader,
                                  QVector<AttributeName> values);
  static AttributeRow real(const char* name, double defaultValue, AttributeReader reader);
  static AttributeRow text(const char* name, const QString& defaultValue, AttributeReader reader = AttributeReader::Text);
  static AttributeRow character(const char* name, char16_t defaultValue, AttributeReader reader);
  static AttributeRow separator(const char* name, const QString& defaultValue);

  // ---- The member the row sets ----
  // A data member of the action class (or of ActionItem).
  template <auto Member>
  AttributeRow&& field() &&;
  // A getter and a setter of action class A, the setter taking a T.
  template <class A, class T, class Get, class Set>
  AttributeRow&& access(Get get, Set set) &&;

  // ---- Refinements ----
  AttributeRow&& means(const char* text) &&;
  // The default as a function of the graph; note is its text in the docs.
  AttributeRow&& defaultFrom(DefaultOf function, const char* note) &&;
  AttributeRow&& always() &&;
  AttributeRow&& never() &&;
  AttributeRow&& comparedWith(AttributeValue value) &&;
  AttributeRow&& whenAbove(long long value) &&;
  AttributeRow&& writtenAs(WrittenForm form) &&;
  // Values read outside [minimum, maximum] are brought to the nearer bound.
  AttributeRow&& bounded(long long minimum, long long maximum) &&;
  AttributeRow&& readByHand() &&;
  AttributeRow&& notRead() &&;
  AttributeRow&& savedByHand() &&;
  // The text written before the name and after the closing quote (default " " and none).
  AttributeRow&& layout(const char* lead, const char* tail) &&;

  // ---- Use ----
  bool readByTable() const { return reader != AttributeReader::ByHand && reader != AttributeReader::NotRead; }
  bool savedByTable() const { return save == SaveRule::Always || save == SaveRule::UnlessEqual || save == SaveRule::WhenAbove; }
  // The default in context.
  AttributeValue defaultIn(const AttributeContext& context) const;
  // Reads the attribute from element into the action's member.
  void read(ActionItem& action, const XMLNode& element, AttributeContext context) const;
  // Appends the attribute when the save rule says so.
  void write(QString& out, const ActionItem& action) const;
  // Appends the attribute with the given value, whatever the save rule.
  void writeValue(QString& out, const AttributeValue& value) const;
  // The value as the written form writes it (unescaped).
  QString writtenText(const AttributeValue& value) const;
  // The name as a text of the XML library.
  const char16_t* xmlName() const { return reinterpret_cast<const char16_t*>(name16.utf16()); }

  const char* name = "";
  QString name16;
  AttributeKind kind = AttributeKind::Text;
  AttributeReader reader = AttributeReader::Text;
  AttributeValue defaultValue;
  DefaultOf defaultOf = nullptr;
  const char* defaultNote = nullptr;
  SaveRule save = SaveRule::UnlessEqual;
  AttributeValue compareValue;
  WrittenForm form = WrittenForm::Text;
  bool isBounded = false;
  long long minimum = 0;
  long long maximum = 0;
  QVector<AttributeName> names;
  const char* meaning = "";
  const char* lead = " ";
  const char* tail = "";
  Getter getter;
  Setter setter;
};

using AttributeTable = QVector<AttributeRow>;

// The row of table named name (exact spelling); null when there is none.
const AttributeRow* findAttributeRow(const AttributeTable& table, const char* name);
// Appends, with its row's layout, an attribute that table marks saved by hand (asserted).
void writeAttributeByHand(QString& out, const AttributeTable& table, const char* name, const AttributeValue& value);
// table followed by more.
AttributeTable joinAttributeTables(const AttributeTable& table, const AttributeTable& more);

// ---- Conversions between members and values ----

namespace attributevalue {

inline AttributeValue of(bool v) { return static_cast<long long>(v ? 1 : 0); }
inline AttributeValue of(double v) { return v; }
inline AttributeValue of(const QString& v) { return v; }
template <class T>
AttributeValue of(T v) {
  static_assert(std::is_integral<T>::value, "an attribute member is a number, a double or a text");
  return static_cast<long long>(v);
}

// d cut to a whole number within the range of T (not a number: 0).
template <class T>
T saturated(double d) {
  if (!(d == d)) return 0;
  if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

// The number of a value (a real is cut to a whole number, saturating; a text is 0).
long long number(const AttributeValue& v);
double real(const AttributeValue& v);
QString text(const AttributeValue& v);

inline void assign(bool& member, const AttributeValue& v) { member = number(v) != 0; }
inline void assign(double& member, const AttributeValue& v) { member = real(v); }
inline void assign(QString& member, const AttributeValue& v) { member = text(v); }
// A number is taken modulo the member's range, as a cast does; a real is cut and saturates.
template <class T>
void assign(T& member, const AttributeValue& v) {
  static_assert(std::is_integral<T>::value, "an attribute member is a number, a double or a text");
  if (const double* d = std::get_if<double>(&v))
    member = saturated<T>(*d);
  else
    member = static_cast<T>(number(v));
}

template <class T>
T as(const AttributeValue& v) {
  T t{};
  assign(t, v);
  return t;
}

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

}  // namespace attributevalue

template <auto Member>
AttributeRow&& AttributeRow::field() && {
  using Class = typename attributevalue::MemberOf<decltype(Member)>::Class;
  getter = [](const ActionItem& a) { return attributevalue::of(static_cast<const Class&>(a).*Member); };
  setter = [](ActionItem& a, const AttributeValue& v) { attributevalue::assign(static_cast<Class&>(a).*Member, v); };
  return std::move(*this);
}

template <class A, class T, class Get, class Set>
AttributeRow&& AttributeRow::access(Get get, Set set) && {
  getter = [get](const ActionItem& a) { return attributevalue::of(T(get(static_cast<const A&>(a)))); };
  setter = [set](ActionItem& a, const AttributeValue& v) { set(static_cast<A&>(a), attributevalue::as<T>(v)); };
  return std::move(*this);
}
