#pragma once
// The pattern every script class follows: a native object whose first field is an atomic
// reference count, held by ScriptClassHandles; a handle lives in the QVariant of the script
// object (a meta type registered on the class's first construction); constructor globals that
// work with and without `new`; methods set on each object; ScriptObjectCast, which finds the
// native object behind `this` of a method call; and the check for room before an object is made.
//
// A class T derives from ScriptNative<T> (so the count comes first), names its meta type in
// `static constexpr const char* metaTypeName`, and declares Q_DECLARE_METATYPE(ScriptClassHandle<T>)
// after its definition. A class whose objects belong to a pool replaces destroyNative.
//
// Threads: counts change atomically, so handles may be copied and released on any thread;
// a script object itself is used by the one thread of its engine.

#include <QMetaType>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QVariant>

#include <atomic>
#include <cstdint>

template <class T>
struct ScriptNative {
  std::atomic<int32_t> refCount{0};
  // The class's own clean-up once the last handle is gone.
  static void destroyNative(T* object) { delete object; }
};

template <class T>
class ScriptClassHandle {
 public:
  ScriptClassHandle() = default;
  explicit ScriptClassHandle(T* object) : p_(object) { retain(); }
  ScriptClassHandle(const ScriptClassHandle& other) : p_(other.p_) { retain(); }
  ScriptClassHandle& operator=(const ScriptClassHandle& other) {
    if (p_ != other.p_) {
      release();
      p_ = other.p_;
      retain();
    }
    return *this;
  }
  ~ScriptClassHandle() { release(); }

  T* get() const { return p_; }

 private:
  void retain() {
    if (p_) p_->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (p_ && p_->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) T::destroyNative(p_);
    p_ = nullptr;
  }

  T* p_ = nullptr;
};

// The meta type id of class T: 0 until its first construction registers it.
template <class T>
struct ScriptClassMeta {
  static inline std::atomic<int> typeId{0};

  static int ensureRegistered() {
    int id = typeId.load(std::memory_order_acquire);
    if (id == 0) {
      // Registering a name twice (another thread got here first) gives its existing id.
      id = qRegisterMetaType<ScriptClassHandle<T>>(T::metaTypeName);
      typeId.store(id, std::memory_order_release);
    }
    return id;
  }
};

// The script runtime crashes when its object heap cannot grow, and after a collection it grows
// the heap in one step by up to what the heap already holds. Before a function of ours makes an
// object (or reads the arguments it would make one from), this looks at the address space left
// under the limits of the process: when it is less than a reserve of 256 MiB plus what the
// process gained since its first script engine, it throws "not enough memory for a new object"
// into the script of engine's current context and answers true; the caller then makes nothing
// and returns undefined.
bool refuseObjectWhenLow(QScriptEngine* engine);

// Sets a method on object: a new native function of that declared length, flags 2048.
inline void setScriptMethod(QScriptEngine* engine, QScriptValue& object, const char* name,
                            QScriptEngine::FunctionSignature body, int length) {
  object.setProperty(QString::fromLatin1(name), engine->newFunction(body, length),
                     QScriptValue::KeepExistingFlags);
}

// Steps 2 to 6 of a constructor global, after its own argument checks: takes over native (a new
// object with count 0), wraps it in `this` when called with `new` or in a fresh variant object
// otherwise, lets setMembers set its methods and value properties, and returns the object. The
// variant's handle is then the only owner.
template <class T>
QScriptValue newScriptObject(QScriptContext* context, QScriptEngine* engine, T* native,
                             void (*setMembers)(QScriptEngine*, QScriptValue&, T*)) {
  ScriptClassHandle<T> handle(native);
  // The handle frees the native object when none is made.
  if (refuseObjectWhenLow(engine)) return engine->undefinedValue();
  ScriptClassMeta<T>::ensureRegistered();
  const QVariant value = QVariant::fromValue(handle);
  QScriptValue object = context->isCalledAsConstructor() ? engine->newVariant(context->thisObject(), value)
                                                         : engine->newVariant(value);
  if (setMembers) setMembers(engine, object, native);
  return object;
}

// The native object behind value when it is an object of class T; null for any other value
// (another class, a plain object, a number). The pointer stays valid while value lives.
template <class T>
T* ScriptObjectCast(const QScriptValue& value) {
  const int id = ScriptClassMeta<T>::typeId.load(std::memory_order_acquire);
  if (id == 0 || !value.isVariant()) return nullptr;
  const QVariant variant = value.toVariant();
  if (variant.userType() != id) return nullptr;
  const ScriptClassHandle<T> copy = variant.value<ScriptClassHandle<T>>();
  return copy.get();
}

// The native object behind `this` of a method call.
template <class T>
T* ScriptObjectCast(QScriptContext* context) {
  return ScriptObjectCast<T>(context->thisObject());
}
