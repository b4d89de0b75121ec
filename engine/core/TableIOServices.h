#pragma once
// What the core calls in the table input and output actions, which live in a layer above it:
// today only the GetParametersFromFile action that run planning runs before the graph. Those
// actions register their functions once, at start-up; until then every call answers its
// neutral value (nothing to run first, no error), so the core runs without them.

class ActionItem;

class TableIOServices {
 public:
  struct Hooks {
    // True when the GetParametersFromFile action is to run before everything else (its
    // setting is on and its job selector is 0).
    bool (*mustRunBeforeGraph)(ActionItem* getParameters) = nullptr;
    // Reads every parameter file of the action into the graph's global parameters; true when
    // a file cannot be read or parsed (logged).
    bool (*runGetParameters)(ActionItem* getParameters) = nullptr;
  };

  // Replaces the registered functions (a null entry stays neutral). Called before any run.
  static void registerHooks(const Hooks& hooks);
  static const Hooks& hooks();

  static bool mustRunBeforeGraph(ActionItem* getParameters);
  static bool runGetParameters(ActionItem* getParameters);
};
