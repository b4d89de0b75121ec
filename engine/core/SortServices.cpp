#include "engine/core/SortServices.h"

#include <atomic>

namespace {
std::atomic<bool (*)(const ActionItem*)> isSortHook{nullptr};
}

void SortServices::registerHooks(const Hooks& hooks) { isSortHook = hooks.isSortAction; }

bool SortServices::isSortAction(const ActionItem* action) {
  const auto hook = isSortHook.load();
  return hook != nullptr && action != nullptr && hook(action);
}
