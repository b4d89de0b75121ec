#pragma once
// ActionFactory: the process-wide action registry. It turns one action element of a graph
// into an action object: it holds one prototype per known type, found by the element's name
// without regard to case (and by alternative names), builds the script actions "Generic",
// "R" and "Python", and loads plug-in modules the first time an element needs them.
//
// Built-in types. The core registers RunToFinishLine itself; the table, sort and
// row-processing actions live in layers above and declare their prototype makers with
// declareBuiltin before init. A type nobody declared is left out of the registry
// (builtinTypeNames says which are there).
//
// Plug-in modules: "<plug-in folder>/TarvelinCPlugin<module>.so", the file name matched
// without regard to case; the plug-in folder is the application's folder. Module names must
// match [A-Za-z0-9_]+ so that a graph cannot choose a library elsewhere. A module is loaded
// at most once per process: a module that loaded is kept and answered again, one that
// failed is not tried again.
//
// Threads: init, create and loadModule run on the console thread (start-up and graph
// loading). modulesSetupEngine may run on any thread.

#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include "foundation/XMLNode.h"

class ActionItem;
class ActionScript;
class GlobalParameters;
class QScriptEngine;
class TarvelinPluginInterface;

class ActionFactory {
 public:
  // A prototype of a built-in type, made from the empty node and a null GlobalParameters
  // (it must not use them); it only serves getTypeName, getAlternativeNames and
  // createFromXML.
  using PrototypeMaker = ActionItem* (*)(XMLNode element, GlobalParameters* gp);

  // The process-wide registry.
  static ActionFactory& instance();

  // Declares the prototype maker of a built-in type of the layers above the core; false for
  // a name outside the built-in list. Takes effect at the next init. The maker gives the
  // prototype its final form (the MultithreadRun prototype has an empty name).
  static bool declareBuiltin(const char* typeName, PrototypeMaker maker);

  // The plug-in folder := the application's folder; the built-in prototypes in their fixed
  // order; the action counter back to 1; MainUI::getScriptCode answered by this registry.
  // Prototypes of an earlier init are deleted first.
  void init();

  // A new action (owned by the caller) for element; null when no type matches or the action
  // cannot be made (the caller reports it).
  ActionItem* create(XMLNode element, GlobalParameters* gp);

  // Loads the module moduleName from path (pluginDir + "/TarvelinCPlugin" + module; ".so" is
  // appended). The interface of a module that loaded, then or earlier; null when the name is
  // refused (logged), the file is missing or not a plug-in, the interface is missing or the
  // module is built for another version (logged), and for every later request of a module
  // whose load failed.
  TarvelinPluginInterface* loadModule(const QString& path, const QString& moduleName);
  // Registers the prototypes of a loaded module under module + "." + type name (lower case,
  // "." removed from the type name) and their alternative names. Once per module.
  void registerModuleActions(TarvelinPluginInterface* module, const QString& moduleName);

  // Calls setupEngine of every loaded module, in load order.
  void modulesSetupEngine(QScriptEngine* engine);

  // The code of the named script; empty when there is none. The script library belongs to
  // the script runtime, which answers through its registered lookup.
  QString getScriptCode(const char* name, int n, ActionScript* requester);

  // The type names of the registered built-in prototypes, in registry order.
  QStringList builtinTypeNames() const;
  // True when name (any case) is a key of the registry, or "Generic" once the script runtime can
  // make it.
  bool hasType(const QString& name) const;

  const QString& pluginDir() const { return pluginDir_; }
  // For tests: another folder of plug-in files.
  void setPluginDir(const QString& dir) { pluginDir_ = dir; }

  ActionFactory(const ActionFactory&) = delete;
  ActionFactory& operator=(const ActionFactory&) = delete;

 private:
  ActionFactory() = default;
  ~ActionFactory();

  void registerBuiltins();
  // Appends p, its lower-cased type name and its alternative names; p's action id -1.
  void registerPrototype(ActionItem* p);
  // Step 1 of create; *module receives the normalised "module" attribute.
  ActionItem* createBuiltin(XMLNode element, GlobalParameters* gp, QString* module);
  // A new action from prototype i, carrying the prototype's module name.
  ActionItem* createFrom(int i, XMLNode element, GlobalParameters* gp, int kind);
  // R and Python: the module's createAction, kept only with a script text.
  ActionItem* createScriptFromModule(TarvelinPluginInterface** cached, const QString& moduleName,
                                     XMLNode element, GlobalParameters* gp);
  void clearPrototypes();

  QVector<ActionItem*> prototypes_;  // owned; the index is the registry index
  QMap<QString, int> nameMap_;       // lower-case name -> prototype index
  TarvelinPluginInterface* rInterface_ = nullptr;
  TarvelinPluginInterface* pythonInterface_ = nullptr;
  QString pluginDir_;
  QSet<QString> registeredModules_;  // lower-case names of modules whose actions are in nameMap_

  // Every module name a load was attempted for (lower case) and its interface (null when the
  // load failed), in order; modules that loaded, in load order.
  QVector<QString> loadedModuleNames_;
  QVector<TarvelinPluginInterface*> loadResults_;
  mutable QMutex modulesMutex_;  // guards moduleInterfaces_
  QVector<TarvelinPluginInterface*> moduleInterfaces_;
};
