/*
 * Serves requests by advancing current_ towards end_ inside a malloc'd block, and links the blocks
 * into a list that contains and reset walk. When the current block lacks room, allocate starts
 * another and leaves the old tail unused. After reset, earlier pointers are dangling, but the
 * arena can allocate again.
 */
#include "foundation/XMLNodeArena.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kHeader = (2 * sizeof(void*) + kAlign - 1) / kAlign * kAlign;

char* alignUp(char* p, size_t align) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  // With align 8, address 13 gives 20 & ~7 = 16; the mask works only for powers of two.
  return reinterpret_cast<char*>((v + align - 1) & ~uintptr_t(align - 1));
}

}  // namespace

XMLNodeArena::XMLNodeArena(size_t blockSize) : blockSize_(blockSize < 4096 ? 4096 : blockSize) {}

XMLNodeArena::~XMLNodeArena() { reset(); }

void* XMLNodeArena::allocate(size_t bytes, size_t align) {
  if (bytes == 0) bytes = 1;
  if (bytes > (size_t(1) << 40)) return nullptr;
  if (align == 0 || align > kAlign) align = kAlign;
  if (current_) {
    char* p = alignUp(current_, align);
    // Aligning may step past end_, and the negative difference would become a huge size_t, so the
    // order is tested first.
    if (p <= end_ && size_t(end_ - p) >= bytes) {
      current_ = p + bytes;
      return p;
    }
  }
  const size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  const bool own = rounded > blockSize_ - kHeader;
  const size_t size = own ? rounded + kHeader : blockSize_;
  Block* b = static_cast<Block*>(std::malloc(size));
  if (!b) return nullptr;
  b->size = size;
  counted_ += size;
  char* data = reinterpret_cast<char*>(b) + kHeader;
  if (own) {
    // Kept behind the current block, which still has room for smaller requests.
    if (blocks_) {
      b->next = blocks_->next;
      blocks_->next = b;
    } else {
      // current_ stays null here, so the next small request puts its block in front.
      b->next = nullptr;
      blocks_ = b;
    }
    return data;
  }
  b->next = blocks_;
  blocks_ = b;
  current_ = data + bytes;
  end_ = reinterpret_cast<char*>(b) + size;
  return data;
}

void XMLNodeArena::shrinkLatest(void* p, size_t oldBytes, size_t bytes) {
  char* c = static_cast<char*>(p);
  // oldBytes must equal the size given to allocate, or the end won't match current_ and nothing is
  // returned.
  if (bytes < oldBytes && c + oldBytes == current_) current_ = c + bytes;
}

bool XMLNodeArena::contains(const void* p) const {
  const char* c = static_cast<const char*>(p);
  for (const Block* b = blocks_; b; b = b->next) {
    const char* start = reinterpret_cast<const char*>(b);
    if (c >= start && c < start + b->size) return true;
  }
  return false;
}

void XMLNodeArena::reset() {
  while (blocks_) {
    Block* next = blocks_->next;
    std::free(blocks_);
    blocks_ = next;
  }
  current_ = end_ = nullptr;
  counted_ = 0;
}
