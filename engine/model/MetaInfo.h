#pragma once
// The type of one column: a letter and an integer. F float, K key, U text; every other
// letter is handled as a text. The system sets types with n = -1; the unknown type is ('U', 0).

#include <cstdint>

class MetaInfo {
 public:
  enum MetaTypeColumn : int32_t { Float = 'F', Key = 'K', Unknown = 'U' };

  MetaInfo() = default;  // ('U', 0)
  MetaInfo(MetaTypeColumn type, int n) : type(type), n(n) {}
  // Reads the 5-byte stored form at p: the letter, then n as 32-bit little-endian.
  explicit MetaInfo(const unsigned char* p);

  // Writes the 5-byte stored form at p.
  void saveInBuffer(unsigned char* p) const;

  static int memSize() { return 5; }
  static MetaInfo unknownInfo() { return MetaInfo(Unknown, 0); }
  // Sets count entries starting at p to ('U', 0).
  static void InitVector(MetaInfo* p, int count);

  bool operator==(const MetaInfo& o) const { return type == o.type && n == o.n; }
  bool operator!=(const MetaInfo& o) const { return !(*this == o); }

  MetaTypeColumn type = Unknown;
  int32_t n = 0;
};
