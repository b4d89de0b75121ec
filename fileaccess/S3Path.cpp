/*
 * Recognises S3 paths and strips their prefix: "s3:/a/b" and "S3:a/b" both give "a/b".
 */
#include "fileaccess/S3Path.h"

bool isS3Path(const QString& path) {
  return path.startsWith(QLatin1String("s3:"), Qt::CaseInsensitive);
}

QString s3ObjectKey(const QString& path) {
  if (!isS3Path(path)) return QString();
  const int from = path.size() > 3 && path[3] == QLatin1Char('/') ? 4 : 3;
  return path.mid(from);
}
