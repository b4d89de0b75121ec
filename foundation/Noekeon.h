#pragma once
// The NOEKEON block cipher in direct-key mode: a 128-bit key of four 32-bit words used as the
// working key as it is, 16-byte blocks, each read and written as four big-endian words.
// ECB: block i of the input becomes block i of the output. Input and output may be the same
// buffer. Works only on its arguments.

#include <cstdint>

void noekeonEncryptBlock(const uint32_t key[4], const unsigned char in[16], unsigned char out[16]);
void noekeonDecryptBlock(const uint32_t key[4], const unsigned char in[16], unsigned char out[16]);
void noekeonEncryptECB(const uint32_t key[4], const unsigned char* in, unsigned char* out, int blocks);
void noekeonDecryptECB(const uint32_t key[4], const unsigned char* in, unsigned char* out, int blocks);
