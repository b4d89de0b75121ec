#pragma once
// Reading the entries of one local folder, in the order the file system gives them, with the
// facts a listing shows. "." and ".." are not given out. A reader belongs to one thread.

#include <QByteArray>

#include <cstdint>

struct DirectoryEntry {
  QByteArray name;           // the entry's name as the file system stores it
  bool isDirectory = false;  // a folder, or a link to one
  bool isLink = false;       // the entry itself is a symbolic link
  bool ownerWritable = false;
  int64_t size = 0;          // bytes; 0 for a folder
  // Seconds since 1970 in UTC. created is the birth time when the file system keeps one,
  // else the time of the last status change.
  int64_t modified = 0;
  int64_t accessed = 0;
  int64_t created = 0;
};

class DirectoryReader {
 public:
  DirectoryReader() = default;
  ~DirectoryReader() { close(); }
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens the folder path (local encoding). False when it cannot be opened.
  bool open(const QByteArray& path);
  // The next entry; false at the end (the reader stays open until close).
  bool next(DirectoryEntry* entry);
  void close();
  bool isOpen() const { return dir_ != nullptr; }

 private:
  void* dir_ = nullptr;  // DIR*
};
