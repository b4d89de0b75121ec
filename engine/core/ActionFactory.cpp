/*
 * Makes actions from XML elements by looking up a prototype under a lower-cased name and letting
 * it build the action. Higher layers declare makers first; init then turns them into prototypes.
 * An element with no match there may cause a plug-in module to be loaded, whose prototypes join
 * the same list. The name map holds indexes into that list, so the two are cleared together, while
 * loaded modules and the remembered load results stay. The mutex here covers only the list of
 * module interfaces.
 */
#include "engine/core/ActionFactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QPluginLoader>
#include <QRegularExpression>

#include <memory>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ActionRunToFinishLine.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/core/ScriptActionServices.h"
#include "engine/core/TarvelinPluginInterface.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// The built-in types in registry order: the first names of the type list.
constexpr const char* const* kBuiltinTypes = ActionTypeNames::kNames;
constexpr int kBuiltinCount = ActionTypeNames::kBuiltinCount;

// The prototype makers declared by the layers above; the core's own are filled in at init.
ActionFactory::PrototypeMaker* declaredMakers() {
  // A slot left null means that registerBuiltins skips the type.
  static ActionFactory::PrototypeMaker makers[kBuiltinCount] = {};
  return makers;
}

// Compares with exact case, unlike the lookups in the name map.
int builtinIndex(const char* typeName) {
  for (int i = 0; i < kBuiltinCount; ++i) {
    if (qstrcmp(kBuiltinTypes[i], typeName) == 0) return i;
  }
  return -1;
}

ActionItem* makeRunToFinishLine(XMLNode element, GlobalParameters* gp) {
  return new ActionRunToFinishLine(element, gp);
}

QString lowerTypeName(const ActionItem* p) { return QString::fromLatin1(p->getTypeName()).toLower(); }

// The "module" attribute, lower-cased, without the prefixes of the old module file names.
QString normaliseModuleName(const QString& attribute) {
  QString m = attribute.toLower();
  const QString prefix = QStringLiteral("tarvelinplugin");
  if (m.startsWith(prefix)) {
    // Tested before the prefix is cut, which would leave "sdefaultactions". An ordinary name such
    // as "TarvelinPluginEmailSMS" becomes "emailsms".
    if (m == QStringLiteral("tarvelinpluginsdefaultactions")) return QStringLiteral("defaultactions");
    return m.mid(prefix.size());
  }
  if (m == QStringLiteral("tarvelinemailsms")) return QStringLiteral("emailsms");
  if (m == QStringLiteral("tarvelindefaultdbconnectors")) return QStringLiteral("dbconnectors");
  return m;
}

// The key of a module's type: a type name's dots would make it look like another module.
QString moduleKey(const QString& module, const QString& typeName) {
  // Module "EmailSMS" with type "My.Type" gives "emailsms.mytype", so the one dot left parts
  // module from type.
  QString type = typeName.toLower();
  type.remove(QLatin1Char('.'));
  return module.toLower() + QLatin1Char('.') + type;
}

// The name becomes part of a file path, so an empty name or one with a slash or a dot is refused.
bool isValidModuleName(const QString& name) {
  static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_]+$"));
  return valid.match(name).hasMatch();
}

// The plug-in file of base (a name without ".so") in folder, matched without regard to
// case; an exact match wins. Empty when there is none.
QString findPluginFile(const QString& folder, const QString& base) {
  const QString wanted = base + QStringLiteral(".so");
  const QDir dir(folder);
  if (QFileInfo(dir.filePath(wanted)).isFile()) return dir.filePath(wanted);
  // Sorted by name, so that among files differing only in case the same one is picked each time.
  const QStringList files = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
  for (const QString& f : files) {
    if (f.compare(wanted, Qt::CaseInsensitive) == 0) return dir.filePath(f);
  }
  return QString();
}

