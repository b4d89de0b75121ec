#pragma once
// A bump arena for XML trees (the parsed documents of the XML model, the trees of the
// streaming XML reader): a chain of blocks of one size (a request larger than a block gets a
// block of its own). Memory is released only all at once, by reset or destruction, and what
// was taken is counted so that a builder can enforce a memory limit.

#include <cstddef>

class XMLNodeArena {
 public:
  explicit XMLNodeArena(size_t blockSize = 1048576);
  ~XMLNodeArena();
  XMLNodeArena(const XMLNodeArena&) = delete;
  XMLNodeArena& operator=(const XMLNodeArena&) = delete;

  // bytes of memory aligned for any field of a tree node; null when the heap refuses.
  void* allocate(size_t bytes) { return allocate(bytes, alignof(std::max_align_t)); }
  // bytes aligned to align (a power of two, at most that of max_align_t); null when the heap
  // refuses.
  void* allocate(size_t bytes, size_t align);
  // Gives back the end of the latest allocation p, keeping its first bytes; nothing when p is
  // not the latest one of the current block.
  void shrinkLatest(void* p, size_t oldBytes, size_t bytes);
  // True when p points into a block of this arena. Walks the blocks: for occasional checks.
  bool contains(const void* p) const;
  // Frees every block.
  void reset();
  // Bytes of the blocks taken from the heap.
  size_t allocatedBytes() const { return counted_; }

 private:
  struct Block {
    Block* next;
    size_t size;  // of the whole block, this header included
  };

  size_t blockSize_;
  Block* blocks_ = nullptr;
  char* current_ = nullptr;
  char* end_ = nullptr;
  size_t counted_ = 0;
};
