#pragma once
// Telling S3 paths from local ones. Every layer that looks at a path asks here, so that
// reading, writing and the file-system operations agree on what names an object.

#include <QString>

// True when path begins with "s3:" in any letter case.
bool isS3Path(const QString& path);

// The object key of an S3 path: what follows "s3:", without its leading "/".
QString s3ObjectKey(const QString& path);
