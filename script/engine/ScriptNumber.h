#pragma once
// The one way a double that comes from outside a script (a text, a cell, a file, a parameter)
// becomes a script number.
//
// The script engine keeps a double in one 64-bit word, offset by 2^48 so that object pointers
// and 32-bit integers share the word: a NaN whose top 16 bits are 0xFFFF (the missing float
// among them) would read back as an object pointer, one whose top 16 bits are 0xFFFE as the
// integer of its low 32 bits. Numbers the engine computes itself never have those patterns;
// such a double handed over as it stands gives a script a wrong value or a crash.

#include <QScriptEngine>
#include <QScriptValue>

#include <cmath>
#include <cstring>

#include "engine/model/ValueEncoding.h"

// The missing float (every bit set) gives null, as a missing float cell reads; every other NaN
// the parser's NaN (0xFFF8000000000000), which the engine keeps as a number; any other double
// that number.
inline QScriptValue scriptNumber(QScriptEngine* engine, double d) {
  if (!std::isnan(d)) return QScriptValue(engine, d);
  if (isMissingFloat(d)) return engine->nullValue();
  double nan;
  std::memcpy(&nan, &kNanFloatBits, sizeof nan);
  return QScriptValue(engine, nan);
}
