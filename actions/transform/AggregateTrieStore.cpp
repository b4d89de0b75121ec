/*
 * Groups rows under packed keys: insert walks from the root by single bytes of the row's own
 * values until it meets an empty slot or a record. The walk tests only some of the key's bytes, so
 * the record it meets is a candidate whose whole key must be compared. The new key is packed at
 * writePos_ before that comparison; completeRecord keeps it, while a duplicate is left there to be
 * overwritten. Slots point to nodes and records alike, told apart by the low byte of their header.
 */
#include "actions/transform/AggregateTrieStore.h"

#include <cstring>

#include "engine/model/ByteKernels.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/BigAlloc.h"

namespace {

// The kind fills the low byte of a header, a node's column or a record's key length the upper 24
// bits: a 12-byte key gives 12 << 8 | 2 = 3074.
constexpr int kByteNode = 0;
constexpr int kTextNode = 1;
constexpr int kRecord = 2;
constexpr int kEndOfChunk = 3;
constexpr int kByteNodeSize = 8 + 256 * 8;
constexpr int kTextNodeSize = 8 + 258 * 8;

uint32_t headerOf(const unsigned char* p) {
  uint32_t h;
  std::memcpy(&h, p, 4);
  return h;
}
void setHeader(unsigned char* p, uint32_t h) { std::memcpy(p, &h, 4); }
int32_t offsetOf(const unsigned char* node) {
  int32_t o;
  std::memcpy(&o, node + 4, 4);
  return o;
}

// Equal leading bytes of a and b among the first n; matchLength reads 32 bytes at once.
int equalPrefix(const unsigned char* a, const unsigned char* b, int n) {
  return n >= 32 ? matchLength(a, b, n) : leadingMatchKernels[n](a, b);
}

unsigned char** slots(unsigned char* node) { return reinterpret_cast<unsigned char**>(node + 8); }

}  // namespace

AggregateTrieStore::AggregateTrieStore(const OneRow* first, const QVector<int>& groupBy, RowCallback create,
                                           RowCallback update, DeleteCallback del, int valueSize, void* context,
                                           int chunkSize)
    : chunkSize_(chunkSize), valueSize_(valueSize), create_(create), update_(update), delete_(del), context_(context) {
  packer_.initForAggr(first, groupBy);
  nodeChunks_ = takeChunk(true);
  if (nodeChunks_ == nullptr || !startRecordChunk()) {
    failure_ = AggregateRecordStore::OutOfMemory;
    return;
  }
  // The root is laid out by hand in the zeroed chunk, so its offset is 0 and its slots are null
  // without being written. The space of a text node is set aside whichever kind it gets.
  root_ = nodeChunks_->data;
  nextNode_ = root_ + kTextNodeSize;
  int kind = kByteNode, column;
  if (packer_.nKey() > 0)
    column = packer_.columnOfSlot(0);
  else if (packer_.nFloat() > 0)
    column = packer_.columnOfSlot(packer_.nKey());
  else {
    kind = kTextNode;
    column = packer_.nText() > 0 ? packer_.columnOfSlot(0) : 0;
  }
  setHeader(root_, static_cast<uint32_t>(column) << 8 | kind);
}

AggregateTrieStore::~AggregateTrieStore() {
  if (recordChunks_ != nullptr) {
    beginIteration();
    int length;
    while (unsigned char* key = next(&length)) delete_(key + length, context_, key);
  }
  for (Chunk* list : {recordChunks_, nodeChunks_}) {
    while (list != nullptr) {
      Chunk* older = list->next;
      bigFree(list->data);
      delete list;
      list = older;
    }
  }
}

AggregateTrieStore::Chunk* AggregateTrieStore::takeChunk(bool zeroFill) {
  unsigned char* data = static_cast<unsigned char*>(bigMalloc(static_cast<uint64_t>(chunkSize_)));
  if (data == nullptr) return nullptr;
  // Nodes need the zeros, since a null slot means that no key has come this way; record chunks are
  // written before they are read.
  if (zeroFill) std::memset(data, 0, static_cast<size_t>(chunkSize_));
  return new Chunk{data, data + chunkSize_, nullptr};
}

bool AggregateTrieStore::startRecordChunk() {
  Chunk* c = takeChunk(false);
  if (c == nullptr) {
    failure_ = AggregateRecordStore::OutOfMemory;
    return false;
  }
  // Closes the full chunk with header 0, which stops next() as kEndOfChunk does. It must be done
  // while writePos_ still points into that chunk.
  if (recordChunks_ != nullptr) setHeader(writePos_ - 4, 0);
  c->next = recordChunks_;
  recordChunks_ = c;
  writePos_ = c->data + 4;
  recordLimit_ = c->end - valueSize_ - 4;
  setHeader(writePos_ - 4, kEndOfChunk);
  return true;
}

