/*
 * Presents a row as an array of pointers to encoded values, either the row's own array or one
 * borrowed from another row. Column setters first switch to the own array and then replace
 * pointers; new values are written to memory from the given RowBuffer, so existing value bytes are
 * not changed. Loading, measuring and reading go by kindOf, which looks at the current metadata,
 * so the types must be in place before values are loaded or set to null. Metadata follows the same
 * borrow-then-copy scheme through copyMeta.
 */
#include "engine/model/OneRow.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/model/ByteKernels.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/TextNumbers.h"
#include "foundation/WideFormat.h"

namespace {

unsigned char** newPointerArray(int n) {
  // At least one entry is requested, because malloc(0) may return null and would then look like a
  // failure.
  void* p = std::malloc(sizeof(unsigned char*) * static_cast<size_t>(n > 0 ? n : 1));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<unsigned char**>(p);
}

inline void copyValue(unsigned char* dst, const unsigned char* src, int size) {
  // The table ends at 63 bytes, so size 64 is the first that goes to copyBytes.
  if (size < 64)
    copyKernels[size](dst, src);
  else
    copyBytes(dst, src, size);
}

inline QString viewUnits(const unsigned short* units, int n) {
  // fromRawData copies nothing, so the units must stay in place as long as the result is used.
  return QString::fromRawData(reinterpret_cast<const QChar*>(units), n);
}

}  // namespace

// cols_ and ownCols_ both start as null, which counts as using the own array. setNumberOfColumns
// or copyFrom must therefore run before a column setter.
OneRow::OneRow(PinOutMetaData* meta) : currentMeta_(meta), ownMeta_(meta) {}

// Frees ownCols_ and not cols_, which may be another row's array.
OneRow::~OneRow() { std::free(ownCols_); }

void OneRow::copyFrom(const OneRow* other) {
  if (other == this) return;
  // other may itself be borrowing, in which case this row points straight at the first lender's
  // array. The own array stays allocated for later reuse.
  cols_ = other->cols_;
  nCol_ = other->nCol_;
  currentMeta_ = other->currentMeta_;
}

void OneRow::takeOwnArray() {
  unsigned char** previous = cols_;
  if (nCol_ > capacity_) {
    // Allocated before the old array is freed, so a failed allocation leaves the row as it was.
    // The old entries need no saving: the borrowed pointers overwrite them below.
    unsigned char** fresh = newPointerArray(nCol_);
    std::free(ownCols_);
    ownCols_ = fresh;
    capacity_ = nCol_;
  }
  cols_ = ownCols_;
  if (previous != nullptr && nCol_ > 0)
    std::memcpy(cols_, previous, sizeof(unsigned char*) * static_cast<size_t>(nCol_));
}

unsigned char** OneRow::getAllColForWrite() {
  useOwnArray();
  return cols_;
}

void OneRow::setNumberOfColumns(int n) {
  if (n < 0) n = 0;
  nCol_ = n;
  if (n > capacity_) {
    unsigned char** fresh = newPointerArray(n);
    // Copies capacity_ entries, not just the previous count, so pointers set before the count was
    // lowered survive. Entries beyond them are uninitialised and must be set before they are read.
    if (capacity_ > 0)
      std::memcpy(fresh, ownCols_, sizeof(unsigned char*) * static_cast<size_t>(capacity_));
    std::free(ownCols_);
    ownCols_ = fresh;
    capacity_ = n;
    if (metaWritable()) {
      ownMeta_->colNames.resize(n);
      ownMeta_->dateFormats.resize(n);
      // Since n is above 0 here, this also makes the row typed, and colAsKey then reads texts with
      // parseKey.
      ownMeta_->metaInfos.resize(n);  // new entries are ('U', 0)
    }
  }
  cols_ = ownCols_;
}

void OneRow::copyMeta() {
  if (currentMeta_ == ownMeta_ || ownMeta_ == nullptr) return;
  if (currentMeta_ != nullptr) {
    // Qt's vectors are implicitly shared, so these assignments copy no elements until one side is
    // changed.
    ownMeta_->colNames = currentMeta_->colNames;
    ownMeta_->sortInfos = currentMeta_->sortInfos;
    ownMeta_->dateFormats = currentMeta_->dateFormats;
    ownMeta_->metaInfos = currentMeta_->metaInfos;
  }
  currentMeta_ = ownMeta_;
}

