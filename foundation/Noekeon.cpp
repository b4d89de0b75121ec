/*
 * Encrypts and decrypts 16-byte blocks with NOEKEON. A block is loaded into four words, taken
 * through sixteen rounds and a closing Theta, and stored again. Both directions use the same round
 * function: encryption adds its constant before Theta, decryption after it, with the constants in
 * reverse order and a transformed key.
 */
#include "foundation/Noekeon.h"

#include <cstring>

#include "foundation/ByteOrder.h"

namespace {

// The round constants of the LFSR: 0x80, then doubling in GF(2^8) modulo 0x11B.
const uint32_t kRoundConstants[17] = {0x80, 0x1B, 0x36, 0x6C, 0xD8, 0xAB, 0x4D, 0x9A, 0x2F,
                                      0x5E, 0xBC, 0x63, 0xC6, 0x97, 0x35, 0x6A, 0xD4};

using byteorder::loadBE;
using byteorder::rotl;
using byteorder::rotr;
using byteorder::storeBE;

// The two mixing steps commute and each undoes itself, so Theta under the null vector is its own
// inverse. With a key, the inverse is Theta under the key that decryptionKey derives.
void theta(const uint32_t k[4], uint32_t a[4]) {
  uint32_t t = a[0] ^ a[2];
  t ^= rotr(t, 8) ^ rotl(t, 8);
  a[1] ^= t;
  a[3] ^= t;
  for (int i = 0; i < 4; ++i) a[i] ^= k[i];
  t = a[1] ^ a[3];
  t ^= rotr(t, 8) ^ rotl(t, 8);
  a[0] ^= t;
  a[2] ^= t;
}

void pi1(uint32_t a[4]) {
  a[1] = rotl(a[1], 1);
  a[2] = rotl(a[2], 5);
  a[3] = rotl(a[3], 2);
}

void pi2(uint32_t a[4]) {
  a[1] = rotr(a[1], 1);
  a[2] = rotr(a[2], 5);
  a[3] = rotr(a[3], 2);
}

// Gamma is its own inverse, nonlinear steps on both sides of the swap of a[0] and a[3] included,
// so decryption calls it unchanged.
void gamma(uint32_t a[4]) {
  a[1] ^= ~a[3] & ~a[2];
  a[0] ^= a[2] & a[1];
  const uint32_t t = a[3];
  a[3] = a[0];
  a[0] = t;
  a[2] ^= a[0] ^ a[1] ^ a[3];
  a[1] ^= ~a[3] & ~a[2];
  a[0] ^= a[2] & a[1];
}

// Since pi2 reverses pi1 and gamma reverses itself, the last three steps undo themselves when run
// again; only the key and the place of the constant differ between directions.
void round(const uint32_t k[4], uint32_t a[4], uint32_t c1, uint32_t c2) {
  a[0] ^= c1;
  theta(k, a);
  a[0] ^= c2;
  pi1(a);
  gamma(a);
  pi2(a);
}

void load(const unsigned char* in, uint32_t a[4]) {
  for (int i = 0; i < 4; ++i) a[i] = loadBE(in + 4 * i);
}
void store(const uint32_t a[4], unsigned char* out) {
  for (int i = 0; i < 4; ++i) storeBE(out + 4 * i, a[i]);
}

void encryptWords(const uint32_t key[4], uint32_t a[4]) {
  for (int r = 0; r < 16; ++r) round(key, a, kRoundConstants[r], 0);
  a[0] ^= kRoundConstants[16];
  theta(key, a);
}

// Decryption runs with the key passed through Theta under the null vector.
void decryptionKey(const uint32_t key[4], uint32_t dk[4]) {
  static const uint32_t kNull[4] = {0, 0, 0, 0};
  memcpy(dk, key, 4 * sizeof(uint32_t));
  theta(kNull, dk);
}

void decryptWords(const uint32_t dk[4], uint32_t a[4]) {
  for (int r = 16; r > 0; --r) round(dk, a, 0, kRoundConstants[r]);
  theta(dk, a);
  a[0] ^= kRoundConstants[0];
}

}  // namespace

void noekeonEncryptBlock(const uint32_t key[4], const unsigned char in[16], unsigned char out[16]) {
  uint32_t a[4];
  load(in, a);
  encryptWords(key, a);
  store(a, out);
}

void noekeonDecryptBlock(const uint32_t key[4], const unsigned char in[16], unsigned char out[16]) {
  uint32_t dk[4], a[4];
  decryptionKey(key, dk);
  load(in, a);
  decryptWords(dk, a);
  store(a, out);
}

void noekeonEncryptECB(const uint32_t key[4], const unsigned char* in, unsigned char* out, int blocks) {
  for (int b = 0; b < blocks; ++b) noekeonEncryptBlock(key, in + 16 * b, out + 16 * b);
}

// The decryption key is the same for each block, so it is derived once, before the loop.
void noekeonDecryptECB(const uint32_t key[4], const unsigned char* in, unsigned char* out, int blocks) {
  uint32_t dk[4];
  decryptionKey(key, dk);
  for (int b = 0; b < blocks; ++b) {
    uint32_t a[4];
    load(in + 16 * b, a);
    decryptWords(dk, a);
    store(a, out + 16 * b);
  }
}