unsigned char* AggregateTrieStore::newNode(int kind, int column, int offset) {
  const int size = kind == kTextNode ? kTextNodeSize : kByteNodeSize;
  if (nextNode_ + size > nodeChunks_->end) {
    Chunk* c = takeChunk(true);
    if (c == nullptr) {
      failure_ = AggregateRecordStore::OutOfMemory;
      return nullptr;
    }
    c->next = nodeChunks_;
    nodeChunks_ = c;
    nextNode_ = c->data;
  }
  unsigned char* node = nextNode_;
  nextNode_ += size;
  setHeader(node, static_cast<uint32_t>(column) << 8 | static_cast<uint32_t>(kind));
  std::memcpy(node + 4, &offset, 4);
  return node;
}

unsigned char** AggregateTrieStore::childSlot(unsigned char* node, const unsigned char* const* cols) const {
  const uint32_t h = headerOf(node);
  const unsigned char* v = cols[h >> 8];
  const int32_t offset = offsetOf(node);
  if ((h & 0xFF) == kByteNode) return slots(node) + v[offset];
  int units;
  const unsigned char* u = decodeText(v, &units);
  if (units < 0) return slots(node);
  // The offset counts bytes of UTF-16 content. With offset 4, the 4-byte text "ab" is too short
  // and takes slot 1, while "abc" takes slot 2 plus the value of its byte 4.
  if (2 * units > offset) return slots(node) + 2 + u[offset];
  return slots(node) + 1;
}

bool AggregateTrieStore::insert(const unsigned char* const* cols) {
  if (failure_ != AggregateRecordStore::NoFailure) return false;
  unsigned char** slot = childSlot(root_, cols);
  while (*slot != nullptr && (headerOf(*slot) & 0xFF) != kRecord) slot = childSlot(*slot, cols);

  const int length = AggregateRecordStore::packedKeySize(packer_, cols);
  if (static_cast<int64_t>(length) + 16 >= chunkSize_) {
    failure_ = AggregateRecordStore::KeyTooLong;
    failedKeyLength_ = length;
    return false;
  }
  // Room is needed even for a known key, because the key is packed into the chunk before it is
  // compared.
  if (length >= recordLimit_ - writePos_ && !startRecordChunk()) return false;

  if (*slot == nullptr) {
    AggregateRecordStore::packKey(packer_, cols, writePos_);
    completeRecord(slot, cols, length);
    return true;
  }

  unsigned char* record = *slot;
  const int oldLength = static_cast<int>(headerOf(record) >> 8);
  const unsigned char* oldKey = record + 4;
  unsigned char* key = writePos_;
  AggregateRecordStore::packKey(packer_, cols, key);
  const int shorter = oldLength < length ? oldLength : length;
  const int matched = equalPrefix(oldKey, key, shorter);
  // Equal bytes up to the shorter length are not enough: the lengths must agree too. On a match
  // writePos_ has not moved, so the next row's key overwrites this copy.
  if (oldLength == length && matched == length) {
    update_(cols, record + 4 + oldLength, context_);
    return true;
  }
  if (!splitRecord(slot, oldKey, oldLength, key, length, matched)) return false;
  // The new node's slot for the new key, found again by the row's own bytes.
  completeRecord(childSlot(*slot, cols), cols, length);
  return true;
}

