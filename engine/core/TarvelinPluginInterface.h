#pragma once
// The interface of a plug-in module: a Qt plug-in library "TarvelinCPlugin<module>.so" in the
// application folder whose root object implements it under the interface id
// "TarvelinPluginInterface/1.0". A module adds action types, may build R and Python script
// actions, and may add functions to every script engine.
//
// Ownership: objects a module hands out (prototypes and actions) belong to the engine from
// then on and are deleted through ActionItem's virtual destructor. The module's library stays
// loaded for the life of the process.

#include <QtPlugin>

class ActionItem;
class GlobalParameters;
class QScriptEngine;
class XMLNode;

class TarvelinPluginInterface {
 public:
  virtual ~TarvelinPluginInterface() = default;
  // The module's action prototype number index (from 0), a new object each call; null ends
  // the list, and the value 1 (not an object) marks an index without an action.
  virtual ActionItem* actionPrototype(int index) = 0;
  // Installs the module's script functions and objects in engine.
  virtual void setupEngine(QScriptEngine* engine) = 0;
  // The engine version the module was built for; only an exact match is loaded.
  virtual double versionNumber() = 0;
  // Builds an R or Python script action from its element; kind is 98. Null when it cannot.
  virtual ActionItem* createAction(XMLNode element, int kind, GlobalParameters* gp) = 0;
};

#define TarvelinPluginInterface_iid "TarvelinPluginInterface/1.0"
Q_DECLARE_INTERFACE(TarvelinPluginInterface, TarvelinPluginInterface_iid)
