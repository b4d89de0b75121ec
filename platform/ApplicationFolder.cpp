#include "platform/ApplicationFolder.h"

#include <QFileInfo>

#include <dlfcn.h>

#include <string>

namespace {

// Read while the library is loaded, before the engine changes the current folder: a library
// opened through a relative path is then still found.
std::string folderAtLoad() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ApplicationFolder::path), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    return std::string();
  const QFileInfo library(QString::fromLocal8Bit(info.dli_fname));
  return QFileInfo(library.absolutePath()).absoluteFilePath().toLocal8Bit().toStdString();
}

const std::string gFolder = folderAtLoad();

}  // namespace

namespace ApplicationFolder {

QString path() { return QString::fromLocal8Bit(gFolder.c_str()); }

QString consoleProgram() { return path() + QStringLiteral("/TarvelinConsole"); }

}  // namespace ApplicationFolder
