#pragma once
// The S3 side of the stream factories: a reader or writer on one object of the S3 drive.

#include <QString>

class GlobalParameters;
class MyReadFile;
class MyWriteFile;

// A reader on the object key of gp's drive (gp may be null). Null, with a logged error,
// when the object cannot be opened.
MyReadFile* newS3Reader(GlobalParameters* gp, const QString& key);

// A writer that uploads to the object key. Null, with a logged error, on failure.
MyWriteFile* newS3Writer(GlobalParameters* gp, const QString& key);
