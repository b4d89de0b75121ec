#pragma once
// The arena that owns the bytes of encoded column values while rows point at them.
// Allocation is a pointer bump inside chunks; nothing is freed on its own: the owner rewinds
// the whole arena between batches (reset), and every piece handed out before becomes invalid.
// Pieces carry no header and no alignment, and never span two chunks.
// One arena belongs to one thread at a time; it has no lock.

#include <cstdint>

// One block of arena memory: [start, end), with the next free byte at cursor.
struct RowBufferChunk {
  unsigned char* start;
  unsigned char* cursor;
  unsigned char* end;
  RowBufferChunk* next;  // null for the last chunk

  long long size() const { return end - start; }
};

class RowBuffer {
 public:
  // Chunks the arena adds on its own hold at least this many bytes.
  static constexpr long long kMinChunkSize = 1048576;

  // No chunk when size is 0 (or negative), else one chunk of exactly size bytes.
  explicit RowBuffer(int size = 0);
  ~RowBuffer();

  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;

  // True when the arena holds no chunk at all; says nothing about the bytes in use.
  bool isEmpty() const { return first_ == nullptr; }

  // n contiguous bytes, valid until the next reset, deepReset or destruction. 0 answers the
  // cursor without advancing it; a negative n is treated as 0. Never returns null: when a chunk
  // cannot be obtained, std::bad_alloc is thrown, as Qt's own containers do.
  unsigned char* alloc(int n) {
    RowBufferChunk* c = current_;
    if (c != nullptr && n >= 0 && c->end - c->cursor >= n) {
      unsigned char* p = c->cursor;
      c->cursor += n;
      inUse_ += n;
      return p;
    }
    return allocSlow(n);
  }

  // Rewinds every chunk and keeps the memory; the chunks are then reused in their order.
  void reset();

  // size -1 means the high-water mark. When the first chunk holds at least that many bytes
  // (and it is not 0), only the first chunk is rewound; otherwise every chunk is freed and,
  // for a size other than 0, one chunk of max(size, 1 MiB) is made. deepReset(0) frees all.
  void deepReset(long long size);

  // The largest number of bytes in use seen at a rewind or at this query.
  long long totalSizeAllocated();

  // Bytes handed out since the last rewind.
  long long bytesInUse() const { return inUse_; }

  // The chunk list, for callers that inspect the arena's memory; read-only.
  const RowBufferChunk* firstChunk() const { return first_; }
  const RowBufferChunk* currentChunk() const { return current_; }

 private:
  unsigned char* allocSlow(int n);
  static RowBufferChunk* newChunk(long long size);
  void deleteAll();

  RowBufferChunk* first_ = nullptr;
  RowBufferChunk* current_ = nullptr;
  long long inUse_ = 0;
  long long highWater_ = 0;
};
