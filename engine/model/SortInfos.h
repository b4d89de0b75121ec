#pragma once
// One sorted column of a table: its index and the letter of its sort order. The comparison
// each letter stands for belongs to the sorting code.

#include <cstdint>

class SortInfos {
 public:
  enum SortType : int32_t {
    TextAscending = 'A',
    TextDescending = 'Z',
    FoldedAscending = 'a',
    FoldedDescending = 'z',
    NumericAscending = '0',
    NumericDescending = '9',
    KeyAscending = '1',
    KeyDescending = '8',
    DateAscending = 'I',
    DateDescending = 'D',
  };

  SortInfos() = default;  // (-1, 'A')
  SortInfos(int column, SortType type) : column(column), type(type) {}
  // Reads the 8-byte stored form at p (column, then type, each 32-bit little-endian);
  // *used becomes 8.
  SortInfos(const unsigned char* p, int* used);

  // Writes the 8-byte stored form at p; *written becomes 8.
  void write(unsigned char* p, int* written) const;

  static int memSize() { return 8; }

  bool operator==(const SortInfos& o) const { return column == o.column && type == o.type; }
  bool operator!=(const SortInfos& o) const { return !(*this == o); }

  int32_t column = -1;
  SortType type = TextAscending;
};
