/*
 * Groups rows by key: insert looks a row's key up in a hash index and either calls update_ on the
 * value found or appends a new record and calls create_. Records lie back to back in chunks as a
 * 4-byte header, the packed key and the value; they do not move, so index slots can point at them
 * and be copied to a larger index. insert expects the hash and length that hashOf and
 * packedKeySize give for the same row. beginIteration and next walk the records by their headers,
 * as the destructor does to call delete_. Once failure_ is set, insert refuses further rows.
 */
#include "actions/transform/AggregateRecordStore.h"

#include <QRandomGenerator>

#include <cstring>

#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/BigAlloc.h"

namespace {

// A header holds the kind in its low byte and the key length above it: a 12-byte key gives 12 << 8
// | 2 = 3074. next leaves a chunk at any kind other than kRecord.
constexpr uint32_t kRecord = 2;
constexpr uint32_t kEndOfChunk = 3;
constexpr int kFirstIndexBits = 12;
// Slots a prefetch looks at before it gives up on a row (a long run of other tags).
constexpr int kPrefetchProbes = 4;
// Bytes of a record and of a side block fetched ahead: the header, a short key and the value;
// the accumulator's numeric part.
constexpr int kPrefetchRecordBytes = 48;
constexpr int kPrefetchSideBytes = 128;

uint32_t headerOf(const unsigned char* p) {
  uint32_t h;
  std::memcpy(&h, p, 4);
  return h;
}
void setHeader(unsigned char* p, uint32_t h) { std::memcpy(p, &h, 4); }

// The hash: 64x64->128-bit multiplies folded to 64 bits, over 16 bytes at a time.
constexpr uint64_t kMix0 = 0xa0761d6478bd642full;
constexpr uint64_t kMix1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kMix2 = 0x8ebc6af09c88c6e3ull;

uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}
uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Widened to 64 bits so that hashBytes can shift the result left by 32 without losing it.
uint64_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Equality of n bytes, 8 at a time (the last word may overlap the one before).
bool sameBytes(const unsigned char* a, const unsigned char* b, int n) {
  if (n >= 8) {
    for (int i = 0; i + 8 < n; i += 8)
      if (load64(a + i) != load64(b + i)) return false;
    return load64(a + n - 8) == load64(b + n - 8);
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

uint64_t hashBytes(const unsigned char* p, uint64_t n, uint64_t h) {
  uint64_t a, b;
  if (n <= 16) {
    if (n >= 4) {
      // m spreads the four reads so that they cover every byte, overlapping where needed: 6 bytes
      // give m = 0 and reads at 0 and 2; 10 bytes give m = 4 and reads at 0, 4, 6 and 2.
      const uint64_t m = (n >> 3) << 2;
      a = load32(p) << 32 | load32(p + m);
      b = load32(p + n - 4) << 32 | load32(p + n - 4 - m);
    } else if (n > 0) {
      a = uint64_t(p[0]) << 16 | uint64_t(p[n >> 1]) << 8 | p[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    uint64_t left = n;
    while (left > 16) {
      h = fold(load64(p) ^ kMix1, load64(p + 8) ^ h);
      p += 16;
      left -= 16;
    }
    // The tail is the last 16 bytes of the input and may reach back into what the loop took: 40
    // bytes leave 8, and bytes 24 to 39 are read here.
    a = load64(p + left - 16);
    b = load64(p + left - 8);
  }
  return fold(kMix1 ^ n, fold(a ^ kMix1, b ^ h));
}

}  // namespace

// Must equal the byte count packKey writes, since insert places the value this far after the start
// of the key.
int AggregateRecordStore::packedKeySize(const BufferWriter& w, const unsigned char* const* cols) {
  int size = w.fixedSize();
  const int firstText = w.nKey() + w.nFloat();
  for (int s = 0; s < w.nText(); ++s) {
    int units;
    decodeText(cols[w.columnOfSlot(firstText + s)], &units);
    size += units < 0 ? 1 : textPrefixSize(static_cast<uint32_t>(units) + 1) + 2 * units;
  }
  return size;
}

unsigned char* AggregateRecordStore::packKey(const BufferWriter& w, const unsigned char* const* cols,
                                             unsigned char* out) {
  // Each kind in selection order, which is from the kind's top slot down (as the writer's
  // reader expects).
  const int nKey = w.nKey(), nFloat = w.nFloat();
  for (int s = nKey - 1; s >= 0; --s, out += 4) std::memcpy(out, cols[w.columnOfSlot(s)], 4);
  for (int s = nKey + nFloat - 1; s >= nKey; --s, out += 8) std::memcpy(out, cols[w.columnOfSlot(s)], 8);
  for (int s = w.ncol() - 1; s >= nKey + nFloat; --s) {
    int units;
    const unsigned char* u = decodeText(cols[w.columnOfSlot(s)], &units);
    if (units < 0) {
      *out++ = kNullTextByte;
      continue;
    }
    out = encodeTextPrefix(out, static_cast<uint32_t>(units) + 1);
    std::memcpy(out, u, 2 * static_cast<size_t>(units));
    out += 2 * units;
  }
  return out;
}

namespace {

// Bytes from one side block to the next: a block of up to 64 bytes takes a power of two that
// divides a cache line, a longer one whole lines.
int sideStrideFor(int sideSize) {
  // Sizes 5, 20, 64 and 100 give strides 8, 32, 64 and 128; a stride of 0 means the store has no
  // side blocks.
  if (sideSize <= 0) return 0;
  if (sideSize > 64) return (sideSize + 63) & ~63;
  int stride = 8;
  while (stride < sideSize) stride *= 2;
  return stride;
}

}  // namespace

// A failed allocation shows only in failure_, which makes the first insert return false. seed_ is
// drawn per store, so a hash is of use only to the store that made it.
AggregateRecordStore::AggregateRecordStore(const OneRow* first, const QVector<int>& groupBy, RowCallback create,
                                           RowCallback update, DeleteCallback del, int valueSize, void* context,
                                           int chunkSize, int sideSize)
    : chunkSize_(chunkSize),
      valueSize_(valueSize),
      create_(create),
      update_(update),
      delete_(del),
      context_(context),
      sideStride_(sideStrideFor(sideSize)),
      seed_(QRandomGenerator::global()->generate64()) {
  Q_ASSERT(sideStride_ == 0 || valueSize_ >= 8);
  packer_.initForAggr(first, groupBy);
  // Side chunks hold a power of two of blocks, so that a record number finds its block with a
  // shift and a mask.
  if (sideStride_ > 0) {
    // The first side chunk gets sideFirst_ blocks, later ones 1 << sideShift_, with a byte limit
    // four times as high. Starting from 1 and 0, a chunk size of 65536 and a stride of 64 lead to
    // 1024 blocks and a shift of 12, which is 4096 blocks.
    while (sideFirst_ < (uint64_t(1) << 30) && 2 * sideFirst_ * uint64_t(sideStride_) <= uint64_t(chunkSize_))
      sideFirst_ *= 2;
    while (sideShift_ < 30 && (uint64_t(2) << sideShift_) * uint64_t(sideStride_) <= 4 * uint64_t(chunkSize_))
      ++sideShift_;
  }
  sideMask_ = (uint64_t(1) << sideShift_) - 1;
  if (!startRecordChunk() || !growIndex()) failure_ = OutOfMemory;
}

AggregateRecordStore::~AggregateRecordStore() {
  if (recordChunks_ != nullptr) {
    // delete_ has to run while record and side chunks are still allocated, since a value points
    // into its side block.
    beginIteration();
    int length;
    while (unsigned char* key = next(&length)) delete_(key + length, context_, key);
  }
  while (recordChunks_ != nullptr) {
    Chunk* older = recordChunks_->next;
    bigFree(recordChunks_->data);
    delete recordChunks_;
    recordChunks_ = older;
  }
  for (unsigned char* side : sideChunks_) bigFree(side);
  bigFree(index_);
}

AggregateRecordStore::Chunk* AggregateRecordStore::takeChunk(uint64_t size) {
  unsigned char* data = static_cast<unsigned char*>(bigMalloc(size));
  if (data == nullptr) return nullptr;
  return new Chunk{data, data + size, nullptr};
}

bool AggregateRecordStore::startRecordChunk() {
  Chunk* c = takeChunk(static_cast<uint64_t>(chunkSize_));
  if (c == nullptr) {
    failure_ = OutOfMemory;
    return false;
  }
  // The old chunk's pending header becomes 0, so a walk moves on from there; the room behind it
  // stays unused.
  if (recordChunks_ != nullptr) setHeader(writePos_ - 4, 0);
  c->next = recordChunks_;
  recordChunks_ = c;
  writePos_ = c->data + 4;
  // Holds back the value and the header after it: a key that ends before this limit leaves place
  // for both.
  recordLimit_ = c->end - valueSize_ - 4;
  setHeader(writePos_ - 4, kEndOfChunk);
  return true;
}

bool AggregateRecordStore::growIndex() {
  const int bits = indexBits_ == 0 ? kFirstIndexBits : indexBits_ + 1;
  // A position is the top bits of a 32-bit tag.
  if (bits > 32) {
    failure_ = OutOfMemory;
    return false;
  }
  const uint64_t slots = uint64_t(1) << bits;
  Slot* grown = static_cast<Slot*>(bigMalloc(slots * sizeof(Slot)));
  if (grown == nullptr) {
    failure_ = OutOfMemory;
    return false;
  }
  std::memset(static_cast<void*>(grown), 0, slots * sizeof(Slot));
  const uint64_t mask = slots - 1;
  const uint64_t oldSlots = indexBits_ == 0 ? 0 : uint64_t(1) << indexBits_;
  for (uint64_t i = 0; i < oldSlots; ++i) {
    const Slot s = index_[i];
    if (s.tagAndNumber == 0) continue;
    // The stored tag is enough to place an entry, so no key is read. Tag 0xC0000000 goes from
    // position 3072 with 12 bits to 6144 with 13.
    uint64_t p = (s.tagAndNumber >> 32) >> (32 - bits);
    while (grown[p].tagAndNumber != 0) p = (p + 1) & mask;
    grown[p] = s;
  }
  bigFree(index_);
  index_ = grown;
  indexBits_ = bits;
  indexMask_ = mask;
  return true;
}

bool AggregateRecordStore::roomForRecord() {
  const uint64_t count = static_cast<uint64_t>(recordCount_) + 1;
  // Keeps at least half the slots empty, so a search that runs to an empty slot comes to an end.
  // 4096 slots take 2048 records; the next record doubles them.
  if (count * 2 > (uint64_t(1) << indexBits_) && !growIndex()) return false;
  const uint64_t chunk = sideChunkOf(static_cast<uint64_t>(recordCount_));
  if (sideStride_ > 0 && chunk >= sideChunks_.size()) {
    const uint64_t blocks = chunk == 0 ? sideFirst_ : uint64_t(1) << sideShift_;
    void* side = bigMalloc(blocks * static_cast<uint64_t>(sideStride_));
    if (side == nullptr) {
      failure_ = OutOfMemory;
      return false;
    }
    sideChunks_.push_back(static_cast<unsigned char*>(side));
  }
  return true;
}

uint64_t AggregateRecordStore::probe(uint32_t tag) const {
  for (uint64_t p = home(tag);; p = (p + 1) & indexMask_) {
    const uint64_t s = index_[p].tagAndNumber;
    if (s == 0 || uint32_t(s >> 32) == tag) return p;
  }
}

uint64_t AggregateRecordStore::hashOf(const unsigned char* const* cols) const {
  const BufferWriter& w = packer_;
  uint64_t h = seed_;
  const int nKey = w.nKey(), nFixed = nKey + w.nFloat();
  // Fixed cells are hashed by their raw bits, the same bits keyIs compares, so keys it calls equal
  // get equal hashes.
  for (int s = 0; s < nKey; ++s) h = fold(load32(cols[w.columnOfSlot(s)]) ^ kMix0, h ^ kMix2);
  for (int s = nKey; s < nFixed; ++s) h = fold(load64(cols[w.columnOfSlot(s)]) ^ kMix0, h ^ kMix2);
  for (int s = nFixed; s < w.ncol(); ++s) {
    int units;
    const unsigned char* u = decodeText(cols[w.columnOfSlot(s)], &units);
    // A null text (units -1) and an empty one hash apart.
    h = hashBytes(u, units < 0 ? 0 : 2 * static_cast<uint64_t>(units), h + static_cast<uint64_t>(units + 2));
  }
  return h;
}

void AggregateRecordStore::prefetchSlot(uint64_t hash) const {
  if (index_ != nullptr) __builtin_prefetch(&index_[home(uint32_t(hash >> 32))]);
}

// Reads the slot itself, so it gains from a prefetchSlot made some rows earlier. A tag shared with
// another key may fetch the wrong record, which costs time but changes no result.
void AggregateRecordStore::prefetchRecord(uint64_t hash) const {
  if (index_ == nullptr) return;
  const uint32_t tag = uint32_t(hash >> 32);
  uint64_t p = home(tag);
  for (int i = 0; i < kPrefetchProbes; ++i, p = (p + 1) & indexMask_) {
    const Slot& s = index_[p];
    if (s.tagAndNumber == 0) return;
    if (uint32_t(s.tagAndNumber >> 32) != tag) continue;
    __builtin_prefetch(s.record);
    __builtin_prefetch(s.record + kPrefetchRecordBytes - 1);
    if (sideStride_ > 0) {
      const unsigned char* side = sideBlock(uint32_t(s.tagAndNumber) - 1);
      for (int at = 0; at < sideStride_ && at < kPrefetchSideBytes; at += 64) __builtin_prefetch(side + at);
    }
    return;
  }
}

// Walks key in the order packKey wrote it, from each kind's top slot down. insert compares headers
// first, so both keys have the same packed length here.
bool AggregateRecordStore::keyIs(const unsigned char* key, const unsigned char* const* cols) const {
  const BufferWriter& w = packer_;
  const int nKey = w.nKey(), nFixed = nKey + w.nFloat();
  for (int s = nKey - 1; s >= 0; --s, key += 4)
    if (load32(key) != load32(cols[w.columnOfSlot(s)])) return false;
  for (int s = nFixed - 1; s >= nKey; --s, key += 8)
    if (load64(key) != load64(cols[w.columnOfSlot(s)])) return false;
  for (int s = w.ncol() - 1; s >= nFixed; --s) {
    int stored, units;
    const unsigned char* a = decodeText(key, &stored);
    const unsigned char* b = decodeText(cols[w.columnOfSlot(s)], &units);
    if (stored != units) return false;
    if (units <= 0) {
      // No characters follow a null or empty text, so the next text starts where decodeText
      // stopped.
      key = a;
      continue;
    }
    if (!sameBytes(a, b, 2 * units)) return false;
    key = a + 2 * units;
  }
  return true;
}

bool AggregateRecordStore::insert(const unsigned char* const* cols, uint64_t hash, int length) {
  if (failure_ != NoFailure) return false;
  if (static_cast<int64_t>(length) + 16 >= chunkSize_) {
    failure_ = KeyTooLong;
    failedKeyLength_ = length;
    return false;
  }
  if (length >= recordLimit_ - writePos_ && !startRecordChunk()) return false;

  const uint32_t tag = uint32_t(hash >> 32);
  const uint32_t header = static_cast<uint32_t>(length) << 8 | kRecord;
  uint64_t p = home(tag);
  for (;; p = (p + 1) & indexMask_) {
    const Slot& s = index_[p];
    if (s.tagAndNumber == 0) break;
    if (uint32_t(s.tagAndNumber >> 32) != tag) continue;
    // The side block is wanted as soon as the key matches: ask for it with the record.
    if (sideStride_ > 0) __builtin_prefetch(sideBlock(uint32_t(s.tagAndNumber) - 1));
    // Cheapest test first: the tag above, then kind and length in one header comparison, then the
    // key's bytes.
    if (headerOf(s.record) == header && keyIs(s.record + 4, cols)) {
      update_(cols, s.record + 4 + length, context_);
      return true;
    }
  }

  const int bits = indexBits_;
  // The index and the side chunk get their room before a byte of the record is written, so a
  // failure here leaves the existing records as they were.
  if (!roomForRecord()) return false;
  if (indexBits_ != bits) p = probe(tag);
  // The record takes over the pending header, 4 bytes before writePos_. With a 12-byte key and a
  // 16-byte value, a record at offset 0 moves writePos_ from 4 to 36 and the end mark to 32.
  unsigned char* record = writePos_ - 4;
  setHeader(record, header);
  packKey(packer_, cols, writePos_);
  unsigned char* value = writePos_ + length;
  writePos_ += length + valueSize_ + 4;
  setHeader(writePos_ - 4, kEndOfChunk);
  const uint64_t number = static_cast<uint64_t>(recordCount_++);
  // number + 1 keeps the entry from being zero, which means an empty slot, even for tag 0 and
  // record 0.
  index_[p] = Slot{uint64_t(tag) << 32 | (number + 1), record};
  if (sideStride_ > 0) {
    unsigned char* side = sideBlock(number);
    // The value's first bytes hold the side block's address, stored before create_ runs so that
    // the callback can reach the block.
    std::memcpy(value, &side, sizeof side);
  }
  create_(cols, value, context_);
  return true;
}

// The walk goes from the newest chunk to the oldest, and in order of insertion inside each.
void AggregateRecordStore::beginIteration() {
  cursorChunk_ = recordChunks_;
  cursor_ = cursorChunk_ != nullptr ? cursorChunk_->data : nullptr;
  if (cursorChunk_ != nullptr && writePos_ > cursorChunk_->data && writePos_ <= cursorChunk_->end)
    setHeader(writePos_ - 4, kEndOfChunk);
}

// Returns the key of the next record, whose value starts at key + *keyLength, or null once the
// chunks are used up; *keyLength is then left unset.
unsigned char* AggregateRecordStore::next(int* keyLength) {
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
    cursorChunk_ = cursorChunk_->next;
    cursor_ = cursorChunk_ != nullptr ? cursorChunk_->data : nullptr;
  }
  return nullptr;
}
