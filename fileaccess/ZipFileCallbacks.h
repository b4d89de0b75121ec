#pragma once
// The zip reader's file access over MyReadFile streams, so that archives are read wherever a
// stream can read (local files and S3 objects). The reader calls them with the graph's
// GlobalParameters* (may be null) as its context.

#include <QString>

#include <minizip/unzip.h>

#include <cstdint>

class GlobalParameters;
class MyReadFile;

// A stream on path (NUL-terminated UTF-16); an S3 object is read through a 64 KiB read-ahead
// window. Null when it cannot be opened.
MyReadFile* zipOpenFile(GlobalParameters* gp, const ushort* path);
// Up to n bytes; the count delivered.
uint64_t zipReadFile(MyReadFile* stream, void* buffer, uint64_t n);
// origin 0: to offset; 1: from pos(); 2: from the end (size()). 0 done, nonzero refused
// (a position before the start or an unknown size).
int zipSeekFile(MyReadFile* stream, int64_t offset, int origin);
int64_t zipFileSize(MyReadFile* stream);
// Closes and destroys the stream; 0.
int zipCloseFile(MyReadFile* stream);

// Opens the archive at path with the zip reader over the callbacks above; null on failure.
unzFile unzOpenWithGlobalParameters(GlobalParameters* gp, const QString& path);
