/*
 * Holds one shared, constant copy of each common encoded value and exports pointers to them. The
 * pointers are non-const only to fit the entries of a row's pointer array; the arrays stay const
 * objects.
 */
#include "engine/model/ConstantCells.h"

namespace {
// Constant-initialised, so every cell is in place before any other static initialiser runs.
alignas(8) const unsigned char kMissingFloat[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Stored low byte first. The missing float above is a NaN too, so only a comparison of the bits
// tells the two apart.
alignas(8) const unsigned char kNanFloat[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0xFF};
alignas(8) const unsigned char kZeroFloat[8] = {0, 0, 0, 0, 0, 0, 0, 0};
alignas(4) const unsigned char kMissingKey[4] = {0xFF, 0xFF, 0xFF, 0xFF};
alignas(4) const unsigned char kZeroKey[4] = {0, 0, 0, 0};
const unsigned char kNullText[1] = {0x80};
const unsigned char kEmptyText[1] = {0x81};
const unsigned char kZeroText[3] = {0x82, 0x30, 0x00};
// The first byte of a non-null text cell is 0x81 plus its number of UTF-16 units, here 3, and the
// units follow low byte first.
const unsigned char kNanText[7] = {0x84, 'n', 0, 'a', 0, 'n', 0};
const unsigned char kInfText[7] = {0x84, 'i', 0, 'n', 0, 'f', 0};
const unsigned char kMinusInfText[9] = {0x85, '-', 0, 'i', 0, 'n', 0, 'f', 0};
}  // namespace

unsigned char* const missingFloatCell = const_cast<unsigned char*>(kMissingFloat);
unsigned char* const nanFloatCell = const_cast<unsigned char*>(kNanFloat);
unsigned char* const zeroFloatCell = const_cast<unsigned char*>(kZeroFloat);
unsigned char* const missingKeyCell = const_cast<unsigned char*>(kMissingKey);
unsigned char* const zeroKeyCell = const_cast<unsigned char*>(kZeroKey);
unsigned char* const nullTextCell = const_cast<unsigned char*>(kNullText);
unsigned char* const emptyTextCell = const_cast<unsigned char*>(kEmptyText);
unsigned char* const zeroTextCell = const_cast<unsigned char*>(kZeroText);
unsigned char* const nanTextCell = const_cast<unsigned char*>(kNanText);
unsigned char* const infTextCell = const_cast<unsigned char*>(kInfText);
unsigned char* const minusInfTextCell = const_cast<unsigned char*>(kMinusInfText);

const unsigned short emptyText16[1] = {0};
