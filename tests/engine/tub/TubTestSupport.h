#pragma once
// Helpers of the Tub file tests: a write stream in memory that can refuse to seek or fail on
// request, deterministic rows of every column type, and byte helpers.

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/MyWriteFile.h"

namespace tubtest {

// Writes into a byte array the test keeps. canSeek as asked; failAt > 0 makes the write that
// would pass that many bytes fail (leaving errno at failErrno when that is set, as the system
// does); the other flags make seek, flush or close fail.
class MemoryWriteFile : public MyWriteFile {
 public:
  MemoryWriteFile(QByteArray* out, bool seekable) : out_(out) { canSeek = seekable; }
  int64_t failAt = -1;
  int failErrno = 0;
  bool failSeek = false;
  bool failClose = false;
  bool failFlush = false;

  using MyWriteFile::write;
  bool isOpen() override { return open_; }
  char seek(uint64_t position) override {
    if (!canSeek || failSeek || position > uint64_t(out_->size())) return 1;
    pos_ = position;
    return 0;
  }
  uint64_t pos() override { return pos_; }
  int write(const void* data, uint32_t length) override {
    if (failAt >= 0 && int64_t(pos_ + length) > failAt) {
      if (failErrno != 0) errno = failErrno;
      return 1;
    }
    if (pos_ + length > uint64_t(out_->size())) out_->resize(int(pos_ + length));
    std::memcpy(out_->data() + pos_, data, length);
    pos_ += length;
    return 0;
  }
  char flush() override { return failFlush ? 1 : 0; }
  char close(const void* lastData, uint32_t length) override {
    if (!open_) return 0;
    open_ = false;
    char r = 0;
    if (length) r = char(write(lastData, length) != 0);
    return failClose ? 1 : r;
  }

 private:
  QByteArray* out_;
  uint64_t pos_ = 0;
  bool open_ = true;
};

// Metadata with one column per letter of types, named "c0", "c1" ...
inline PinOutMetaData metaOf(const char* types) {
  PinOutMetaData m;
  for (int i = 0; types[i]; ++i) {
    m.metaInfos.append(MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(types[i]), -1));
    m.colNames.append(QStringLiteral("c%1").arg(i));
  }
  return m;
}

// Rows whose values follow from the row number alone, so that a reader can check every value
// without keeping the table: missing values, empty and long texts included.
class RowMaker {
 public:
  RowMaker(PinOutMetaData* meta, const char* types) : types_(types), row_(meta) {
    row_.setNumberOfColumns(int(std::strlen(types)));
  }
  // The row number i; its values live until the next call.
  const OneRow* make(uint64_t i) {
    arena_.reset();
    uint64_t state = i * 0x9E3779B97F4A7C15ull + 1;
    for (int c = 0; types_[c]; ++c) {
      const uint64_t r = next(&state);
      const bool missing = r % 17 == 0;
      if (types_[c] == 'K') {
        row_.setColAsKey(c, &arena_, missing ? kMissingKey : uint32_t(r >> 20));
      } else if (types_[c] == 'F') {
        double d;
        const uint64_t bits = kMissingFloatBits;
        if (missing)
          std::memcpy(&d, &bits, 8);
        else
          d = double(int64_t(r >> 11)) / 977.0 - 1e12;
        row_.setColAsDouble(c, &arena_, d);
      } else {
        int units = int((r >> 8) % 24);
        if ((r >> 40) % 20000 == 0) units = 17000 + int((r >> 16) % 30000);  // a long text
        if (missing) {
          row_.setNull(c);
        } else {
          unsigned char* v = arena_.alloc(memConsumptionInByte(units));
          if (chars_.size() < size_t(units) + 1) chars_.resize(size_t(units) + 1);
          for (int u = 0; u < units; ++u) chars_[size_t(u)] = static_cast<unsigned short>(0x20 + (r + u * 31) % 0x4E00);
          bytesFromUnits(v, chars_.data(), units);
          row_.setCol(c, v);
        }
      }
    }
    return &row_;
  }

 private:
  static uint64_t next(uint64_t* s) {
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  const char* types_;
  OneRow row_;
  RowBuffer arena_;
  std::vector<unsigned short> chars_;
};

// Equality of two rows of the same types, value by value.
inline bool sameValues(const OneRow* a, const OneRow* b, const char* types, QString* why) {
  const int n = int(std::strlen(types));
  if (a->sz() != n || b->sz() != n) {
    *why = QStringLiteral("column count %1 / %2").arg(a->sz()).arg(b->sz());
    return false;
  }
  for (int c = 0; c < n; ++c) {
    const unsigned char* x = a->getAllColForRead()[c];
    const unsigned char* y = b->getAllColForRead()[c];
    const int size = types[c] == 'K' ? 4 : types[c] == 'F' ? 8 : textEncodedSize(x);
    const int other = types[c] == 'K' ? 4 : types[c] == 'F' ? 8 : textEncodedSize(y);
    if (size != other || std::memcmp(x, y, size_t(size)) != 0) {
      *why = QStringLiteral("column %1 differs").arg(c);
      return false;
    }
  }
  return true;
}

inline void put32(QByteArray* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->append(char((v >> (8 * i)) & 0xFF));
}
inline uint32_t get32(const QByteArray& b, int at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}
inline QByteArray hexBytes(const char* hex) { return QByteArray::fromHex(QByteArray(hex)); }

}  // namespace tubtest
