/*
 * Derives a 60-character bcrypt hash from a key and the installation's salt. The Blowfish state
 * starts from fixed tables, expand mixes in key and salt many times, and the finished state then
 * enciphers a fixed text. That result and the salt are written in bcrypt's own Base64 behind the
 * version and cost prefix.
 */
#include "foundation/Bcrypt.h"

#include <cstring>

#include "foundation/BlowfishTables.h"
#include "foundation/KeyMaterial.h"

namespace {

// Base-2 logarithm of the round count: 10 gives 1024 rounds. The "$2a$10$" prefix in bcryptHash
// spells the same number and must change with it.
const int kCost = 10;
// Begins with "./" and ends with the digits, so the order differs from standard Base64 and the two
// encodings are not interchangeable.
const char kBcryptAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct Blowfish {
  uint32_t p[18];
  uint32_t s[4][256];

  uint32_t f(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void encrypt(uint32_t* left, uint32_t* right) const {
    uint32_t l = *left, r = *right;
    // Two rounds per pass with the roles of l and r exchanged, which saves swapping them; the
    // crossed assignment after the loop belongs to this.
    for (int i = 0; i < 16; i += 2) {
      l ^= p[i];
      r ^= f(l);
      r ^= p[i + 1];
      l ^= f(r);
    }
    *left = r ^ p[17];
    *right = l ^ p[16];
  }
};

// The next 32-bit word of data read cyclically (big-endian); an empty key reads as zeros.
uint32_t streamWord(const unsigned char* data, size_t length, size_t* pos) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    // The position carries over between calls: key bytes 61 62 00 give the words 61620061, then
    // 62006162.
    w = (w << 8) | (length ? data[*pos] : 0);
    if (length) *pos = (*pos + 1) % length;
  }
  return w;
}

// Mixes the key into the P-array, then re-keys the whole state by enciphering a running
// block, XORed with the salt words when a salt is given.
void expand(Blowfish* bf, const unsigned char* salt, const unsigned char* key, size_t keyLength) {
  size_t kpos = 0;
  for (int i = 0; i < 18; ++i) bf->p[i] ^= streamWord(key, keyLength, &kpos);
  size_t spos = 0;
  uint32_t l = 0, r = 0;
  // Each call enciphers with the entries already replaced by earlier calls, so the P-array must
  // come before the boxes and the order is part of the result. The salt position runs on too: nine
  // P-array calls use 72 bytes, so the first box starts at salt byte 8.
  auto next = [&](uint32_t* a, uint32_t* b) {
    if (salt) {
      l ^= streamWord(salt, 16, &spos);
      r ^= streamWord(salt, 16, &spos);
    }
    bf->encrypt(&l, &r);
    *a = l;
    *b = r;
  };
  for (int i = 0; i < 18; i += 2) next(&bf->p[i], &bf->p[i + 1]);
  for (int box = 0; box < 4; ++box)
    for (int i = 0; i < 256; i += 2) next(&bf->s[box][i], &bf->s[box][i + 1]);
}

// 3 bytes to 4 characters, most significant bits first; no pad characters.
char* encodeBcrypt64(const unsigned char* data, int length, char* out) {
  int i = 0;
  while (i < length) {
    const unsigned c1 = data[i++];
    *out++ = kBcryptAlphabet[c1 >> 2];
    unsigned rest = (c1 & 3) << 4;
    // A single last byte gives two characters: 0xFF becomes index 63, then 48, which is "9u".
    if (i >= length) {
      *out++ = kBcryptAlphabet[rest];
      break;
    }
    const unsigned c2 = data[i++];
    *out++ = kBcryptAlphabet[rest | (c2 >> 4)];
    rest = (c2 & 0x0f) << 2;
    if (i >= length) {
      *out++ = kBcryptAlphabet[rest];
      break;
    }
    const unsigned c3 = data[i++];
    *out++ = kBcryptAlphabet[rest | (c3 >> 6)];
    *out++ = kBcryptAlphabet[c3 & 0x3f];
  }
  return out;
}

}  // namespace

void bcryptHash(const unsigned char* key, uint16_t keyLength, char out[61]) {
  const unsigned char* salt = KeyMaterial::bcryptSalt();
  // Bytes past the 72nd never reach the 18 P-array words.
  const size_t len = key ? (keyLength > 72 ? 72 : keyLength) : 0;

  Blowfish* bf = new Blowfish;
  memcpy(bf->p, kBlowfishInitP, sizeof(bf->p));
  memcpy(bf->s, kBlowfishInitS, sizeof(bf->s));
  expand(bf, salt, key, len);
  // Key and salt alternate as the key here, without the salt XOR of the first expansion.
  for (uint32_t round = 0; round < (1u << kCost); ++round) {
    expand(bf, nullptr, key, len);
    expand(bf, nullptr, salt, 16);
  }

  static const char kMagic[] = "OrpheanBeholderScryDoubt";
  uint32_t text[6];
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) text[i] = streamWord(reinterpret_cast<const unsigned char*>(kMagic), 24, &pos);
  for (int n = 0; n < 64; ++n)
    for (int i = 0; i < 6; i += 2) bf->encrypt(&text[i], &text[i + 1]);

  unsigned char cipher[24];
  for (int i = 0; i < 6; ++i) {
    cipher[4 * i] = static_cast<unsigned char>(text[i] >> 24);
    cipher[4 * i + 1] = static_cast<unsigned char>(text[i] >> 16);
    cipher[4 * i + 2] = static_cast<unsigned char>(text[i] >> 8);
    cipher[4 * i + 3] = static_cast<unsigned char>(text[i]);
  }
  memset(bf, 0, sizeof(*bf));
  delete bf;

  memcpy(out, "$2a$10$", 7);
  char* end = encodeBcrypt64(salt, 16, out + 7);
  // Only 23 of the 24 bytes are encoded, as the bcrypt format requires. The lengths add up to 7 +
  // 22 + 31 = 60, leaving the last byte of out for the terminator.
  end = encodeBcrypt64(cipher, 23, end);
  *end = 0;
  memset(cipher, 0, sizeof(cipher));
}
