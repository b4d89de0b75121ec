#include "fileaccess/S3Streams.h"

#include "foundation/MainUI.h"

// Object streams do not exist yet: an S3 path is refused clearly instead of being taken
// for a local file.

MyReadFile* newS3Reader(GlobalParameters*, const QString& key) {
  MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: cannot read 's3:/%1': S3 objects are not supported").arg(key));
  return nullptr;
}

MyWriteFile* newS3Writer(GlobalParameters*, const QString& key) {
  MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: cannot write 's3:/%1': S3 objects are not supported").arg(key));
  return nullptr;
}