QString scriptCodeHook(const char* name, int n, ActionScript* requester) {
  return ActionFactory::instance().getScriptCode(name, n, requester);
}

}  // namespace

ActionFactory& ActionFactory::instance() {
  static ActionFactory factory;
  return factory;
}

ActionFactory::~ActionFactory() { clearPrototypes(); }

// A null or unknown name gives false. A later declaration for the same type replaces the earlier
// one, and it takes effect when registerBuiltins next runs.
bool ActionFactory::declareBuiltin(const char* typeName, PrototypeMaker maker) {
  const int i = typeName ? builtinIndex(typeName) : -1;
  if (i < 0) return false;
  declaredMakers()[i] = maker;
  return true;
}

// May run again: the old prototypes are deleted before new ones are registered, and modules
// register theirs anew on demand.
void ActionFactory::init() {
  pluginDir_ = QCoreApplication::applicationDirPath();
  clearPrototypes();
  registerBuiltins();
  // Comes after the prototypes are built, so whatever their constructors did to the counter does
  // not last.
  ActionItem::setGlobalActionCounter(1);
  MainUI::setScriptCodeHook(&scriptCodeHook);
}

void ActionFactory::registerBuiltins() {
  // Dropping the two cached interfaces loses nothing: createScriptFromModule asks loadModule
  // again, which answers from its remembered results.
  rInterface_ = nullptr;
  pythonInterface_ = nullptr;
  PrototypeMaker makers[kBuiltinCount];
  for (int i = 0; i < kBuiltinCount; ++i) makers[i] = declaredMakers()[i];
  // Works on the local copy, and so overrides any declaration for this type without touching the
  // declared table.
  makers[int(ActionType::RunToFinishLine)] = &makeRunToFinishLine;
  for (int i = 0; i < kBuiltinCount; ++i) {
    if (makers[i] == nullptr) continue;
    // Makers are called with an empty element and no graph parameters, so the constructors behind
    // them must cope with both.
    ActionItem* p = makers[i](XMLNode::emptyNode(), nullptr);
    if (p == nullptr) continue;
    registerPrototype(p);
  }
}

// Takes ownership of p; clearPrototypes deletes it. A name already in the map is redirected to the
// newer prototype. The module stays unset, which is how builtinTypeNames tells these from module
// types.
void ActionFactory::registerPrototype(ActionItem* p) {
  const int index = prototypes_.size();
  prototypes_.append(p);
  nameMap_.insert(lowerTypeName(p), index);
  for (const QString& alternative : p->getAlternativeNames()) nameMap_.insert(alternative.toLower(), index);
  p->d->idx = -1;
}

void ActionFactory::clearPrototypes() {
  for (int i = prototypes_.size() - 1; i >= 0; --i) delete prototypes_[i];
  prototypes_.clear();
  nameMap_.clear();
  // The modules stay loaded; their actions are registered again when next needed.
  registeredModules_.clear();
}

ActionItem* ActionFactory::createFrom(int i, XMLNode element, GlobalParameters* gp, int kind) {
  ActionItem* p = prototypes_[i];
  ActionItem* action = p->createFromXML(element, gp, kind);
  if (action != nullptr) action->d->module = p->d->module;
  return action;
}

// Looks under the module key first and then under the bare name, so an element naming a module
// still finds a type that is built in. Module types registered earlier are found here as well. The
// module name is handed back even when nothing matches, because create needs it to load the
// module.
ActionItem* ActionFactory::createBuiltin(XMLNode element, GlobalParameters* gp, QString* module) {
  const QString name = elementName(element).toLower();
  QString key = name;
  XMLCSTR moduleAttribute = element.getAttribute(u"module");
  if (moduleAttribute != nullptr) {
    *module = normaliseModuleName(QString::fromUtf16(moduleAttribute));
    key = moduleKey(*module, name);
  }
  auto it = nameMap_.constFind(key);
  if (it == nameMap_.constEnd()) it = nameMap_.constFind(name);
  if (it == nameMap_.constEnd()) return nullptr;
  const ActionItem* p = prototypes_[it.value()];
  return createFrom(it.value(), element, gp, p->isScript() ? p->getScriptKind() : 99);
}

