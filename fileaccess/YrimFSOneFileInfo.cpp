/*
 * Packs a listing entry and its texts into a single heap block, and frees such blocks singly or as
 * a whole array. The characters lie straight after the record, in the order name, modified,
 * created, last accessed, so one free releases everything.
 */
#include "fileaccess/YrimFSOneFileInfo.h"

#include <cstdlib>
#include <cstring>

namespace {

// A length of zero or less is stored as 0 and source.data is not read. Returns the place for the
// next text.
char16_t* copyInto(char16_t* at, const YrimFSText& source, YrimFSText* target) {
  target->data = at;
  target->length = source.length > 0 ? source.length : 0;
  if (target->length > 0) std::memcpy(at, source.data, size_t(target->length) * sizeof(char16_t));
  return at + target->length;
}

}  // namespace

void ArrayFileInfo::clear() {
  if (items) {
    for (int32_t i = 0; i < count; ++i) freeFileInfo(items[i]);
    std::free(items);
  }
  count = 0;
  items = nullptr;
}

YrimFSOneFileInfo* packFileInfo(const YrimFSOneFileInfo* item, const QString& name) {
  if (!item) return nullptr;
  YrimFSText nameText = item->name;
  // Only borrows the characters of name; they are copied into the block before returning.
  if (!name.isEmpty()) nameText = {reinterpret_cast<const char16_t*>(name.utf16()), int32_t(name.size())};
  auto len = [](const YrimFSText& t) { return size_t(t.length > 0 ? t.length : 0); };
  const size_t characters = len(nameText) + len(item->modified) + len(item->created) + len(item->lastAccessed);
  void* block = std::malloc(sizeof(YrimFSOneFileInfo) + characters * sizeof(char16_t));
  if (!block) return nullptr;
  YrimFSOneFileInfo* p = static_cast<YrimFSOneFileInfo*>(block);
  p->kind = item->kind;
  p->size = item->size;
  p->permissions = item->permissions;
  // The copy stands alone, even when item is part of a chain.
  p->next = nullptr;
  char16_t* at = reinterpret_cast<char16_t*>(p + 1);
  at = copyInto(at, nameText, &p->name);
  at = copyInto(at, item->modified, &p->modified);
  at = copyInto(at, item->created, &p->created);
  copyInto(at, item->lastAccessed, &p->lastAccessed);
  return p;
}

void freeFileInfo(YrimFSOneFileInfo* item) { std::free(item); }
