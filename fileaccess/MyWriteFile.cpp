/*
 * Chooses the writer by path, an S3 object or a local file, and hands a failed open back as null.
 */
#include "fileaccess/MyWriteFile.h"

#include "fileaccess/MyWriteFileLocal.h"
#include "fileaccess/MyWriteFileS3.h"
#include "fileaccess/S3Path.h"
#include "foundation/MainUI.h"

MyWriteFile* MyWriteFile::newMyWriteFile(GlobalParameters* gp, const QString& path, bool append) {
  if (isS3Path(path)) {
    if (append) {
      MainUI::addLog(MainUI::Error, QStringLiteral("Cannot append to a File on S3.\n"));
      return nullptr;
    }
    return MyWriteFileS3::open(gp, s3ObjectKey(path));
  }
  return MyWriteFileLocal::open(path, append);
}

MyWriteFile* MyWriteFile::newMyWriteFileFresh(GlobalParameters* gp, const QString& path, bool ownerOnly) {
  // Passing false for append avoids the refusal above; ownerOnly has no effect on an S3 object.
  if (isS3Path(path)) return newMyWriteFile(gp, path, false);
  return MyWriteFileLocal::openFresh(path, ownerOnly);
}