bool OneRow::metaWritable() {
  // Asking has a side effect: a borrowed metadata object is replaced by the own one, if there is
  // one, before the answer is given.
  copyMeta();
  return ownMeta_ != nullptr && currentMeta_ == ownMeta_;
}

// ---- Column setters ----

void OneRow::setCol(int i, unsigned char* v) {
  useOwnArray();
  cols_[i] = v;
}

void OneRow::setColAsDouble(int i, RowBuffer* rb, double d) {
  useOwnArray();
  // A new value is allocated instead of overwriting the old one, which other rows may still point
  // at.
  unsigned char* p = rb->alloc(8);
  writeDouble(p, d);
  cols_[i] = p;
}

void OneRow::setColAsKey(int i, RowBuffer* rb, unsigned int k) {
  useOwnArray();
  unsigned char* p = rb->alloc(4);
  writeKey(p, k);
  cols_[i] = p;
}

void OneRow::setColAsString(int i, RowBuffer* rb, const QString& s) {
  useOwnArray();
  cols_[i] = bytesFromQString(rb, s);
}

void OneRow::setColAsString(int i, RowBuffer* rb, long long v) {
  useOwnArray();
  cols_[i] = bytesFromInt64(rb, v);
}

void OneRow::setNull(int i) {
  useOwnArray();
  // The cell follows the type at the time of the call. Changing the type afterwards leaves the old
  // cell in place: the null text is 1 byte long, while a float read takes 8.
  switch (kindOf(i)) {
    case MetaInfo::Float:
      cols_[i] = missingFloatCell;
      break;
    case MetaInfo::Key:
      cols_[i] = missingKeyCell;
      break;
    default:
      cols_[i] = nullTextCell;
      break;
  }
}

unsigned char* OneRow::initFromBuffer(unsigned char* buf, int first, int last) {
  useOwnArray();
  if (last < 0) last = nCol_;
  unsigned char* p = buf;
  for (int c = first; c < last; ++c) {
    cols_[c] = p;
    // The values lie back to back without separators, so each size gives the next start: for types
    // F, K, U the columns begin at offsets 0, 8 and 12. No end is checked here.
    switch (kindOf(c)) {
      case MetaInfo::Float:
        p += 8;
        break;
      case MetaInfo::Key:
        p += 4;
        break;
      default:
        p += textEncodedSize(p);
        break;
    }
  }
  return p;
}

unsigned char* OneRow::initFromBufferChecked(unsigned char* buf, const unsigned char* end,
                                             int first, int last) {
  useOwnArray();
  if (last < 0) last = nCol_;
  if (first < 0 || last > nCol_ || buf == nullptr || end < buf) return nullptr;
  unsigned char* p = buf;
  for (int c = first; c < last; ++c) {
    long long size;
    switch (kindOf(c)) {
      case MetaInfo::Float:
        size = 8;
        break;
      case MetaInfo::Key:
        size = 4;
        break;
      default:
        size = checkedTextSize(p, end);
        if (size < 0) return nullptr;
        break;
    }
    // Compares with the bytes left instead of forming p + size, which could point far outside the
    // buffer. On failure the earlier columns already point into buf, so the row is only partly
    // filled.
    if (size > end - p) return nullptr;
    cols_[c] = p;
    p += size;
  }
  return p;
}

// ---- Readers ----

int OneRow::totalLengthField(int i) const {
  switch (kindOf(i)) {
    case MetaInfo::Float:
      return 8;
    case MetaInfo::Key:
      return 4;
    default:
      return textEncodedSize(cols_[i]);
  }
}

int OneRow::totalLengthRow() const {
  int total = 0;
  for (int i = 0; i < nCol_; ++i) total += totalLengthField(i);
  return total;
}

unsigned char* OneRow::storeInBuffer(unsigned char* out) const {
  for (int i = 0; i < nCol_; ++i) {
    const int size = totalLengthField(i);
    // Writes the layout that initFromBuffer reads back, given the same column types. out must have
    // room for totalLengthRow() bytes.
    copyValue(out, cols_[i], size);
    out += size;
  }
  return out;
}

unsigned char* OneRow::storeInBuffer(RowBuffer* rb) const {
  unsigned char* start = rb->alloc(totalLengthRow());
  storeInBuffer(start);
  return start;
}

const MetaInfo* OneRow::vMetaData() const {
  if (currentMeta_ == nullptr || currentMeta_->metaInfos.isEmpty()) return nullptr;
  return currentMeta_->metaInfos.constData();
}

