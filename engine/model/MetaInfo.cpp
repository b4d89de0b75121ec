/*
 * Reads and writes a column type as five bytes that need no alignment, and resets arrays to the
 * unknown type.
 */
#include "engine/model/MetaInfo.h"

#include <cstring>

MetaInfo::MetaInfo(const unsigned char* p) : type(static_cast<MetaTypeColumn>(p[0])) {
  std::memcpy(&n, p + 1, 4);
}

void MetaInfo::saveInBuffer(unsigned char* p) const {
  p[0] = static_cast<unsigned char>(type & 0xFF);
  std::memcpy(p + 1, &n, 4);
}

void MetaInfo::InitVector(MetaInfo* p, int count) {
  for (int i = 0; i < count; ++i) p[i] = unknownInfo();
}
