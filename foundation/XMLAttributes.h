#pragma once
// The QString side of the XML library: the texts of an element's name and attributes, an int
// attribute with a default, and a QString seen as a text of the library. Every action's XML
// constructor and every graph or settings reader uses these instead of its own copies.

#include <QString>

#include "foundation/XMLNode.h"

// The units of s as a text of the library; valid while s lives unchanged.
inline XMLCSTR xmlText(const QString& s) { return reinterpret_cast<XMLCSTR>(s.utf16()); }

// The attribute's text; a null QString only when the element has no such attribute (an empty
// value gives an empty, non-null one).
QString attributeText(const XMLNode& node, XMLCSTR name);

// The element's name; a null QString for a nameless node.
QString elementName(const XMLNode& node);

// The attribute as a whole number (blanks around it allowed); defaultValue when it is absent or
// is not a number that fits an int.
int intAttribute(const XMLNode& node, XMLCSTR name, int defaultValue);