QString OneRow::col(int i, unsigned short* buffer) const {
  const unsigned char* v = cols_[i];
  switch (kindOf(i)) {
    case MetaInfo::Float: {
      // Tested by bits and before isnan, because the missing float is itself a NaN and would
      // otherwise print as "nan".
      if (readFloatBits(v) == kMissingFloatBits) return QString();
      const double d = readDouble(v);
      // Also true for -0.0, which therefore prints as "0" and not "-0".
      if (d == 0) return QStringLiteral("0");
      if (std::isnan(d)) return QStringLiteral("nan");
      if (std::isinf(d)) return d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
      // "%.16g" needs at most 23 units ("-1.234567890123456e-308") and the terminator.
      const int n = wideSprintf(reinterpret_cast<char16_t*>(buffer), 24, u"%.16g", d);
      return viewUnits(buffer, n > 0 ? n : 0);
    }
    case MetaInfo::Key: {
      const uint32_t k = readKey(v);
      // Covers both reserved keys at the top of the range; 4294967293 is the largest key that
      // prints.
      if (k >= kBlankKey) return QString();
      return viewUnits(buffer, formatUnsignedDecimal(buffer, k));
    }
    default:
      return qStringFromBytes(v);
  }
}

int OneRow::col(int i, const unsigned short** chars) const {
  if (kindOf(i) != MetaInfo::Unknown) {
    *chars = nullptr;
    return 0;
  }
  int n;
  const unsigned char* u = decodeText(cols_[i], &n);
  if (n < 0) {
    *chars = nullptr;
    return 0;
  }
  // The length is 0 for null and empty texts alike; only the pointer, null or emptyText16, tells
  // them apart.
  if (n == 0) {
    *chars = emptyText16;
    return 0;
  }
  *chars = reinterpret_cast<const unsigned short*>(u);
  return n;
}

QString OneRow::colForHash(int i) const {
  const unsigned char* v = cols_[i];
  switch (kindOf(i)) {
    case MetaInfo::Float:
      // Views the 8 raw bytes, not the printed number, so 0.0 and -0.0 give different results
      // although col prints both as "0".
      return QString::fromRawData(reinterpret_cast<const QChar*>(v), 4);
    case MetaInfo::Key:
      return QString::fromRawData(reinterpret_cast<const QChar*>(v), 2);
    default:
      return qStringFromBytes(v);
  }
}

double OneRow::colAsDouble(int i, bool* ok) const { return valueAsDouble(cols_[i], kindOf(i), ok); }

double OneRow::valueAsDouble(const unsigned char* v, int32_t kind, bool* ok) {
  switch (kind) {
    case MetaInfo::Float:
      *ok = true;
      return readDouble(v);
    case MetaInfo::Key: {
      *ok = true;
      const uint32_t k = readKey(v);
      // Every 32-bit key fits a double exactly, so the conversion loses nothing.
      return k < kBlankKey ? static_cast<double>(k) : readDouble(missingFloatCell);
    }
    default: {
      int n;
      const unsigned char* u = decodeText(v, &n);
      // A missing text is a successful reading of a missing value; ok is left to report texts that
      // do not parse.
      if (n < 0) {
        *ok = true;
        return readDouble(missingFloatCell);
      }
      return parseDouble(reinterpret_cast<const unsigned short*>(u), ok, n);
    }
  }
}

double OneRow::colAsDoubleStrict(int i, bool* ok) const {
  // Floats and keys involve no parsing, so strictness matters for texts alone.
  if (kindOf(i) != MetaInfo::Unknown) return colAsDouble(i, ok);
  int n;
  const unsigned char* u = decodeText(cols_[i], &n);
  if (n < 0) {
    *ok = true;
    return readDouble(missingFloatCell);
  }
  return parseDoubleTrimmed(reinterpret_cast<const unsigned short*>(u), ok, n);
}

unsigned int OneRow::colAsKey(int i, bool* ok) const {
  const unsigned char* v = cols_[i];
  switch (kindOf(i)) {
    case MetaInfo::Float: {
      if (readFloatBits(v) == kMissingFloatBits) {
        *ok = true;
        return kMissingKey;
      }
      const double d = readDouble(v);
      // Written so that a NaN, which fails every comparison, is refused too.
      if (d >= 0 && d < TextNumbers::keyLimit) {
        *ok = true;
        return static_cast<unsigned int>(d);
      }
      *ok = false;
      return kMissingKey;
    }
    case MetaInfo::Key:
      *ok = true;
      return readKey(v);
    default: {
      int n;
      const unsigned char* u = decodeText(v, &n);
      if (n < 0) {
        *ok = true;
        return kMissingKey;
      }
      if (isTyped()) return parseKey(reinterpret_cast<const unsigned short*>(u), n, ok);
      // toUInt returns 0 on failure, not kMissingKey, so callers must look at ok before using the
      // key.
      const unsigned int k = viewUnits(reinterpret_cast<const unsigned short*>(u), n).toUInt(ok, 10);
      return k;
    }
  }
}