// Puts a new node in *slot that separates the two keys and hangs the old record under it; the new
// key's slot stays empty for insert to fill. *slot changes last, so a failed allocation leaves the
// trie as it was.
bool AggregateTrieStore::splitRecord(unsigned char** slot, const unsigned char* oldKey, int oldLength,
                                       const unsigned char* newKey, int newLength, int matched) {
  unsigned char* oldRecord = *slot;
  const int nKey = packer_.nKey(), nFloat = packer_.nFloat();
  unsigned char* node;
  if (matched < 4 * nKey + 8 * nFloat) {
    const bool inKeys = matched < 4 * nKey;
    // Packed columns run in reverse slot order within their type: Keys of 4 bytes, then floats of
    // 8. With two Keys and one float, matched = 5 gives slot 2 - 1 - 1 = 0 at offset 1, and
    // matched = 9 gives slot 3 - 1 - 0 = 2 at offset 1.
    const int slotIndex = inKeys ? nKey - 1 - matched / 4 : nKey + nFloat - 1 - (matched - 4 * nKey) / 8;
    const int offset = inKeys ? matched % 4 : (matched - 4 * nKey) % 8;
    node = newNode(kByteNode, packer_.columnOfSlot(slotIndex), offset);
    if (node == nullptr) return false;
    slots(node)[oldKey[matched]] = oldRecord;
  } else {
    const unsigned char* a = oldKey + packer_.fixedSize();
    const unsigned char* b = newKey + packer_.fixedSize();
    node = nullptr;
    // Texts vary in size, so the differing column is found by stepping through both keys text by
    // text.
    for (int s = 0; s < packer_.nText(); ++s) {
      const int sizeA = textEncodedSize(a), sizeB = textEncodedSize(b);
      if (sizeA == sizeB && equalPrefix(a, b, sizeA) == sizeA) {
        a += sizeA;
        b += sizeB;
        continue;
      }
      int unitsA, unitsB;
      const unsigned char* ua = decodeText(a, &unitsA);
      decodeText(b, &unitsB);
      // Stays 0 when one text is null, as slot 0 already separates it. If one text is the start of
      // the other, the offset is the shorter one's byte count: "ab" and "abc" give 4.
      int offset = 0;
      if (unitsA >= 0 && unitsB >= 0) {
        const unsigned char* ub = decodeText(b, &unitsB);
        const int bytesA = 2 * unitsA, bytesB = 2 * unitsB;
        const int common = bytesA < bytesB ? bytesA : bytesB;
        offset = equalPrefix(ua, ub, common);
      }
      node = newNode(kTextNode, packer_.columnOfSlot(packer_.ncol() - 1 - s), offset);
      if (node == nullptr) return false;
      // The old record's child, chosen as a row with the old text would choose it.
      if (unitsA < 0)
        slots(node)[0] = oldRecord;
      else if (2 * unitsA > offset)
        slots(node)[2 + ua[offset]] = oldRecord;
      else
        slots(node)[1] = oldRecord;
      break;
    }
    (void)oldLength;
    (void)newLength;
    if (node == nullptr) return false;  // equal keys are matched before; kept for safety
  }
  *slot = node;
  return true;
}

// With a 12-byte key and an 8-byte value, writePos_ advances by 12 + 8 + 4 = 24, the 4 being the
// next header word. create_ comes last and gets value bytes that are not initialised.
void AggregateTrieStore::completeRecord(unsigned char** slot, const unsigned char* const* cols, int length) {
  unsigned char* record = writePos_ - 4;
  setHeader(record, static_cast<uint32_t>(length) << 8 | kRecord);
  unsigned char* value = writePos_ + length;
  writePos_ += length + valueSize_ + 4;
  setHeader(writePos_ - 4, kEndOfChunk);
  *slot = record;
  ++recordCount_;
  create_(cols, value, context_);
}

void AggregateTrieStore::beginIteration() {
  cursorChunk_ = recordChunks_;
  cursor_ = cursorChunk_ != nullptr ? cursorChunk_->data : nullptr;
  if (cursorChunk_ != nullptr && writePos_ > cursorChunk_->data && writePos_ <= cursorChunk_->end)
    setHeader(writePos_ - 4, kEndOfChunk);
}

unsigned char* AggregateTrieStore::next(int* keyLength) {
  while (cursorChunk_ != nullptr) {
    if (cursor_ + 4 <= cursorChunk_->end) {
      const uint32_t h = headerOf(cursor_);
      if ((h & 0xFF) == kRecord) {
        const int length = static_cast<int>(h >> 8);
        unsigned char* key = cursor_ + 4;
        cursor_ = key + length + valueSize_;
        *keyLength = length;
        return key;
      }
    }
    // Any other header ends the chunk, so an empty chunk is passed over. The cursor moves only to
    // older chunks: records in a chunk started during the walk are not reached.
    cursorChunk_ = cursorChunk_->next;
    cursor_ = cursorChunk_ != nullptr ? cursorChunk_->data : nullptr;
  }
  return nullptr;
}

// Follows the same path as insert but compares no key, so a row that was never added can report
// the node of another key's record.
AggregateTrieStore::NodeInfo AggregateTrieStore::parentNodeOf(const unsigned char* const* cols) const {
  NodeInfo info;
  if (root_ == nullptr) return info;
  unsigned char* node = root_;
  for (;;) {
    unsigned char** slot = childSlot(node, cols);
    if (*slot == nullptr) return NodeInfo();
    if ((headerOf(*slot) & 0xFF) == kRecord) {
      const uint32_t h = headerOf(node);
      info.kind = static_cast<int>(h & 0xFF);
      info.column = static_cast<int>(h >> 8);
      info.offset = offsetOf(node);
      return info;
    }
    node = *slot;
  }
}
