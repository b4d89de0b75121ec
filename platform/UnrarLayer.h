#pragma once
// Our RAR reading layer: a small archive interface in the shape the rar input expects
// (open, read the next header, process the file through a data callback, close), backed by
// the system's archive library, which is loaded at run time. Nothing here is usable before
// loadUnrarLayer has succeeded.
//
// A handle is used by one thread at a time; its callback runs on the thread that calls
// RARProcessFile.

#include <QString>

#include <cstdint>

// Results of the layer's operations.
enum UnrarResult : int {
  RarSuccess = 0,
  RarEndArchive = 10,   // no further header
  RarBadData = 12,      // damaged archive or data (check sums included)
  RarNotSupported = 14, // an operation the layer does not offer
  RarOpenFailed = 15,
  RarAborted = 22       // the data callback asked to stop
};

// Callback messages.
enum UnrarMessage : unsigned { RarProcessData = 1 };

// Operations of RARProcessFile.
enum UnrarOperation : int { RarSkip = 0, RarTest = 1 };

struct RAROpenArchiveData {
  const char* ArcName = nullptr;  // 8-bit path of the archive
  unsigned OpenMode = 1;          // 1: extract (the only mode the layer offers)
  unsigned OpenResult = 0;        // UnrarResult of the open
  char* CmtBuf = nullptr;         // comments are not read; CmtSize stays 0
  unsigned CmtBufSize = 0;
  unsigned CmtSize = 0;
};

struct RARHeaderDataEx {
  char FileName[1024] = {};  // NUL-terminated, cut to fit
  unsigned UnpSize = 0;      // unpacked size: low 32 bits
  unsigned UnpSizeHigh = 0;  // high 32 bits
  unsigned Flags = 0;        // RarEntryDirectory for a folder
};
constexpr unsigned RarEntryDirectory = 0x20;

// For RarProcessData, p1 is the address of the bytes and p2 their count (the bytes live only
// during the call). The callback answers 1 to go on, -1 to abort the processing.
using UnrarCallback = int (*)(unsigned message, intptr_t userData, intptr_t p1, intptr_t p2);

struct UnrarArchive;
using UnrarHandle = UnrarArchive*;

// Null on failure, with the reason in data->OpenResult.
UnrarHandle RAROpenArchive(RAROpenArchiveData* data);
int RARCloseArchive(UnrarHandle handle);
// Reads the next entry's header into header: RarSuccess, RarEndArchive or RarBadData.
int RARReadHeaderEx(UnrarHandle handle, RARHeaderDataEx* header);
// Processes the entry whose header was read last: RarTest decodes it and hands its bytes to
// the callback (check sums verified); RarSkip passes over it. destPath and destName are
// unused (the layer never writes files).
int RARProcessFile(UnrarHandle handle, int operation, char* destPath, char* destName);
void RARSetCallback(UnrarHandle handle, UnrarCallback callback, intptr_t userData);

enum class UnrarLoadResult { Loaded, LibraryMissing, FunctionsMissing };

// Loads the archive library behind the layer and resolves what the layer needs; a failure
// unloads it again. Not thread-safe: callers serialise it. Loaded again after a success is
// a no-op.
UnrarLoadResult loadUnrarLayer();
// Unloads the archive library; the layer is unusable until the next load.
void unloadUnrarLayer();
// The layer's entry point of the given name (RAROpenArchive, ...), null when there is none.
void* unrarLayerEntryPoint(const char* name);

// The file name of the archive library (for tests that simulate its absence); takes effect
// at the next load.
void setUnrarBackendLibraryName(const QString& name);
