#pragma once
// Builders for small typed rows used by the row-model tests.

#include <QString>

#include <memory>
#include <vector>

#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"

namespace rowfixtures {

// Metadata with one column per letter of types ("UKF" ...), named names[i] when given.
inline PinOutMetaData metaOf(const char* types, const char* const* names = nullptr) {
  PinOutMetaData m;
  for (int i = 0; types[i] != 0; ++i) {
    m.metaInfos.append(MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(types[i]), -1));
    if (names != nullptr) m.colNames.append(QString::fromLatin1(names[i]));
  }
  return m;
}

inline std::vector<unsigned char> bytesOf(const unsigned char* p, long n) {
  return std::vector<unsigned char>(p, p + n);
}

}  // namespace rowfixtures
