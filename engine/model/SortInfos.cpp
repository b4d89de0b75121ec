/*
 * Converts a sort entry to and from its 8-byte stored form, through memcpy because p need not be
 * aligned.
 */
#include "engine/model/SortInfos.h"

#include <cstring>

SortInfos::SortInfos(const unsigned char* p, int* used) {
  std::memcpy(&column, p, 4);
  int32_t t;
  std::memcpy(&t, p + 4, 4);
  type = static_cast<SortType>(t);
  if (used != nullptr) *used = 8;
}

void SortInfos::write(unsigned char* p, int* written) const {
  std::memcpy(p, &column, 4);
  const int32_t t = type;
  std::memcpy(p + 4, &t, 4);
  if (written != nullptr) *written = 8;
}