QVector<QString> OneRow::getRowDeep() const {
  QVector<QString> out;
  out.reserve(nCol_);
  unsigned short buffer[64];
  // buffer is reused for each column, so detach has to give every text its own characters before
  // the next call overwrites them.
  for (int i = 0; i < nCol_; ++i) out.append(detach(col(i, buffer)));
  return out;
}

QString OneRow::colName(int i) const {
  // Generated names apply only when there are no names at all; with a name list, an index outside
  // it gives a null QString.
  if (currentMeta_ == nullptr || currentMeta_->colNames.isEmpty())
    return QStringLiteral("C%1").arg(i + 1);
  const QVector<QString>& names = currentMeta_->colNames;
  return i >= 0 && i < names.size() ? names.at(i) : QString();
}

MetaInfo OneRow::getMetaType(int i) const {
  if (currentMeta_ == nullptr) return MetaInfo::unknownInfo();
  const QVector<MetaInfo>& m = currentMeta_->metaInfos;
  return i >= 0 && i < m.size() ? m.at(i) : MetaInfo::unknownInfo();
}

QString OneRow::dateFormat(int i) const {
  if (currentMeta_ == nullptr) return QString();
  const QVector<QString>& f = currentMeta_->dateFormats;
  return i >= 0 && i < f.size() ? f.at(i) : QString();
}

int OneRow::getIndexOfColumn(const QString& name) const {
  if (currentMeta_ == nullptr) return -1;
  return currentMeta_->colNames.indexOf(name);
}

QVector<QString> OneRow::getColNamesDeep() const {
  // The returned vector shares storage with the metadata until one side changes, so later edits to
  // the metadata do not reach the caller's copy.
  return currentMeta_ ? currentMeta_->colNames : QVector<QString>();
}

QVector<QString> OneRow::getDateFormatDeep() const {
  return currentMeta_ ? currentMeta_->dateFormats : QVector<QString>();
}

QVector<SortInfos> OneRow::sortInfos() const {
  return currentMeta_ ? currentMeta_->sortInfos : QVector<SortInfos>();
}

QVector<MetaInfo> OneRow::getMetaDataDeep() const {
  return currentMeta_ ? currentMeta_->metaInfos : QVector<MetaInfo>();
}

// ---- Metadata setters ----

void OneRow::setMetaType(int i, MetaInfo m) {
  if (!metaWritable()) return;
  QVector<MetaInfo>& v = ownMeta_->metaInfos;
  // Setting one type on an untyped row makes the whole row typed, with the other columns as ('U',
  // 0). The column count must be set first: with no columns the index test below drops the call.
  // Values already in the row are not converted.
  if (v.size() != nCol_) v.resize(nCol_);
  if (i >= 0 && i < v.size()) v[i] = m;
}

void OneRow::setColName(int i, const QString& s) {
  if (!metaWritable()) return;
  QVector<QString>& v = ownMeta_->colNames;
  if (v.size() != nCol_) v.resize(nCol_);
  if (i >= 0 && i < v.size()) v[i] = s;
}

void OneRow::setDateFormat(int i, const QString& s) {
  if (!metaWritable()) return;
  QVector<QString>& v = ownMeta_->dateFormats;
  if (v.size() != nCol_) v.resize(nCol_);
  if (i >= 0 && i < v.size()) v[i] = s;
}

void OneRow::setColName(const QVector<QString>& v) {
  // The vector is taken as it is, without matching it to the column count; colName(i) checks the
  // index against its length.
  if (metaWritable()) ownMeta_->colNames = v;
}

void OneRow::setMetaData(const QVector<MetaInfo>& v) {
  // An empty vector makes the row untyped again, so every column is then read as text.
  if (metaWritable()) ownMeta_->metaInfos = v;
}

void OneRow::setSortInfos(const QVector<SortInfos>& v) {
  if (metaWritable()) ownMeta_->sortInfos = v;
}
