#pragma once
// A shared library loaded at run time. The object owns the handle: destroying it unloads the
// library, so entry points taken from it must not be used afterwards (release() keeps the
// library loaded for the rest of the process).

#include <QByteArray>
#include <QString>

class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // Loads name (a bare name is searched the way the system loader searches, a path is taken
  // as it is); any library loaded before is unloaded first. True on success; on failure
  // errorText() says why.
  bool load(const QString& name);
  // The entry point's address, or null when the library lacks it or nothing is loaded.
  void* symbol(const char* name) const;
  // Unloads the library; idempotent.
  void unload();
  // Keeps the library loaded for the rest of the process and forgets the handle.
  void release();

  bool isLoaded() const { return handle_ != nullptr; }
  const QString& errorText() const { return error_; }

 private:
  void* handle_ = nullptr;
  QString error_;
};
