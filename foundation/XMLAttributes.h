#pragma once
// The QString side of the XML library: the texts of an element's name and attributes, the
// attribute readers with their defaults, escaping for a saved graph, and a QString seen as a text
// of the library. Every action's XML constructor (through its attribute table) and every graph or
// settings reader uses these instead of its own copies.

#include <QString>

#include <cstdint>

#include "foundation/XMLNode.h"

// The units of s as a text of the library; valid while s lives unchanged.
inline XMLCSTR xmlText(const QString& s) { return reinterpret_cast<XMLCSTR>(s.utf16()); }

// The attribute's text; a null QString only when the element has no such attribute (an empty
// value gives an empty, non-null one).
QString attributeText(const XMLNode& node, XMLCSTR name);

// The element's name; a null QString for a nameless node.
QString elementName(const XMLNode& node);

// ---- Attribute readers ----
// One function per way the system reads an attribute; every one takes the default for a missing
// attribute. The readers differ on empty texts, blanks and trailing letters: "5x" is 5 for the
// leading readers and the default for the whole-text readers; "256" is off for xmlFlag (its low
// byte) and on for a flag read as a whole or leading number; "true" is 0 for every number reader.

// The low byte of the leading integer (xmltob), non-zero = on; an empty text gives the default.
bool xmlFlag(const XMLNode& node, XMLCSTR name, bool defaultValue);
// The leading integer (blanks and a sign allowed, saturating at the int range; no digit gives 0),
// as xmltoi; an empty text gives the default.
int xmlInt(const XMLNode& node, XMLCSTR name, int defaultValue);
// The same in 64 bits (xmltol).
long long xmlLong(const XMLNode& node, XMLCSTR name, long long defaultValue);
// An unsigned 64-bit key: a whole decimal text up to 18446744073709551615 as it stands, anything
// else as xmlLong, taken modulo 2^64 (so "-1" is 18446744073709551615).
uint64_t xmlUnsignedLong(const XMLNode& node, XMLCSTR name, uint64_t defaultValue);
// The leading floating-point number (xmltof); an empty text or one without a number gives the
// default.
double xmlReal(const XMLNode& node, XMLCSTR name, double defaultValue);
// The first unit of the text (xmltoc); an empty text gives the default.
char16_t xmlChar(const XMLNode& node, XMLCSTR name, char16_t defaultValue);
// The whole text as an int, blanks around it allowed; the default when it is not a number that
// fits an int (an empty text included).
int xmlWholeInt(const XMLNode& node, XMLCSTR name, int defaultValue);
// A decimal integer where a blank text gives the default, as a missing one does; otherwise as
// xmlWholeInt.
int xmlDecimalInt(const XMLNode& node, XMLCSTR name, int defaultValue);
// The whole text as a double, blanks around it allowed; the default when it is not a number.
double xmlWholeReal(const XMLNode& node, XMLCSTR name, double defaultValue);
// The text; only a missing attribute gives the default (an empty value is the empty text).
QString xmlTextOr(const XMLNode& node, XMLCSTR name, const QString& defaultValue);
// The text; a missing or empty attribute gives the default.
QString xmlNonEmptyText(const XMLNode& node, XMLCSTR name, const QString& defaultValue);
// The first unit of the text; an empty text gives 0 (none), a missing one the default.
char16_t xmlCharOrNone(const XMLNode& node, XMLCSTR name, char16_t defaultValue);
// The separator the text names (separatorFromName of the text, or of defaultText when missing).
QString xmlSeparator(const XMLNode& node, XMLCSTR name, const QString& defaultText);

// The separator a text names (text, or defaultText when text is null): "COMMA" ",", "DOT-COMMA"
// and "SEMICOLON" ";", "PIPE" "|", "TAB" a tab, "SPACE" a space, "DASH" and "HASH" "#", in any
// case; any other text unchanged.
QString separatorFromName(const QString& text, const QString& defaultText);

// s escaped for an attribute value or element text of a saved graph (ToXMLStringTool).
QString xmlEscaped(const QString& s);

// ---- Attribute writer ----

// Appends lead, name, "='", the escaped value and "'" to out: one attribute of a saved element.
void writeXmlAttribute(QString& out, const char* name, const QString& value, const char* lead = " ");
