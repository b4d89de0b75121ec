#pragma once
// The group table of the aggregate action's in-memory algorithm: maps the packed group-by
// values of a row to a fixed-size value (the group's accumulator pointer), calling create for
// a key seen for the first time and update for a known one, and walks every record after.
//
// Keys live one after the other in large record chunks, each record a header word (key length
// << 8 | 2), the key and the value; a chunk's records end with a header word 0 or 3. Records
// come out newest chunk first and in insertion order inside a chunk.
//
// The lookup in front of the chunks is an open-addressing index of 16-byte slots, probed
// linearly and doubled when half full: the upper 32 bits of the row's hash as a tag, the
// record's number + 1 (0: an empty slot) and the record's address, so that a lookup reaches
// the record and the group's side block at once. A slot's position is the top bits of its tag,
// so that doubling moves slots without reading a key. Keys are always compared whole: the hash
// only chooses where to look.
//
// With a side size, every record also gets a side block of that many bytes (the group's
// accumulator) in side chunks of their own, apart from the record chunks, at a place computed
// from the record's number; its address is in the first 8 bytes of the value before create is
// called. A side block of up to 64 bytes never straddles two cache lines. The first side chunk
// is about a record chunk, the later ones about four, large enough for the system to back with
// huge pages.
//
// Keys are packed with the one text prefix form the writers use, whatever form the row's own
// values carry, so that one text always gives one key; the hash reads the values as they are
// and agrees with the packed key (Key and float bytes, a text's length and UTF-16 content).
//
// Ownership. The store owns its chunks, its index and its key packer; the values (and what
// create builds in a side block) are the callers' (delete is called for each one by the
// destructor, before the side chunks are given back).

#include <QVector>

#include <cstdint>
#include <vector>

#include "engine/model/BufferWriter.h"

class OneRow;

class AggregateRecordStore {
 public:
  using RowCallback = void (*)(const unsigned char* const* rowColumns, unsigned char* valueSlot, void* context);
  using DeleteCallback = void (*)(unsigned char* valueSlot, void* context, const unsigned char* key);

  static constexpr int kDefaultChunkSize = 3182592;

  enum Failure { NoFailure, OutOfMemory, KeyTooLong };

  // groupBy: input column indices of first. sideSize: bytes of each record's side block (0:
  // none; else valueSize is at least 8). failure() tells whether the first chunks could be
  // allocated; a store that failed refuses every insert.
  AggregateRecordStore(const OneRow* first, const QVector<int>& groupBy, RowCallback create, RowCallback update,
                       DeleteCallback del, int valueSize, void* context, int chunkSize = kDefaultChunkSize,
                       int sideSize = 0);
  ~AggregateRecordStore();
  AggregateRecordStore(const AggregateRecordStore&) = delete;
  AggregateRecordStore& operator=(const AggregateRecordStore&) = delete;

  // Finds or adds the key of the row whose value pointers are cols. False on failure (see
  // failure(); the row was not added). A key that does not fit in the room left in the current
  // record chunk starts a new chunk, whether it is found or not.
  bool insert(const unsigned char* const* cols) { return insert(cols, hashOf(cols)); }
  // The same with the row's hash, from hashOf.
  bool insert(const unsigned char* const* cols, uint64_t hash) {
    return insert(cols, hash, packedKeySize(packer_, cols));
  }
  // The same with the row's packed key size too, from packedKeySize with keyPacker().
  bool insert(const unsigned char* const* cols, uint64_t hash, int length);

  // A lookahead for rows known in advance: hashOf, then prefetchSlot some rows before the
  // row's insert and prefetchRecord a few rows later (it reads the slot the first fetched and
  // fetches the record and the side block it names). Only hints: the insert finds the same
  // record without them, and a hash taken before the index doubled still does no harm.
  uint64_t hashOf(const unsigned char* const* cols) const;
  void prefetchSlot(uint64_t hash) const;
  void prefetchRecord(uint64_t hash) const;

  // Records newest chunk first, in insertion order inside a chunk. next gives the key (the
  // value follows it) or null at the end.
  void beginIteration();
  unsigned char* next(int* keyLength);

  Failure failure() const { return failure_; }
  int failedKeyLength() const { return failedKeyLength_; }
  int64_t recordCount() const { return recordCount_; }
  const BufferWriter& keyPacker() const { return packer_; }

  // The packed key of a row, texts with the writers' prefix form: its size, and the packing
  // itself (out must hold packedKeySize bytes). Shared with the sorted-stream algorithm.
  static int packedKeySize(const BufferWriter& w, const unsigned char* const* cols);
  static unsigned char* packKey(const BufferWriter& w, const unsigned char* const* cols, unsigned char* out);

 private:
  struct Chunk {
    unsigned char* data;
    unsigned char* end;
    Chunk* next;
  };
  struct Slot {
    uint64_t tagAndNumber;  // tag << 32 | record number + 1; 0 when empty
    unsigned char* record;  // its header word
  };

  Chunk* takeChunk(uint64_t size);
  bool startRecordChunk();
  // Doubles the index or takes a side chunk, for one more record. False when memory is short
  // (failure_ set).
  bool roomForRecord();
  bool growIndex();
  uint64_t home(uint32_t tag) const { return tag >> (32 - indexBits_); }
  // Index of the first slot that is empty or holds the tag (no key compared).
  uint64_t probe(uint32_t tag) const;
  // True when the packed key at key, of the row's packed length, is the key of cols.
  bool keyIs(const unsigned char* key, const unsigned char* const* cols) const;
  // The side chunk of a record: the first, then the later ones, of 1 << sideShift_ blocks.
  uint64_t sideChunkOf(uint64_t record) const {
    return record < sideFirst_ ? 0 : 1 + ((record - sideFirst_) >> sideShift_);
  }
  unsigned char* sideBlock(uint64_t record) const {
    if (record < sideFirst_) return sideChunks_[0] + record * static_cast<uint64_t>(sideStride_);
    const uint64_t later = record - sideFirst_;
    return sideChunks_[1 + (later >> sideShift_)] + (later & sideMask_) * static_cast<uint64_t>(sideStride_);
  }

  int chunkSize_;
  int valueSize_;
  RowCallback create_;
  RowCallback update_;
  DeleteCallback delete_;
  void* context_;
  Chunk* recordChunks_ = nullptr;
  unsigned char* writePos_ = nullptr;
  unsigned char* recordLimit_ = nullptr;
  unsigned char* cursor_ = nullptr;
  Chunk* cursorChunk_ = nullptr;
  Slot* index_ = nullptr;
  int indexBits_ = 0;  // log2 of the slot count
  uint64_t indexMask_ = 0;
  int sideStride_ = 0;  // bytes from one side block to the next; 0: no side blocks
  uint64_t sideFirst_ = 1;  // side blocks in the first side chunk
  int sideShift_ = 0;       // side blocks per later side chunk: 1 << sideShift_
  uint64_t sideMask_ = 0;
  std::vector<unsigned char*> sideChunks_;
  uint64_t seed_;
  BufferWriter packer_;
  int64_t recordCount_ = 0;
  Failure failure_ = NoFailure;
  int failedKeyLength_ = 0;
};
