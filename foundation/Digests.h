#pragma once
// MD5, SHA-1 and SHA-256 digests and the HMACs built on SHA-1 and SHA-256.
// Every function works only on its arguments; a context or Sha1 object serves one thread at a
// time. Every input length, 0 included, is valid; the output buffers must hold the sizes given.

#include <cstddef>
#include <cstdint>

// The MD5 of the data as 22 UTF-16 units (44 bytes, host byte order) of the URL-safe Base64
// alphabet, without pad characters or terminator. A negative length counts as 0.
void compute_MD5(const unsigned char* data, int length, unsigned char* out);
// The 16 digest bytes as 32 lower-case hexadecimal UTF-16 units, no terminator.
void compute_MD5Hex(const unsigned char* data, int length, char16_t* out);
// 24 characters of standard Base64 (ending in "==") followed by a zero byte: 25 bytes.
void compute_MD5Base64(const unsigned char* data, int length, char* out);

struct Sha256Context {
  uint32_t state[8];
  uint64_t count;  // bytes hashed so far
  unsigned char buffer[64];
};

void sha256Init(Sha256Context* ctx);
void sha256Update(Sha256Context* ctx, const void* data, uint64_t length);
// Writes the 32-byte digest and leaves the context initialised for the next message.
void sha256Final(Sha256Context* ctx, unsigned char out[32]);
// HMAC-SHA256 of data under key; a key longer than 64 bytes is replaced by its SHA-256.
void hmacSha256(unsigned char out[32], const void* data, size_t length, const void* key,
                size_t keyLength);

class Sha1 {
 public:
  Sha1();
  // Back to the initial state with a count of 0.
  void reset();
  void update(const void* data, uint32_t length);
  // Pads, keeps the 20-byte digest in the object and wipes the state, count and buffers.
  void final();
  void getHash(unsigned char out[20]) const;

 private:
  void transform(const unsigned char block[64]);

  uint32_t state_[5];
  uint32_t countLow_;   // bit count, low word
  uint32_t countHigh_;  // bit count, high word
  unsigned char buffer_[64];
  unsigned char digest_[20];
  uint32_t work_[16];  // the 16 words of the block being compressed
};

class HmacSha1 : public Sha1 {
 public:
  HmacSha1();
  // HMAC-SHA1 of data under key into out (20 bytes). A key of 65 bytes or more is replaced by
  // its SHA-1; a negative key length counts as 0. The object is reset before each hash.
  void compute(const unsigned char* data, uint32_t length, const unsigned char* key, int keyLength,
               unsigned char out[20]);

 private:
  unsigned char ipad_[64];
  unsigned char opad_[64];
};
