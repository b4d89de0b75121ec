#pragma once
// One entry of a directory listing, and a whole listing as an array. The texts of an entry
// are UTF-16 characters with a count, not followed by a zero; time texts are 17 characters,
// "YYYYMMDD hh:mm:ss" (empty when the entry has no such time).

#include <QString>

#include <cstdint>

struct YrimFSText {
  const char16_t* data;
  int32_t length;

  QString toString() const { return length > 0 ? QString(reinterpret_cast<const QChar*>(data), length) : QString(); }
};

struct YrimFSOneFileInfo {
  enum Kind { kFile = 'F', kDirectory = 'D' };
  // Permission bits. kLink: a local entry that is itself a symbolic link.
  enum { kReadable = 4, kWritable = 2, kDirectoryBit = 1, kHidden = 8, kLink = 16 };

  int32_t kind;              // 'F' or 'D'
  YrimFSText name;           // within the listed directory, no path
  YrimFSText modified;       // time of last write
  YrimFSText created;        // time of creation
  int64_t size;              // bytes; 0 for a directory
  uint16_t permissions;      // the bits above
  YrimFSText lastAccessed;   // time of last access
  YrimFSOneFileInfo* next;   // the following item of an S3 listing's chain
};

// A whole listing. count -1 with null items: the listing failed; 0 with null items: an empty
// directory. Each item is one heap block (the record and its texts) that the array owns.
struct ArrayFileInfo {
  int32_t count;
  YrimFSOneFileInfo** items;

  ArrayFileInfo() : count(0), items(nullptr) {}
  ArrayFileInfo(int32_t n, YrimFSOneFileInfo** list) : count(n), items(list) {}
  // Frees every item and the array; leaves (0, null).
  void clear();
};

// One heap block holding a copy of item's kind, size, permissions and texts, the texts
// pointing into the block; name, when not empty, replaces the item's name. next is null.
// Free it with freeFileInfo. Null when the heap refuses.
YrimFSOneFileInfo* packFileInfo(const YrimFSOneFileInfo* item, const QString& name);
// A block from packFileInfo or a listing; null is ignored.
void freeFileInfo(YrimFSOneFileInfo* item);
