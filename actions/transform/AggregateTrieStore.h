#pragma once
// The first group table of the aggregate action, kept as the reference that the hashed store
// (AggregateRecordStore.h) is tested against: the same records in the same chunks, in the same
// order, found through another lookup. Not used by the action.
//
// Keys live one after the other in large record chunks; the lookup is a trie of 256-way nodes
// over single bytes of the row's group-by values, in separate, zero-filled node chunks. A
// byte node tests one byte of a Key or float value, a text node one byte of a text's UTF-16
// content (with a child for the null text and one for a text too short to have that byte).
// Nothing is allocated per record, nothing is removed before the destructor.
//
// Keys are packed with the one text prefix form the writers use, whatever form the row's own
// values carry, so that one text always gives one key.
//
// Ownership. The store owns its chunks and its key packer; the values are the callers'
// (delete is called for each one by the destructor).

#include <QVector>

#include <cstdint>

#include "actions/transform/AggregateRecordStore.h"
#include "engine/model/BufferWriter.h"

class OneRow;

class AggregateTrieStore {
 public:
  using RowCallback = void (*)(const unsigned char* const* rowColumns, unsigned char* valueSlot, void* context);
  using DeleteCallback = void (*)(unsigned char* valueSlot, void* context, const unsigned char* key);

  static constexpr int kDefaultChunkSize = 3182592;  // room for 1536 of the largest nodes

  using Failure = AggregateRecordStore::Failure;

  // groupBy: input column indices of first. failure() tells whether the first chunks could be
  // allocated; a store that failed refuses every insert.
  AggregateTrieStore(const OneRow* first, const QVector<int>& groupBy, RowCallback create, RowCallback update,
                       DeleteCallback del, int valueSize, void* context, int chunkSize = kDefaultChunkSize);
  ~AggregateTrieStore();
  AggregateTrieStore(const AggregateRecordStore&) = delete;
  AggregateTrieStore& operator=(const AggregateTrieStore&) = delete;

  // Finds or adds the key of the row whose value pointers are cols. False on failure (see
  // failure(); the row was not added).
  bool insert(const unsigned char* const* cols);

  // Records newest chunk first, in insertion order inside a chunk. next gives the key (the
  // value follows it) or null at the end.
  void beginIteration();
  unsigned char* next(int* keyLength);

  Failure failure() const { return failure_; }
  int failedKeyLength() const { return failedKeyLength_; }
  int64_t recordCount() const { return recordCount_; }
  const BufferWriter& keyPacker() const { return packer_; }

  // For tests: the node that holds a record's slot, when the trie is walked for cols: its
  // kind (0 byte, 1 text, -1 none), column and offset.
  struct NodeInfo {
    int kind = -1;
    int column = -1;
    int offset = -1;
  };
  NodeInfo parentNodeOf(const unsigned char* const* cols) const;

 private:
  struct Chunk {
    unsigned char* data;
    unsigned char* end;
    Chunk* next;
  };

  Chunk* takeChunk(bool zeroFill);
  bool startRecordChunk();
  unsigned char* newNode(int kind, int column, int offset);
  unsigned char** childSlot(unsigned char* node, const unsigned char* const* cols) const;
  bool splitRecord(unsigned char** slot, const unsigned char* oldKey, int oldLength, const unsigned char* newKey,
                   int newLength, int matched);
  void completeRecord(unsigned char** slot, const unsigned char* const* cols, int length);
  void markEnd();

  int chunkSize_;
  int valueSize_;
  RowCallback create_;
  RowCallback update_;
  DeleteCallback delete_;
  void* context_;
  unsigned char* root_ = nullptr;
  Chunk* nodeChunks_ = nullptr;
  unsigned char* nextNode_ = nullptr;
  Chunk* recordChunks_ = nullptr;
  unsigned char* writePos_ = nullptr;
  unsigned char* recordLimit_ = nullptr;
  unsigned char* cursor_ = nullptr;
  Chunk* cursorChunk_ = nullptr;
  BufferWriter packer_;
  int64_t recordCount_ = 0;
  Failure failure_ = AggregateRecordStore::NoFailure;
  int failedKeyLength_ = 0;
};
