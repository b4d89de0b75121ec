/*
 * Wraps one dlopen handle: load fills it or records the reason, symbol looks names up in it, and
 * unload or release empties it.
 */
#include "platform/LoadedLibrary.h"

#include <dlfcn.h>

LoadedLibrary::~LoadedLibrary() { unload(); }

bool LoadedLibrary::load(const QString& name) {
  unload();
  error_.clear();
  const QByteArray path = name.toLocal8Bit();
  if (path.isEmpty()) {
    error_ = QStringLiteral("no library name");
    return false;
  }
  // RTLD_LOCAL keeps the library's symbols out of the global namespace of later loads.
  handle_ = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    // dlerror clears its message when read, so the result of a single call is kept in e.
    const char* e = dlerror();
    error_ = e ? QString::fromLocal8Bit(e) : QStringLiteral("cannot load ") + name;
    return false;
  }
  return true;
}

void* LoadedLibrary::symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

void LoadedLibrary::unload() {
  if (handle_) dlclose(handle_);
  // With a null handle later calls, the destructor's included, do nothing.
  handle_ = nullptr;
}

void LoadedLibrary::release() { handle_ = nullptr; }
