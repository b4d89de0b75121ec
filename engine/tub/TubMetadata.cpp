/*
 * Sizes, writes and parses the metadata of a Tub file. The three functions walk the same fields in
 * the same order, so a layout change must be made in each of them. Parsing collects everything in
 * locals and changes the row only after the last check has passed.
 */
#include "engine/tub/TubMetadata.h"

#include <QString>
#include <QVector>

#include <cstring>

#include "engine/model/MetaInfo.h"
#include "engine/model/OneRow.h"
#include "engine/model/SortInfos.h"
#include "engine/model/ValueEncoding.h"
#include "engine/tub/TubFormat.h"

namespace tub {

int64_t metadataSize(const OneRow* row) {
  const int n = row->sz();
  // With 2 columns and 1 sort entry this is 8 + 8 + 10 = 26 bytes before the names are added.
  int64_t size = kMetaCountsSize + int64_t(row->sortInfos().size()) * kSortEntrySize +
                 int64_t(n) * kColumnTypeSize;
  for (int i = 0; i < n; ++i) size += totalLengthField(row->colName(i).trimmed());
  return size;
}

unsigned char* writeMetadata(const OneRow* row, unsigned char* out) {
  const int n = row->sz();
  const QVector<SortInfos> sorts = row->sortInfos();
  putU32(out, static_cast<uint32_t>(n));
  putU32(out + 4, static_cast<uint32_t>(sorts.size()));
  out += kMetaCountsSize;
  for (const SortInfos& s : sorts) {
    int written = 0;
    s.write(out, &written);
    // The step is the fixed entry size that metadataSize counted, whatever write reports.
    out += kSortEntrySize;
  }
  for (int i = 0; i < n; ++i) {
    row->getMetaType(i).saveInBuffer(out);
    out += kColumnTypeSize;
  }
  for (int i = 0; i < n; ++i) out = bytesFromQString(out, row->colName(i).trimmed());
  return out;
}

const unsigned char* readMetadata(const unsigned char* p, const unsigned char* end, OneRow* row) {
  if (end - p < kMetaCountsSize) return nullptr;
  const int32_t n = static_cast<int32_t>(getU32(p));
  const int32_t s = static_cast<int32_t>(getU32(p + 4));
  p += kMetaCountsSize;
  // Every column takes at least its type and a one-byte name: a count that could not fit in
  // what is there is refused before anything is sized from it.
  if (n < 0 || s < 0 || int64_t(s) * kSortEntrySize > end - p) return nullptr;
  QVector<SortInfos> sorts;
  sorts.reserve(s);
  for (int32_t i = 0; i < s; ++i, p += kSortEntrySize) {
    int used = 0;
    SortInfos e(p, &used);
    if (e.column >= 0) sorts.append(e);
  }
  // Checked against what is left after the sort entries: 3 columns need at least 18 bytes here.
  // The product is taken in 64 bits so that a huge count cannot wrap.
  if (int64_t(n) * (kColumnTypeSize + 1) > end - p) return nullptr;
  QVector<MetaInfo> types(n);
  for (int32_t i = 0; i < n; ++i, p += kColumnTypeSize) types[i] = MetaInfo(p);
  QVector<QString> names(n);
  for (int32_t i = 0; i < n; ++i) {
    const int size = checkedTextSize(p, end);
    if (size < 0) return nullptr;
    int units = 0;
    const unsigned char* chars = decodeText(p, &units);
    // A negative unit count leaves the name a null string; p still moves past its stored bytes.
    if (units >= 0) {
      QString name(units, Qt::Uninitialized);
      std::memcpy(name.data(), chars, size_t(units) * 2);
      names[i] = name;
    }
    p += size;
  }
  row->setNumberOfColumns(n);
  row->setSortInfos(sorts);
  row->setMetaData(types);
  row->setColName(names);
  return p;
}

}  // namespace tub