// cached points to the member for this language, so the module is looked up once. For "R" the path
// ends in "TarvelinCPluginR", to which findPluginFile adds ".so". An action without script text is
// destroyed and null returned.
ActionItem* ActionFactory::createScriptFromModule(TarvelinPluginInterface** cached, const QString& moduleName,
                                                  XMLNode element, GlobalParameters* gp) {
  if (*cached == nullptr) {
    *cached = loadModule(pluginDir_ + QStringLiteral("/TarvelinCPlugin") + moduleName, moduleName);
  }
  if (*cached == nullptr) return nullptr;
  std::unique_ptr<ActionItem> action((*cached)->createAction(element, 98, gp));
  if (!action || !ScriptActionServices::hasScriptText(action.get())) return nullptr;
  return action.release();
}

// Tries the registered prototypes first, then Generic, R and Python by exact spelling, and last
// the module named by the element. The caller owns the result; null means that no action could be
// made.
ActionItem* ActionFactory::create(XMLNode element, GlobalParameters* gp) {
  if (element.isEmpty()) return nullptr;
  QString module;
  if (ActionItem* a = createBuiltin(element, gp, &module)) return a;

  const QString name = elementName(element);
  if (name == QStringLiteral("Generic")) {
    const QString libs = QString::fromUtf16(xmltoa(element.getAttribute(u"libs"), u"")).trimmed();
    if (!libs.isEmpty()) {
      const QStringList parts = libs.split(QLatin1Char(','), Qt::SkipEmptyParts);
      // The last library first, as the modules expect their script functions to stack.
      for (int i = parts.size() - 1; i >= 0; --i) {
        const QString part = parts[i].trimmed();
        if (part.isEmpty()) continue;
        // The result is ignored, so a library that fails to load does not stop the action. For "a,
        // b" the calls go to b and then a, but a module loaded before keeps its earlier place.
        loadModule(pluginDir_ + QStringLiteral("/TarvelinCPlugin") + part, part);
      }
    }
    std::unique_ptr<ActionItem> action(ScriptActionServices::createGeneric(element, 98, gp));
    if (!action || !ScriptActionServices::hasScriptText(action.get())) return nullptr;
    return action.release();
  }
  if (name == QStringLiteral("R")) return createScriptFromModule(&rInterface_, QStringLiteral("R"), element, gp);
  if (name == QStringLiteral("Python")) {
    return createScriptFromModule(&pythonInterface_, QStringLiteral("Python"), element, gp);
  }

  // Still null when the element has no module attribute, so there is nothing left to try.
  if (module.isNull()) return nullptr;
  TarvelinPluginInterface* interface =
      loadModule(pluginDir_ + QStringLiteral("/TarvelinCPlugin") + module, module);
  if (interface == nullptr) return nullptr;
  // Must come before the lookup, since it puts the module's keys into the map.
  registerModuleActions(interface, module);
  const auto it = nameMap_.constFind(moduleKey(module, name));
  if (it == nameMap_.constEnd()) return nullptr;
  return createFrom(it.value(), element, gp, 98);
}

