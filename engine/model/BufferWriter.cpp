/*
 * Turns a column selection into an index layout once, then uses that layout to pack rows into
 * bytes, size them, skip them, or point back into them. Set-up sorts the selection into key, float
 * and text slots; the write array says which source column fills a slot, the read array which
 * pointer is set from it. Packing and reading must walk the slots in the same order, because the
 * bytes carry no column information. A set-up must come first, and a row must be read with the
 * layout that packed it.
 */
#include "engine/model/BufferWriter.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/model/ByteKernels.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"

namespace {

// Sizes below 64 index the kernel table directly, so size must not be negative; larger values go
// through the general copy.
inline void copyValue(unsigned char* dst, const unsigned char* src, int size) {
  if (size < 64)
    copyKernels[size](dst, src);
  else
    copyBytes(dst, src, size);
}

}  // namespace

void BufferWriter::close() {
  // The read indices live in the same block or alias it, so this one free releases both; the nulls
  // make a repeated close harmless.
  std::free(write_);
  write_ = read_ = nullptr;
  nKey_ = nFloat_ = nText_ = 0;
  fixedSize_ = 0;
}

bool BufferWriter::setUp(const OneRow* row, const int* columns, int count, const int* readIndex) {
  close();
  // Checks the whole selection before allocating, so a bad index leaves the writer empty, not half
  // filled.
  for (int i = 0; i < count; ++i) {
    if (columns[i] < 0 || columns[i] >= row->sz()) {
      MainUI::addLog(MainUI::Error,
                     QStringLiteral("cannot find column '%1'").arg(columns[i]));
      return false;
    }
  }
  int nKey = 0, nFloat = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t t = row->getMetaType(columns[i]).type;
    if (t == MetaInfo::Key)
      ++nKey;
    else if (t == MetaInfo::Float)
      ++nFloat;
  }
  const int nText = count - nKey - nFloat;
  if (count > 0) {
    // One block serves both arrays: 3 columns with separate read indices take 6 entries, and read_
    // starts at entry 3.
    const size_t entries = static_cast<size_t>(count) * (readIndex ? 2 : 1);
    write_ = static_cast<int32_t*>(std::malloc(entries * sizeof(int32_t)));
    if (write_ == nullptr) throw std::bad_alloc();
    read_ = readIndex ? write_ + count : write_;
  }
  // Set after the allocation, so a bad_alloc leaves zero counts beside the null arrays.
  nKey_ = nKey;
  nFloat_ = nFloat;
  nText_ = nText;
  fixedSize_ = (nKey + 2 * nFloat) * 4;
  // Slot 0 of a group holds its last selected column: fill each group from its top slot down.
  int key = nKey, flt = nKey + nFloat, txt = count;
  // For columns 4, 1, 7, 2 of types key, float, key, text the groups start from tops 2, 3 and 4,
  // giving write_ = 7, 4, 1, 2 and a fixed size of 16. Walking each group downwards then packs 4,
  // 7, 1, 2.
  for (int i = 0; i < count; ++i) {
    const int32_t t = row->getMetaType(columns[i]).type;
    int slot;
    if (t == MetaInfo::Key)
      slot = --key;
    else if (t == MetaInfo::Float)
      slot = --flt;
    else
      slot = --txt;
    write_[slot] = columns[i];
    if (readIndex) read_[slot] = readIndex[i];
  }
  return true;
}

void BufferWriter::init(const OneRow* row) {
  std::vector<int> cols(static_cast<size_t>(row->sz()));
  for (int i = 0; i < row->sz(); ++i) cols[static_cast<size_t>(i)] = i;
  setUp(row, cols.data(), row->sz(), nullptr);
}

char BufferWriter::init(const OneRow* row, const QVector<int>& cols) {
  return setUp(row, cols.constData(), cols.size(), nullptr) ? 0 : 1;
}

char BufferWriter::initForAggr(const OneRow* row, const QVector<int>& cols) {
  std::vector<int> positions(static_cast<size_t>(cols.size()));
  // With the list 7, 3 the value packed from cols[7] is read back into pointer 0, so the reading
  // side needs just as many pointers as listed columns.
  for (int i = 0; i < cols.size(); ++i) positions[static_cast<size_t>(i)] = i;
  return setUp(row, cols.constData(), cols.size(), positions.data()) ? 0 : 1;
}

