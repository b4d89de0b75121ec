/*
 * Keeps the n best (key, value) pairs offered by a script in one sorted linked list, whose nodes
 * are allocated once and then recycled. Keys are stored negated with the worst at the head, so an
 * offer that is not good enough ends at the first comparison, while a better one walks towards the
 * tail to its place. The script functions check the object and the arguments before they call the
 * native list. Those checks must stay in front, because create and nodeAt merely assert their
 * ranges.
 */
#include "script/classes/KeepBests.h"

#include <cassert>
#include <limits>
#include <new>

#include "script/engine/ScriptEngineSetup.h"

YrmKeepBests* YrmKeepBests::create(int32_t n) {
  assert(n >= 1);
  std::unique_ptr<KeepBestsNode[]> nodes(new (std::nothrow) KeepBestsNode[size_t(n)]);
  if (!nodes) return nullptr;
  auto* list = new (std::nothrow) YrmKeepBests;
  // The table is still owned by nodes here, so this return frees it.
  if (!list) return nullptr;
  const double empty = std::numeric_limits<double>::infinity();
  for (int32_t i = 0; i < n; ++i) {
    nodes[i].key = empty;
    // Zeroed so that a slot never filled reads 0 rather than stale memory.
    nodes[i].value = 0;
    nodes[i].next = i > 0 ? &nodes[i - 1] : nullptr;
  }
  // Each node links to the one below it, so the last is the head. Moving the unique_ptr afterwards
  // leaves the array in place and these pointers valid.
  list->head = &nodes[n - 1];
  list->n = n;
  list->nodes = std::move(nodes);
  return list;
}

// Stored keys never increase from head to tail. With 1, 3 and 5 kept, the list holds -1, -3, -5;
// adding 4 gives s = -4, which stops after -3. The node of -1 is then relinked between -3 and -5,
// leaving 3, 4 and 5.
void YrmKeepBests::add(double key, int32_t value) {
  const double s = -key;
  KeepBestsNode* prev = nullptr;
  KeepBestsNode* node = head;
  // Strictly greater: a NaN or a key equal to the worst kept one passes no node.
  while (node && node->key > s) {
    prev = node;
    node = node->next;
  }
  if (!prev) return;
  // The new pair is still the worst, so the head is overwritten in place. The relinking below
  // would make the head point to itself.
  if (prev == head) {
    head->key = s;
    head->value = value;
    return;
  }
  KeepBestsNode* recycled = head;
  head = recycled->next;
  recycled->next = node;
  prev->next = recycled;
  recycled->key = s;
  recycled->value = value;
}

const KeepBestsNode* YrmKeepBests::nodeAt(int32_t i) const {
  assert(i >= 0 && i < n);
  const KeepBestsNode* node = head;
  // The largest key is at the tail: with n = 3, index 0 takes two steps and index 2 none. The list
  // has n nodes at all times, so node cannot become null.
  for (int32_t step = n - 1 - i; step > 0; --step) node = node->next;
  return node;
}

void YrmKeepBests::reset() {
  const double empty = std::numeric_limits<double>::infinity();
  // Equal keys are sorted in whatever order the nodes are linked, so the links need no repair.
  for (int32_t i = 0; i < n; ++i) nodes[i].key = empty;
}

namespace KeepBestsFunctions {

namespace {

const char kAddMessage[] = "You must give 2 parameters: key (double) and value (int).";
const char kKeyMessage[] = "You must give 1 parameter: the index of the Key.";
const char kValueMessage[] = "You must give 1 parameter: the index of the Value.";

QScriptValue add(QScriptContext* context, QScriptEngine* engine) {
  YrmKeepBests* list = ScriptObjectCast<YrmKeepBests>(context);
  if (!list || context->argumentCount() < 2) {
    context->throwError(QString::fromLatin1(kAddMessage));
    return engine->undefinedValue();
  }
  const double key = context->argument(0).toNumber();
  // ToInt32 drops a fraction, so 2.9 is stored as 2.
  const int32_t value = context->argument(1).toInt32();
  list->add(key, value);
  return engine->undefinedValue();
}

// The list behind `this` and the index argument checked; null (with undefined in result, or a
// thrown message) when there is nothing to read.
const YrmKeepBests* indexed(QScriptContext* context, const char* message, int32_t* index) {
  const YrmKeepBests* list = ScriptObjectCast<YrmKeepBests>(context);
  if (!list || context->argumentCount() < 1) {
    context->throwError(QString::fromLatin1(message));
    return nullptr;
  }
  *index = context->argument(0).toInt32();
  // An index out of range is no script error: the callers return undefined without a thrown
  // message.
  if (*index < 0 || *index >= list->n) return nullptr;
  return list;
}

QScriptValue getKey(QScriptContext* context, QScriptEngine* engine) {
  int32_t i = 0;
  const YrmKeepBests* list = indexed(context, kKeyMessage, &i);
  if (!list) return engine->undefinedValue();
  return QScriptValue(engine, list->keyAt(i));
}

QScriptValue getValue(QScriptContext* context, QScriptEngine* engine) {
  int32_t i = 0;
  const YrmKeepBests* list = indexed(context, kValueMessage, &i);
  if (!list) return engine->undefinedValue();
  return QScriptValue(engine, list->valueAt(i));
}

QScriptValue reset(QScriptContext* context, QScriptEngine* engine) {
  if (YrmKeepBests* list = ScriptObjectCast<YrmKeepBests>(context)) list->reset();
  return engine->undefinedValue();
}

void members(QScriptEngine* engine, QScriptValue& object, YrmKeepBests* list) {
  setScriptMethod(engine, object, "add", add, 0);
  setScriptMethod(engine, object, "getKey", getKey, 0);
  setScriptMethod(engine, object, "getValue", getValue, 0);
  setScriptMethod(engine, object, "reset", reset, 0);
  object.setProperty(QStringLiteral("n"), QScriptValue(engine, list->n), QScriptValue::KeepExistingFlags);
}

}  // namespace

QScriptValue keepBests(QScriptContext* context, QScriptEngine* engine) {
  // A missing argument counts as 0 and is refused below, which keeps the precondition of create.
  const int32_t n = context->argumentCount() >= 1 ? context->argument(0).toInt32() : 0;
  // A negative count would make a huge table: refused like 0.
  if (n < 1) {
    context->throwError(QStringLiteral("parameter is zero?"));
    return engine->undefinedValue();
  }
  YrmKeepBests* list = YrmKeepBests::create(n);
  if (!list) {
    context->throwError(QStringLiteral("KeepBests: not enough memory for %1 entries").arg(n));
    return engine->undefinedValue();
  }
  return newScriptObject<YrmKeepBests>(context, engine, list, members);
}

}  // namespace KeepBestsFunctions

void registerKeepBestsScriptGlobals() { fillScriptGlobal("KeepBests", KeepBestsFunctions::keepBests); }
