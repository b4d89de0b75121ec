#pragma once
// The built-in actions of this layer, declared to the action registry. The console calls it
// once before the registry's init; calling it again changes nothing.
void declareBuiltinActions();

#include <QVector>

#include "engine/core/ActionAttributes.h"

// The attribute table of one built-in type (the Generic action included).
struct BuiltinAttributeTable {
  const char* type;
  const AttributeTable* table;
};
// Every built-in type's table, in registry order, then the Generic action's.
QVector<BuiltinAttributeTable> builtinAttributeTables();
