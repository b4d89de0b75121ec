#pragma once
// What the core needs of the sort actions (sort, PartitionedSort, mergeSort,
// mergeSortInput), which live in a layer above it. Their prototypes reach the registry
// through ActionFactory::declareBuiltin; their close and two-pass progress are virtual
// operations of ActionItem. What remains is telling a sort action apart, so that the early
// end of the process can close it (stopping its compressor writers and releasing its sort
// memory and tapes) before the cache files are removed. The sort layer registers its test
// once, at start-up; until then no action is a sort action.

class ActionItem;

class SortServices {
 public:
  struct Hooks {
    // True for an action of the sort class whose close releases sort resources.
    bool (*isSortAction)(const ActionItem* action) = nullptr;
  };

  // Replaces the registered functions (a null entry stays neutral). Called before any run.
  static void registerHooks(const Hooks& hooks);

  static bool isSortAction(const ActionItem* action);
};
