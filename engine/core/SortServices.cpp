/*
 * Holds two independent atomic function pointers and calls through them, treating a missing hook
 * or a null action as nothing to do.
 */
#include "engine/core/SortServices.h"

#include <atomic>

namespace {
std::atomic<bool (*)(const ActionItem*)> isSortHook{nullptr};
std::atomic<void (*)(ActionItem*)> removeTapesHook{nullptr};
}  // namespace

void SortServices::registerHooks(const Hooks& hooks) {
  isSortHook = hooks.isSortAction;
  removeTapesHook = hooks.removeTapes;
}

void SortServices::removeTapes(ActionItem* sortAction) {
  // One load serves both the test and the call, so they cannot see different pointers.
  const auto hook = removeTapesHook.load();
  if (hook != nullptr && sortAction != nullptr) hook(sortAction);
}

bool SortServices::isSortAction(const ActionItem* action) {
  const auto hook = isSortHook.load();
  return hook != nullptr && action != nullptr && hook(action);
}