// path comes without the ".so" ending. Names and results are parallel lists, and each valid name
// is tried once: later calls get the same interface, or null again after a failure.
TarvelinPluginInterface* ActionFactory::loadModule(const QString& path, const QString& moduleName) {
  if (!isValidModuleName(moduleName)) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Tarvelin Module loading: ERROR: the module name '%1' is refused: "
                                                 "a module name holds only letters, digits and '_'.")
                                      .arg(moduleName));
    return nullptr;
  }
  // File names are matched without regard to case, so are module names.
  const QString key = moduleName.toLower();
  const int known = loadedModuleNames_.indexOf(key);
  if (known >= 0) return loadResults_[known];
  loadedModuleNames_.append(key);
  // Null is recorded first, so every early return below leaves the failure remembered.
  loadResults_.append(nullptr);
  const int slot = loadResults_.size() - 1;

  const QFileInfo where(path);
  const QString file = findPluginFile(where.path(), where.fileName());
  if (file.isEmpty()) return nullptr;
  // The loader object goes; the library stays loaded for the life of the process.
  QPluginLoader loader(file);
  QObject* root = loader.instance();
  if (root == nullptr) return nullptr;
  TarvelinPluginInterface* interface = qobject_cast<TarvelinPluginInterface*>(root);
  if (interface == nullptr) return nullptr;
  const double version = interface->versionNumber();
  // The versions must be exactly equal; a module built for any other is refused.
  if (version != MainUI::versionNumber()) {
    MainUI::addLog(MainUI::Error,
                   QStringLiteral("Tarvelin Module loading: ERROR:\n  Cannot load module \"TarvelinCPlugin%3\"\n"
                                  "  because this module is built for Tarvelin v%1 and\n"
                                  "  you are using Tarvelin v%2.")
                       .arg(QString::number(version, 'g'), MainUI::versionNumberString(), moduleName));
    return nullptr;
  }
  loadResults_[slot] = interface;
  // modulesSetupEngine copies this list under the same mutex.
  QMutexLocker lock(&modulesMutex_);
  moduleInterfaces_.append(interface);
  return interface;
}

// Runs once per module until clearPrototypes forgets it. The prototypes become the factory's and
// are deleted there, so after a clear the module has to hand out new objects.
void ActionFactory::registerModuleActions(TarvelinPluginInterface* module, const QString& moduleName) {
  if (module == nullptr) return;
  const QString key = moduleName.toLower();
  if (registeredModules_.contains(key)) return;
  registeredModules_.insert(key);
  for (int k = 0;; ++k) {
    ActionItem* p = module->actionPrototype(k);
    if (p == nullptr) break;
    // The pointer value 1 marks an index without a prototype: it is skipped without ending the
    // loop, and must be caught before p is dereferenced.
    if (reinterpret_cast<uintptr_t>(p) == 1) continue;
    p->d->module = moduleName;
    p->d->idx = -1;
    const int index = prototypes_.size();
    prototypes_.append(p);
    nameMap_.insert(moduleKey(moduleName, QString::fromLatin1(p->getTypeName())), index);
    // Alternatives are entered without the module prefix, so once the module is registered an
    // element can use them without a module attribute. They replace an equal name already in the
    // map.
    for (const QString& alternative : p->getAlternativeNames()) nameMap_.insert(alternative.toLower(), index);
  }
}

void ActionFactory::modulesSetupEngine(QScriptEngine* engine) {
  QVector<TarvelinPluginInterface*> modules;
  {
    // The list is copied and the lock released before the modules are called, so a setupEngine
    // that led back to loadModule would not block on the mutex.
    QMutexLocker lock(&modulesMutex_);
    modules = moduleInterfaces_;
  }
  for (TarvelinPluginInterface* m : modules) m->setupEngine(engine);
}

QString ActionFactory::getScriptCode(const char* name, int n, ActionScript* requester) {
  return ScriptActionServices::scriptCode(name, n, requester);
}

QStringList ActionFactory::builtinTypeNames() const {
  QStringList names;
  for (const ActionItem* p : prototypes_) {
    if (p->d->module.isNull()) names.append(QString::fromLatin1(p->getTypeName()));
  }
  return names;
}

// Generic is matched by exact spelling, as in create; other names ignore case and may be
// alternatives or module keys. A type whose module has not been registered yet gives false.
bool ActionFactory::hasType(const QString& name) const {
  if (name == QStringLiteral("Generic")) return ScriptActionServices::canCreateGeneric();
  return nameMap_.contains(name.toLower());
}
