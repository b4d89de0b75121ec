#pragma once
// What the action registry needs of the script runtime, which lives in a layer above it: the
// "Generic" script action, the script text of a script action (an action without one is not
// kept) and the named-script library. The script runtime registers its functions once, at
// start-up; until then no Generic action can be made, every script action counts as having
// its text, no named script is found and no script action has a script name.

#include <QString>

class ActionItem;
class ActionScript;
class GlobalParameters;
class XMLNode;

class ScriptActionServices {
 public:
  struct Hooks {
    // The Generic action built from element with that script kind; null when it cannot be.
    ActionItem* (*createGeneric)(XMLNode element, int kind, GlobalParameters* gp) = nullptr;
    // True when the script action holds a script text that is not empty.
    bool (*hasScriptText)(const ActionItem* action) = nullptr;
    // The code of the named script (empty when none); see ActionFactory::getScriptCode.
    QString (*scriptCode)(const char* name, int n, ActionScript* requester) = nullptr;
    // The name of the script a script action runs (its definition's identifier).
    QString (*scriptId)(const ActionItem* action) = nullptr;
  };

  // Replaces the registered functions (a null entry stays neutral). Called before any graph
  // is read.
  static void registerHooks(const Hooks& hooks);

  static ActionItem* createGeneric(XMLNode element, int kind, GlobalParameters* gp);
  // True once a Generic maker is registered.
  static bool canCreateGeneric();
  static bool hasScriptText(const ActionItem* action);
  static QString scriptCode(const char* name, int n, ActionScript* requester);
  // Empty until the script runtime registers.
  static QString scriptId(const ActionItem* action);
};
