#pragma once
// File functions of scripts run for an action: fileLoad, fileSave, fileExist, fileSize,
// fileMove, fileCopy, fileDelete, mkDir, dirList with its DirSort_* / DirFilter_* constants,
// and the class behind TarvelinFile. Each function carries its action; the paths a script
// passes are data: they get the graph-relative ":/" rule only, never ">" evaluation.
// Contents go through the byte streams (so "s3:" paths work), operations through
// YrimFileInfo, listings through the local file system. The globals answer true / false for
// move, copy and delete, the methods 0 / non-zero.

#include <QMetaType>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>

#include <memory>

#include "fileaccess/YrimFileInfo.h"
#include "script/engine/ScriptClass.h"

class ActionItem;

struct YrmScriptYrimFileInfo : ScriptNative<YrmScriptYrimFileInfo> {
  static constexpr const char* metaTypeName = "YrmScriptYrimFileInfo";
  YrmScriptYrimFileInfo(GlobalParameters* gp, const ActionItem* owner) : info(gp, QString()), action(owner) {}
  YrimFileInfo info;           // owned; exist and size set its path
  const ActionItem* action;    // not owned; the paths are resolved through its graph
};
Q_DECLARE_METATYPE(ScriptClassHandle<YrmScriptYrimFileInfo>)

namespace ScriptFileFunctions {
QScriptValue fileLoad(QScriptContext* context, QScriptEngine* engine);
QScriptValue fileSave(QScriptContext* context, QScriptEngine* engine);
QScriptValue fileExist(QScriptContext* context, QScriptEngine* engine);
QScriptValue fileSize(QScriptContext* context, QScriptEngine* engine);
QScriptValue fileMove(QScriptContext* context, QScriptEngine* engine);
QScriptValue fileCopy(QScriptContext* context, QScriptEngine* engine);
QScriptValue fileDelete(QScriptContext* context, QScriptEngine* engine);
QScriptValue mkDir(QScriptContext* context, QScriptEngine* engine);
QScriptValue dirList(QScriptContext* context, QScriptEngine* engine);
QScriptValue tarvelinFile(QScriptContext* context, QScriptEngine* engine);
}  // namespace ScriptFileFunctions

// Fills the file rows of the script globals table, the listing constants included.
void registerFileScriptGlobals();
