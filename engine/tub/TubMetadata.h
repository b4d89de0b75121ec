#pragma once
// The metadata part of a Tub file: column count, sort-entry count, the sort entries, one
// column type per column and one name per column (text value encoding, trimmed of white
// space at both ends). Shared by the writer, which stores a row's metadata, and the reader,
// which rebuilds it.

#include <cstdint>

class OneRow;

namespace tub {

// Bytes the metadata of row take in the file.
int64_t metadataSize(const OneRow* row);

// Writes the metadata of row at out, which holds metadataSize(row) bytes; returns the end.
unsigned char* writeMetadata(const OneRow* row, unsigned char* out);

// Reads metadata from [p, end) into row: its column count, sort entries (those with a
// negative column are dropped), types and names. Returns the address after them, or null
// when a count or a name runs past end or a count is negative; row is then left unchanged.
const unsigned char* readMetadata(const unsigned char* p, const unsigned char* end, OneRow* row);

}  // namespace tub
