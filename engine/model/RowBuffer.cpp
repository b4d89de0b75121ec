/*
 * Hands out bytes from a linked list of malloc'ed chunks and rewinds or frees them in bulk. The
 * inline alloc serves requests that fit the current chunk; others go to allocSlow, which moves on
 * to a kept chunk or links in a new one. The count of bytes in use feeds the high-water mark, from
 * which deepReset(-1) takes its size.
 */
#include "engine/model/RowBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

RowBuffer::RowBuffer(int size) {
  if (size > 0) first_ = current_ = newChunk(size);
}

RowBuffer::~RowBuffer() { deleteAll(); }

RowBufferChunk* RowBuffer::newChunk(long long size) {
  // malloc(0) may answer null; a zero-sized chunk still needs a distinct start.
  unsigned char* mem = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
  if (mem == nullptr) throw std::bad_alloc();
  RowBufferChunk* c = static_cast<RowBufferChunk*>(std::malloc(sizeof(RowBufferChunk)));
  if (c == nullptr) {
    // No chunk refers to mem yet, so it would leak if the throw came first.
    std::free(mem);
    throw std::bad_alloc();
  }
  c->start = c->cursor = mem;
  c->end = mem + size;
  c->next = nullptr;
  return c;
}

unsigned char* RowBuffer::allocSlow(int n) {
  if (n < 0) n = 0;
  if (current_ == nullptr) {
    first_ = current_ = newChunk(std::max<long long>(n, kMinChunkSize));
  } else if (current_->end - current_->cursor < n) {
    // The tail of the current chunk stays unused, since pieces never span two: with 100 bytes
    // left, a request for 300 moves on.
    RowBufferChunk* next = current_->next;
    if (next != nullptr) {
      // Chunks kept from before a rewind are reused in order; a request that the next one
      // cannot hold gets a chunk of its own, so that the kept chunks stay usable.
      if (n >= next->size()) {
        RowBufferChunk* c = newChunk(n);
        c->next = next;
        current_->next = c;
        current_ = c;
      } else {
        current_ = next;
      }
    } else {
      RowBufferChunk* c = newChunk(std::max<long long>(n, kMinChunkSize));
      current_->next = c;
      current_ = c;
    }
  }
  unsigned char* p = current_->cursor;
  current_->cursor += n;
  inUse_ += n;
  return p;
}

void RowBuffer::reset() {
  if (first_ == nullptr) return;
  highWater_ = std::max(highWater_, inUse_);
  inUse_ = 0;
  current_ = first_;
  for (RowBufferChunk* c = first_; c != nullptr; c = c->next) c->cursor = c->start;
}

void RowBuffer::deepReset(long long size) {
  highWater_ = std::max(highWater_, inUse_);
  // With a mark of 3 MiB and a first chunk of 1 MiB, -1 frees the list and makes one chunk of 3
  // MiB.
  const long long target = size == -1 ? highWater_ : size;
  if (target != 0 && first_ != nullptr && target <= first_->size()) {
    first_->cursor = first_->start;
    return;
  }
  // Freeing comes before the new request, so a bad_alloc leaves an empty but consistent arena.
  deleteAll();
  highWater_ = 0;
  inUse_ = 0;
  if (target > 0) {
    first_ = current_ = newChunk(std::max(target, kMinChunkSize));
    highWater_ = target;
  }
}

long long RowBuffer::totalSizeAllocated() {
  highWater_ = std::max(highWater_, inUse_);
  return highWater_;
}

void RowBuffer::deleteAll() {
  RowBufferChunk* c = first_;
  while (c != nullptr) {
    RowBufferChunk* next = c->next;
    std::free(c->start);
    std::free(c);
    c = next;
  }
  first_ = current_ = nullptr;
}
