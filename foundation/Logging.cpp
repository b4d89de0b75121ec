#include "foundation/Logging.h"

#include <QMetaType>

Logging* Logging::instance() {
  // Never destroyed: threads still logging while the process ends must find it alive.
  static Logging* one = [] {
    qRegisterMetaType<MainUI::LogLevel>("MainUI::LogLevel");
    return new Logging();
  }();
  return one;
}

void Logging::post(MainUI::LogLevel l, const QString& s) { Q_EMIT instance()->newLogPosted(l, s); }

void Logging::post2(MainUI::LogLevel l, const QString& s) { Q_EMIT instance()->newLogPosted2(l, s); }

namespace {
// Built when the library loads, as the one instance must be.
[[maybe_unused]] Logging* const loadedInstance = Logging::instance();
}  // namespace
