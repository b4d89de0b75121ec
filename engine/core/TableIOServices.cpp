/*
 * Keeps one static table of function pointers and answers false for a null entry; access takes no
 * lock, so registration must finish before other threads call in.
 */
#include "engine/core/TableIOServices.h"

namespace {
TableIOServices::Hooks& table() {
  static TableIOServices::Hooks h;
  return h;
}
}  // namespace

void TableIOServices::registerHooks(const Hooks& hooks) { table() = hooks; }
const TableIOServices::Hooks& TableIOServices::hooks() { return table(); }

bool TableIOServices::mustRunBeforeGraph(ActionItem* a) {
  return table().mustRunBeforeGraph ? table().mustRunBeforeGraph(a) : false;
}
bool TableIOServices::runGetParameters(ActionItem* a) {
  return table().runGetParameters ? table().runGetParameters(a) : false;
}
