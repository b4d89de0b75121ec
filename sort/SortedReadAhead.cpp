#include "sort/SortedReadAhead.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "engine/model/BufferWriter.h"
#include "sort/SortKeyRecord.h"

namespace {

// Records ahead whose key record and packed row are fetched while the worker copies: the
// copy stalls on memory otherwise, the records lying in input order. Three lines cover the
// record's header and the start of a typical row.
constexpr int64_t kPrefetchDistance = 24;

inline void prefetchRecord(const SortKeyRecord* r) {
  const char* p = reinterpret_cast<const char*>(r);
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
  __builtin_prefetch(p + 128);
}

}  // namespace

bool SortedReadAhead::start(SortKeyRecord* const* records, int64_t count, int64_t blockBytes) {
  stop();
  if (count <= 0 || blockBytes <= 0) return false;
  memory_ = static_cast<unsigned char*>(std::malloc(size_t(stagingBytes(blockBytes))));
  if (memory_ == nullptr) return false;
  records_ = records;
  count_ = count;
  blockBytes_ = blockBytes;
  for (int s = 0; s < 2; ++s) slots_[s] = Slot{memory_ + s * blockBytes, 0, 0, false, false};
  slotSequence_ = -1;
  rowsLeft_ = 0;
  at_ = nullptr;
  stopping_ = false;
  try {
    worker_ = std::thread(&SortedReadAhead::work, this);
  } catch (const std::system_error&) {
    // No thread to be had: the caller walks the records itself.
    std::free(memory_);
    memory_ = nullptr;
    return false;
  }
  return true;
}

void SortedReadAhead::stop() {
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  std::free(memory_);
  memory_ = nullptr;
  records_ = nullptr;
  count_ = 0;
}

void SortedReadAhead::work() {
  int64_t next = 0;
  for (int64_t sequence = 0; next < count_; ++sequence) {
    Slot& slot = slots_[sequence % 2];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !slot.filled; });
      if (stopping_) return;
    }
    slot.first = next;
    slot.inPlace = records_[next]->tag > blockBytes_;
    if (slot.inPlace) {
      ++next;
    } else {
      unsigned char* at = slot.bytes;
      const unsigned char* const end = slot.bytes + blockBytes_;
      for (; next < count_; ++next) {
        if (next + kPrefetchDistance < count_) prefetchRecord(records_[next + kPrefetchDistance]);
        const SortKeyRecord* r = records_[next];
        const int64_t s = r->tag;
        if (s > end - at) break;
        std::memcpy(at, r->row, size_t(s));
        at += s;
      }
    }
    slot.end = next;
    // A slot holds at least one row: the first row of a block always fits or goes in place.
    assert(slot.end > slot.first);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.filled = true;
    }
    changed_.notify_all();
  }
}

void SortedReadAhead::enterNextSlot() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (slotSequence_ >= 0) {
    Slot& done = slots_[slotSequence_ % 2];
    // Never more rows than records: the worker has ended after the last one.
    assert(done.end < count_);
    done.filled = false;
    changed_.notify_all();
  }
  ++slotSequence_;
  Slot& slot = slots_[slotSequence_ % 2];
  changed_.wait(lock, [&] { return slot.filled; });
  rowsLeft_ = slot.end - slot.first;
  at_ = slot.bytes;
}

void SortedReadAhead::next(const BufferWriter& packer, unsigned char** cols) {
  if (rowsLeft_ == 0) enterNextSlot();
  const Slot& slot = slots_[slotSequence_ % 2];
  --rowsLeft_;
  if (slot.inPlace) {
    (void)packer.readFromBuffer(cols, static_cast<unsigned char*>(const_cast<void*>(records_[slot.first]->row)));
    return;
  }
  at_ = packer.readFromBuffer(cols, const_cast<unsigned char*>(at_));
  assert(at_ <= slot.bytes + blockBytes_);
}