void BufferWriter::init(const OneRow* row, int skip, QVector<int>* map) {
  std::vector<int> cols, ranks;
  // Ranks close the gap left by skip: with 4 columns and skip 1, columns 0, 2, 3 get read indices
  // 0, 1, 2. A skip outside the row, such as -1, leaves every column in.
  for (int i = 0; i < row->sz(); ++i) {
    if (i == skip) continue;
    ranks.push_back(static_cast<int>(cols.size()));
    cols.push_back(i);
  }
  setUp(row, cols.data(), static_cast<int>(cols.size()), ranks.data());
  if (map != nullptr) {
    map->resize(static_cast<int>(cols.size()));
    for (size_t r = 0; r < cols.size(); ++r) (*map)[static_cast<int>(r)] = cols[r];
  }
}

char BufferWriter::init(const OneRow* row, const QStringList& names, QVector<int>* map) {
  // Closed before the name lookup, so a missing name cannot leave the previous layout in place.
  close();
  std::vector<int> cols, positions;
  for (int i = 0; i < names.size(); ++i) {
    const int c = row->getIndexOfColumn(names.at(i));
    if (c < 0) {
      MainUI::addLog(MainUI::Error, QStringLiteral("cannot find column '%1'").arg(names.at(i)));
      return 1;
    }
    cols.push_back(c);
    positions.push_back(i);
  }
  if (!setUp(row, cols.data(), static_cast<int>(cols.size()), positions.data())) return 1;
  if (map != nullptr) {
    map->resize(static_cast<int>(cols.size()));
    for (size_t i = 0; i < cols.size(); ++i) (*map)[static_cast<int>(i)] = cols[i];
  }
  return 0;
}

// The one packing loop: keys, then floats, then texts, each group from its top slot down.
// placed(slot, at) learns where the value of each slot went; a bounded pack gives null as soon
// as the next value would pass end.
template <bool Bounded, class Placed>
inline unsigned char* BufferWriter::pack(const unsigned char* const* cols, unsigned char* out,
                                         const unsigned char* end, Placed placed) const {
  // One test covers all keys and floats, since their total size is known; texts vary in length and
  // are tested one at a time below.
  if (Bounded && end - out < fixedSize_) return nullptr;
  const int32_t* w = write_;
  const int fixedSlots = nKey_ + nFloat_;
  for (int s = nKey_ - 1; s >= 0; --s, out += 4) {
    // Copied bytewise because out may be unaligned, for example after a text of odd length in an
    // earlier packed row.
    std::memcpy(out, cols[w[s]], 4);
    placed(s, out);
  }
  for (int s = fixedSlots - 1; s >= nKey_; --s, out += 8) {
    std::memcpy(out, cols[w[s]], 8);
    placed(s, out);
  }
  for (int s = fixedSlots + nText_ - 1; s >= fixedSlots; --s) {
    const unsigned char* v = cols[w[s]];
    const int size = textEncodedSize(v);
    if (Bounded && end - out < size) return nullptr;
    copyValue(out, v, size);
    placed(s, out);
    out += size;
  }
  return out;
}

unsigned char* BufferWriter::writeInBuffer(const unsigned char* const* cols,
                                           unsigned char* out) const {
  return pack<false>(cols, out, nullptr, [](int, unsigned char*) {});
}

unsigned char* BufferWriter::writeInBufferBounded(const unsigned char* const* cols,
                                                  unsigned char* out,
                                                  const unsigned char* end) const {
  return pack<true>(cols, out, end, [](int, unsigned char*) {});
}

unsigned char* BufferWriter::writeInBuffer(const unsigned char* const* cols, unsigned char** dst,
                                           unsigned char* out) const {
  const int32_t* w = write_;
  // Indexed by source column, so entries of unselected columns keep their old values. A column
  // selected twice ends with the address of its later copy.
  return pack<false>(cols, out, nullptr, [dst, w](int s, unsigned char* at) { dst[w[s]] = at; });
}

