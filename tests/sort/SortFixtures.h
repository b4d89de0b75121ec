#pragma once
// Builders for key records and encoded texts used by the sort-engine tests.

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sort/SortKeyRecord.h"

namespace sortfixtures {

// How the length prefix of a text is written: the writers' shortest form, or the forms the
// CSV reader writes in place (one byte up to L = 127, two bytes up to L = 16383).
enum class Prefix { Shortest, OneByte, TwoBytes };

// Owns encoded texts; the pointers stay valid while the store lives.
class TextStore {
 public:
  const unsigned char* missing() { return add({0x80}); }
  const unsigned char* text(const std::u16string& s, Prefix form = Prefix::Shortest) {
    const uint32_t l = static_cast<uint32_t>(s.size()) + 1;
    std::vector<unsigned char> v;
    if (form == Prefix::OneByte || (form == Prefix::Shortest && l < 127)) {
      v.push_back(static_cast<unsigned char>(0x80 | l));
    } else if (form == Prefix::TwoBytes || (l >> 7) < 127) {
      v.push_back(static_cast<unsigned char>(l & 0x7F));
      v.push_back(static_cast<unsigned char>(0x80 | (l >> 7)));
    } else {
      v.push_back(static_cast<unsigned char>(l & 0x7F));
      v.push_back(static_cast<unsigned char>((l >> 7) & 0x7F));
      v.push_back(static_cast<unsigned char>(0x80 | (l >> 14)));
    }
    const size_t at = v.size();
    v.resize(at + 2 * s.size());
    if (!s.empty()) std::memcpy(v.data() + at, s.data(), 2 * s.size());
    return add(std::move(v));
  }

 private:
  // Texts are laid in large blocks so that a million of them cost a few allocations.
  const unsigned char* add(std::vector<unsigned char> v) {
    if (v.size() > kBlock / 4) {
      big_.push_back(std::move(v));
      return big_.back().data();
    }
    if (blocks_.empty() || used_ + v.size() > kBlock) {
      blocks_.emplace_back(kBlock);
      used_ = 0;
    }
    unsigned char* p = blocks_.back().data() + used_;
    std::memcpy(p, v.data(), v.size());
    used_ += v.size();
    return p;
  }
  static constexpr size_t kBlock = 1 << 20;
  std::deque<std::vector<unsigned char>> blocks_;
  std::deque<std::vector<unsigned char>> big_;
  size_t used_ = 0;
};

// n records of the given letters in one block, 8-byte aligned.
class RecordSet {
 public:
  RecordSet(int n, const std::vector<uint32_t>& letters)
      : fields_(static_cast<int>(letters.size())), words_(2 + 2 * fields_),
        memory_(static_cast<size_t>(n) * words_ + 1) {
    for (int i = 0; i < n; ++i) {
      SortKeyRecord* r = reinterpret_cast<SortKeyRecord*>(memory_.data() + static_cast<size_t>(i) * words_);
      r->fieldCount = fields_;
      r->tag = i;
      r->row = nullptr;
      for (int f = 0; f < fields_; ++f) {
        r->keySlots()[f].type = letters[f];
        r->keySlots()[f].bits = 0;
      }
      pointers_.push_back(r);
    }
  }
  SortKeyRecord* operator[](int i) { return pointers_[i]; }
  SortKeySlot& slot(int i, int f) { return pointers_[i]->keySlots()[f]; }
  // The pointer array, in input order until a sort moves it.
  std::vector<SortKeyRecord*>& pointers() { return pointers_; }
  int size() const { return static_cast<int>(pointers_.size()); }

 private:
  int fields_;
  size_t words_;
  std::vector<uint64_t> memory_;
  std::vector<SortKeyRecord*> pointers_;
};

inline double doubleOfBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

}  // namespace sortfixtures
