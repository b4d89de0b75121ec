/*
 * Tells whether a path names a file: an s3 path by opening it and asking its size, a local one by
 * its file information, where a directory counts as absent.
 */
#include "engine/tub/TubFileProbe.h"

#include <QFileInfo>

#include "fileaccess/MyReadFile.h"

namespace tub {

bool fileExists(GlobalParameters* gp, const QString& path) {
  if (path.startsWith(QLatin1String("s3:"), Qt::CaseInsensitive)) {
    MyReadFile* f = MyReadFile::newMyReadFile(gp, path, true, true);
    if (f == nullptr) return false;
    const bool there = f->size() >= 0;
    f->close();
    delete f;
    return there;
  }
  const QFileInfo info(path);
  return info.exists() && !info.isDir();
}

}  // namespace tub
