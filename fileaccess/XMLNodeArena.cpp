/*
 * Hands out memory by moving a pointer through malloc'ed blocks and frees it all together in reset
 * or the destructor. No destructors run for objects placed here, and reset ends the life of every
 * pointer handed out.
 */
#include "fileaccess/XMLNodeArena.h"

#include <cstdlib>

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
// The link rounded up to full alignment: 8-byte pointers with alignment 16 give (8 + 15) / 16 * 16
// = 16.
constexpr size_t kHeader = (sizeof(void*) + kAlign - 1) / kAlign * kAlign;

}  // namespace

XMLNodeArena::XMLNodeArena(size_t blockSize) : blockSize_(blockSize < 4096 ? 4096 : blockSize) {}

XMLNodeArena::~XMLNodeArena() { reset(); }

void* XMLNodeArena::allocate(size_t bytes) {
  if (bytes == 0) bytes = 1;
  // This cap also keeps the rounding and the added header from overflowing.
  if (bytes > (size_t(1) << 40)) return nullptr;
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  if (current_ && size_t(end_ - current_) >= bytes) {
    void* p = current_;
    current_ += bytes;
    return p;
  }
  const bool own = bytes > blockSize_ - kHeader;
  const size_t size = own ? bytes + kHeader : blockSize_;
  Block* b = static_cast<Block*>(std::malloc(size));
  if (!b) return nullptr;
  // Whole blocks are counted, including their unused tails.
  counted_ += size;
  char* data = reinterpret_cast<char*>(b) + kHeader;
  if (own) {
    // Kept behind the current block, which still has room for smaller requests.
    if (blocks_) {
      b->next = blocks_->next;
      blocks_->next = b;
    } else {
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

void XMLNodeArena::reset() {
  while (blocks_) {
    Block* next = blocks_->next;
    std::free(blocks_);
    blocks_ = next;
  }
  current_ = end_ = nullptr;
  counted_ = 0;
}
