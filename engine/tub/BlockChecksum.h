#pragma once
// The 32-bit checksum stored in every Tub block header (0 there means "none").

#include <cstdint>

// Checksum of length bytes at data. The data are read as 8-byte words; a last partial word
// counts as if padded with zero bytes. Nothing is written: the bytes after the data are not
// touched. A negative length counts as 0.
uint32_t blockChecksum(const unsigned char* data, int length);
