#pragma once
// What the core needs of the sort action, which lives in a layer above it. Its prototype
// reaches the registry through ActionFactory::declareBuiltin; its close and two-pass progress
// are virtual operations of ActionItem. What remains is telling it apart, so that the early end
// of the process can close it (stopping its compressor writers and releasing its sort memory
// and tapes) before the cache files are removed. Only the type "sort" answers true: the other
// sorting types (PartitionedSort, mergeSort, mergeSortInput) are not closed on that path. The
// sort layer registers its test once, at start-up; until then no action is a sort action.

class ActionItem;

class SortServices {
 public:
  struct Hooks {
    // True for an action whose type name is "sort".
    bool (*isSortAction)(const ActionItem* action) = nullptr;
    // Deletes the sort action's tape files and nothing else: its memory, writers and readers
    // stay as they are, because other threads may still use them while the process ends.
    void (*removeTapes)(ActionItem* sortAction) = nullptr;
  };

  // Replaces the registered functions (a null entry stays neutral). Called before any run.
  static void registerHooks(const Hooks& hooks);

  static bool isSortAction(const ActionItem* action);
  static void removeTapes(ActionItem* sortAction);
};
