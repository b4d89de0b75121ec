#pragma once
// Opening a local file for reading: the one place that does it for the file streams, the
// archive input and the ".Z" decoder, so that every reader refuses the same things.

// What may stand at the path.
enum class ReadOpenCheck {
  // Any file, links followed (a user's data may be a link or a named pipe); only a folder
  // is refused.
  AnyFile,
  // A file the engine made under a name others can predict (pin caches, the metadata probe,
  // sort tapes): only a regular file. A link planted at the name is not followed and a FIFO
  // is not waited on.
  RegularOnly,
};

// Opens path read-only and close-on-exec. The descriptor, or -1 with errno set: EISDIR for
// a folder; with RegularOnly ELOOP for a link and EINVAL for a FIFO, device or socket.
int openReadOnly(const char* path, ReadOpenCheck check);
