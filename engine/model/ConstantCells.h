#pragma once
// Encoded values that exist once for the library. Rows point at them instead of allocating
// a missing, zero or empty value. They live in read-only memory: a value reached through a
// row is never written, and a faulty write here stops the process instead of silently
// changing every row that shares the cell.

#include <cstdint>

extern unsigned char* const missingFloatCell;  // 8 bytes, every bit set
extern unsigned char* const nanFloatCell;      // 8 bytes, 0xFFF8000000000000
extern unsigned char* const zeroFloatCell;     // 8 zero bytes (0.0)
extern unsigned char* const missingKeyCell;    // 4 bytes 0xFFFFFFFF
extern unsigned char* const zeroKeyCell;       // 4 zero bytes
extern unsigned char* const nullTextCell;      // the byte 0x80: the missing text
extern unsigned char* const emptyTextCell;     // the byte 0x81: the empty text
extern unsigned char* const zeroTextCell;      // 0x82 then the unit "0": the text "0"
extern unsigned char* const nanTextCell;       // the text "nan"
extern unsigned char* const infTextCell;       // the text "inf"
extern unsigned char* const minusInfTextCell;  // the text "-inf"

// An empty UTF-16 text (one zero unit): the character pointer handed out for empty texts.
extern const unsigned short emptyText16[1];