unsigned char* BufferWriter::writeInBufferForTimeTravel(const unsigned char* const* cols,
                                                        unsigned char** dest,
                                                        unsigned char* out) const {
  // Indexed by slot, not column: with two keys, dest[0] is the second one packed, 4 bytes after
  // dest[1].
  return pack<false>(cols, out, nullptr, [dest](int s, unsigned char* at) { dest[s] = at; });
}

// The one reading loop, in the order of pack; a checked read gives null as soon as a value
// would pass end.
template <bool Checked>
inline unsigned char* BufferWriter::unpack(unsigned char** cols, unsigned char* in,
                                           const unsigned char* end) const {
  // A failure here leaves cols untouched, whereas one at a text below comes after the key and
  // float pointers have been set.
  if (Checked && (in == nullptr || end < in || end - in < fixedSize_)) return nullptr;
  const int32_t* r = read_;
  const int fixedSlots = nKey_ + nFloat_;
  for (int s = nKey_ - 1; s >= 0; --s, in += 4) cols[r[s]] = in;
  // These pointers may be unaligned: a single key before the first float puts it at offset 4.
  for (int s = fixedSlots - 1; s >= nKey_; --s, in += 8) cols[r[s]] = in;
  for (int s = fixedSlots + nText_ - 1; s >= fixedSlots; --s) {
    const int size = Checked ? checkedTextSize(in, end) : textEncodedSize(in);
    if (Checked && size < 0) return nullptr;
    cols[r[s]] = in;
    in += size;
  }
  return in;
}

unsigned char* BufferWriter::readFromBuffer(unsigned char** cols, unsigned char* in) const {
  return unpack<false>(cols, in, nullptr);
}

unsigned char* BufferWriter::readFromBufferChecked(unsigned char** cols, unsigned char* in,
                                                   const unsigned char* end) const {
  return unpack<true>(cols, in, end);
}

unsigned char* BufferWriter::skipBuffer(unsigned char* in) const {
  in += fixedSize_;
  // Texts lie back to back, so the start of the next one is known only from the size of the
  // current one.
  for (int s = 0; s < nText_; ++s) in += textEncodedSize(in);
  return in;
}

unsigned char* BufferWriter::skipBufferChecked(unsigned char* in, const unsigned char* end) const {
  if (in == nullptr || end < in || end - in < fixedSize_) return nullptr;
  in += fixedSize_;
  for (int s = 0; s < nText_; ++s) {
    const int size = checkedTextSize(in, end);
    if (size < 0) return nullptr;
    in += size;
  }
  return in;
}

int BufferWriter::memRowSize(const unsigned char* const* cols) const {
  int size = fixedSize_;
  // Starts at the first text slot; the sum must use the same size function as pack, or a buffer
  // sized by it would not match what is written.
  const int32_t* w = write_ + nKey_ + nFloat_;
  for (int s = 0; s < nText_; ++s) size += textEncodedSize(cols[w[s]]);
  return size;
}

int BufferWriter::indexOf(int column) const {
  // Earlier selections sit in higher slots, so for keys 5, 3, 5 the search for 5 returns slot 2,
  // the first one listed.
  for (int p = ncol() - 1; p >= 0; --p)
    if (write_[p] == column) return p;
  return -1;
}

void BufferWriter::copyFrom(const BufferWriter* other) {
  // Without this test, close would free the arrays about to be copied.
  if (other == this) return;
  close();
  const int count = other->ncol();
  if (count > 0) {
    const bool separateRead = other->read_ != other->write_;
    const size_t entries = static_cast<size_t>(count) * (separateRead ? 2 : 1);
    write_ = static_cast<int32_t*>(std::malloc(entries * sizeof(int32_t)));
    if (write_ == nullptr) throw std::bad_alloc();
    std::memcpy(write_, other->write_, static_cast<size_t>(count) * sizeof(int32_t));
    // Must alias this writer's own block, not other's, which other frees in its own close.
    read_ = write_;
    if (separateRead) {
      read_ = write_ + count;
      std::memcpy(read_, other->read_, static_cast<size_t>(count) * sizeof(int32_t));
    }
  }
  nKey_ = other->nKey_;
  nFloat_ = other->nFloat_;
  nText_ = other->nText_;
  fixedSize_ = other->fixedSize_;
}
