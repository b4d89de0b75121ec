#pragma once
// KeepBests of scripts: while a script streams through candidates (a double key with an integer
// value), the n candidates with the largest keys. The n nodes are allocated once, when the object
// is made; adding a candidate recycles the node of the worst kept key and allocates nothing.

#include <QMetaType>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>

#include <cstdint>
#include <memory>

#include "script/engine/ScriptClass.h"

struct KeepBestsNode {
  double key;  // negated: a kept key k is stored as -k; +infinity marks an empty slot
  int32_t value;
  KeepBestsNode* next;
};

struct YrmKeepBests : ScriptNative<YrmKeepBests> {
  static constexpr const char* metaTypeName = "YrmKeepBests";

  // Null when the table of n nodes cannot be allocated; n must be at least 1.
  static YrmKeepBests* create(int32_t n);

  // Keeps (key, value) when key is strictly larger than the smallest kept key.
  void add(double key, int32_t value);
  // The i-th largest kept key (0 the largest), -infinity for an empty slot; i in 0 to n - 1.
  double keyAt(int32_t i) const { return -nodeAt(i)->key; }
  int32_t valueAt(int32_t i) const { return nodeAt(i)->value; }
  // Empties every slot; links and values stay.
  void reset();

  std::unique_ptr<KeepBestsNode[]> nodes;
  KeepBestsNode* head = nullptr;  // the worst kept key
  int32_t n = 0;

 private:
  const KeepBestsNode* nodeAt(int32_t i) const;
};
Q_DECLARE_METATYPE(ScriptClassHandle<YrmKeepBests>)

namespace KeepBestsFunctions {
QScriptValue keepBests(QScriptContext* context, QScriptEngine* engine);
}

// Fills the KeepBests row of the script globals table.
void registerKeepBestsScriptGlobals();
