/*
 * Computes MD5, SHA-1 and SHA-256 digests, and HMACs over the last two. Each algorithm takes the
 * same path: set the initial state, feed the input in pieces, then pad and write out the state.
 * The update steps compress whole 64-byte blocks directly from the caller's memory and keep the
 * remainder in a buffer, whose fill is derived from the running count. The MD5 entry points take a
 * whole message and differ in how they spell the digest. Each HMAC hashes the message behind one
 * padded key, then that result behind another.
 */
#include "foundation/Digests.h"

#include "foundation/XMLParserBase64Tool.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"

namespace {

using byteorder::loadBE;
using byteorder::rotl;
using byteorder::rotr;
using byteorder::storeBE;
using byteorder::loadLE;
using byteorder::storeLE;

// ---- MD5 ----

const uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// One row for each round of 16 steps, with its four amounts repeating: step 21 uses row 1, column
// 1, which is 9.
const int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The fill of buffer is count[0] & 63, which is unaffected by the split of the count because 2^29
// is a multiple of 64. As work is a member, the memset in md5Final clears the last message words
// too.
struct Md5Context {
  uint32_t count[2];  // bytes: [0] modulo 2^29, [1] the bits above
  uint32_t state[4];  // A, B, C, D
  unsigned char buffer[64];
  uint32_t work[16];
};

void md5Init(Md5Context* c) {
  c->count[0] = c->count[1] = 0;
  c->state[0] = 0x67452301;
  c->state[1] = 0xefcdab89;
  c->state[2] = 0x98badcfe;
  c->state[3] = 0x10325476;
}

void md5Transform(Md5Context* c, const unsigned char* block) {
  for (int i = 0; i < 16; ++i) c->work[i] = loadLE(block + 4 * i);
  uint32_t a = c->state[0], b = c->state[1], cc = c->state[2], d = c->state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    const int round = i / 16;
    // Each round has its own mixing function and its own order of message words: step 16 reads
    // word (5 * 16 + 1) & 15 = 1, step 17 word 6, step 32 word 5 and step 48 word 0.
    switch (round) {
      case 0: f = (b & cc) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & cc); g = (5 * i + 1) & 15; break;
      case 2: f = b ^ cc ^ d; g = (3 * i + 5) & 15; break;
      default: f = cc ^ (b | ~d); g = (7 * i) & 15; break;
    }
    // The old d becomes the new a, so it is saved before d is overwritten. For the same reason cc
    // takes b before b changes.
    const uint32_t t = d;
    d = cc;
    cc = b;
    b = b + rotl(a + f + kMd5Sine[i] + c->work[g], kMd5Shift[round][i & 3]);
    a = t;
  }
  c->state[0] += a;
  c->state[1] += b;
  c->state[2] += cc;
  c->state[3] += d;
}

void md5Update(Md5Context* c, const unsigned char* data, size_t length) {
  size_t used = c->count[0] & 63;
  const uint64_t total = ((uint64_t(c->count[1]) << 29) | c->count[0]) + length;
  c->count[0] = static_cast<uint32_t>(total & 0x1FFFFFFF);
  c->count[1] = static_cast<uint32_t>(total >> 29);
  if (used) {
    const size_t take = std::min(length, 64 - used);
    memcpy(c->buffer + used, data, take);
    data += take;
    length -= take;
    used += take;
    // The block is still incomplete and all input is in the buffer, so there is nothing to
    // compress yet.
    if (used < 64) return;
    md5Transform(c, c->buffer);
  }
  // Whole blocks straight from the input.
  for (; length >= 64; data += 64, length -= 64) md5Transform(c, data);
  memcpy(c->buffer, data, length);
}

void md5Final(Md5Context* c, unsigned char out[16]) {
  // Taken before the padding goes in, because md5Update counts padding bytes as well.
  const uint64_t bits = ((uint64_t(c->count[1]) << 29) | c->count[0]) << 3;
  unsigned char pad[72] = {0x80};
  const size_t used = c->count[0] & 63;
  // Fills up to byte 56 of a block, leaving 8 for the length. With 55 bytes used, 1 is added; with
  // 56, the length no longer fits and 64 are added, running into a further block. At least one
  // byte, the 0x80, is always added.
  const size_t padLen = used < 56 ? 56 - used : 120 - used;
  unsigned char len[8];
  storeLE(len, static_cast<uint32_t>(bits));
  storeLE(len + 4, static_cast<uint32_t>(bits >> 32));
  md5Update(c, pad, padLen);
  md5Update(c, len, 8);
  for (int i = 0; i < 4; ++i) storeLE(out + 4 * i, c->state[i]);
  memset(c, 0, sizeof(*c));
}

void md5Raw(const unsigned char* data, int length, unsigned char out[16]) {
  Md5Context c;
  md5Init(&c);
  // Null data with a positive length is hashed as the empty message.
  if (data && length > 0) md5Update(&c, data, static_cast<size_t>(length));
  md5Final(&c, out);
}

// The 24 characters of standard Base64 of the digest.
void md5Base64(const unsigned char* data, int length, char16_t text[24]) {
  unsigned char digest[16];
  md5Raw(data, length, digest);
  XMLParserBase64Tool tool;
  const char16_t* encoded = tool.encode(digest, 16);
  if (encoded)
    memcpy(text, encoded, 24 * sizeof(char16_t));
  else
    memset(text, 0, 24 * sizeof(char16_t));  // the heap refused 50 bytes
}

// ---- SHA-256 ----

const uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256Transform(uint32_t state[8], const unsigned char block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = loadBE(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // Reads only earlier words, the nearest two places back, so the schedule must be filled in
    // ascending order.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + kSha256K[i] + w[i];
    const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    // The shift runs from h down to a so that each variable is read before it is replaced; in
    // particular e needs the old d.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added to the previous state, which chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// ---- SHA-1 ----

const uint32_t kSha1Init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

}  // namespace

void compute_MD5(const unsigned char* data, int length, unsigned char* out) {
  char16_t text[24];
  md5Base64(data, length, text);
  // The URL-safe alphabet differs in its last two characters; the two pad characters go.
  for (int i = 0; i < 22; ++i) {
    // 16 bytes encode to 24 characters, of which the last two are "=", hence the 22 copied here.
    char16_t c = text[i];
    if (c == u'+') c = u'-';
    else if (c == u'/') c = u'_';
    // out is a byte pointer and may be odd, so each unit is copied as two bytes instead of being
    // stored through a char16_t pointer.
    memcpy(out + 2 * i, &c, 2);
  }
}

void compute_MD5Hex(const unsigned char* data, int length, char16_t* out) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char digest[16];
  md5Raw(data, length, digest);
  for (int i = 0; i < 16; ++i) {
    // High half first: byte 0x0f gives "0f".
    out[2 * i] = static_cast<char16_t>(kHex[digest[i] >> 4]);
    out[2 * i + 1] = static_cast<char16_t>(kHex[digest[i] & 15]);
  }
}

void compute_MD5Base64(const unsigned char* data, int length, char* out) {
  char16_t text[24];
  md5Base64(data, length, text);
  for (int i = 0; i < 24; ++i) out[i] = static_cast<char>(text[i]);
  out[24] = 0;
}

void sha256Init(Sha256Context* ctx) {
  memcpy(ctx->state, kSha256Init, sizeof(kSha256Init));
  ctx->count = 0;
  memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void sha256Update(Sha256Context* ctx, const void* data, uint64_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Worked case: with 60 bytes buffered and 100 arriving, 4 complete the buffer, 64 are compressed
  // in place and 32 stay buffered.
  size_t used = static_cast<size_t>(ctx->count & 63);
  ctx->count += length;
  if (used) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, 64 - used));
    memcpy(ctx->buffer + used, p, take);
    p += take;
    length -= take;
    used += take;
    if (used < 64) return;
    sha256Transform(ctx->state, ctx->buffer);
  }
  for (; length >= 64; p += 64, length -= 64) sha256Transform(ctx->state, p);
  if (length) memcpy(ctx->buffer, p, static_cast<size_t>(length));
}

void sha256Final(Sha256Context* ctx, unsigned char out[32]) {
  // Must precede the updates below, which advance count. The length is stored big-endian with the
  // high word first, unlike in MD5.
  const uint64_t bits = ctx->count << 3;
  const size_t used = static_cast<size_t>(ctx->count & 63);
  unsigned char pad[72] = {0x80};
  const size_t padLen = used < 56 ? 56 - used : 120 - used;
  unsigned char len[8];
  storeBE(len, static_cast<uint32_t>(bits >> 32));
  storeBE(len + 4, static_cast<uint32_t>(bits));
  sha256Update(ctx, pad, padLen);
  sha256Update(ctx, len, 8);
  for (int i = 0; i < 8; ++i) storeBE(out + 4 * i, ctx->state[i]);
  sha256Init(ctx);
}

void hmacSha256(unsigned char out[32], const void* data, size_t length, const void* key,
                size_t keyLength) {
  unsigned char k[64] = {0};
  Sha256Context ctx;
  sha256Init(&ctx);
  if (keyLength > 64) {
    // The 32-byte digest fills the front of k and the rest stays zero, just as a short key is
    // extended with zeros.
    sha256Update(&ctx, key, keyLength);
    sha256Final(&ctx, k);
  } else if (keyLength) {
    memcpy(k, key, keyLength);
  }
  unsigned char pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  unsigned char inner[32];
  sha256Update(&ctx, pad, 64);
  if (length) sha256Update(&ctx, data, length);
  // This also initialises ctx again, so the outer hash can start without a call to sha256Init.
  sha256Final(&ctx, inner);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5C;
  sha256Update(&ctx, pad, 64);
  sha256Update(&ctx, inner, 32);
  // Written only after data and key have been read, so out may overlap either of them.
  sha256Final(&ctx, out);
  memset(k, 0, sizeof(k));
  memset(pad, 0, sizeof(pad));
}

Sha1::Sha1() {
  reset();
  memset(digest_, 0, sizeof(digest_));
}

// digest_ is left alone, so getHash still returns the last finished digest after a reset.
void Sha1::reset() {
  memcpy(state_, kSha1Init, sizeof(kSha1Init));
  countLow_ = countHigh_ = 0;
  memset(buffer_, 0, sizeof(buffer_));
  memset(work_, 0, sizeof(work_));
}

void Sha1::transform(const unsigned char block[64]) {
  for (int i = 0; i < 16; ++i) work_[i] = loadBE(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t w;
    if (i < 16) {
      w = work_[i];
    } else {
      // The 80-word schedule kept in a 16-word ring.
      w = rotl(work_[(i + 13) & 15] ^ work_[(i + 8) & 15] ^ work_[(i + 2) & 15] ^ work_[i & 15], 1);
      // Overwrites the word from 16 steps back, which no later step needs. Step 16 combines words
      // 13, 8, 2 and 0 and stores into slot 0.
      work_[i & 15] = w;
    }
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Computed from all five old values before the shift below begins to replace them.
    const uint32_t t = rotl(a, 5) + f + e + k + w;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::update(const void* data, uint32_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // The count is in bits, so it is divided by 8 to find the buffered bytes.
  size_t used = (countLow_ >> 3) & 63;
  const uint64_t bits = ((uint64_t(countHigh_) << 32) | countLow_) + (uint64_t(length) << 3);
  countLow_ = static_cast<uint32_t>(bits);
  countHigh_ = static_cast<uint32_t>(bits >> 32);
  if (used) {
    const size_t take = std::min<size_t>(length, 64 - used);
    memcpy(buffer_ + used, p, take);
    p += take;
    length -= static_cast<uint32_t>(take);
    used += take;
    if (used < 64) return;
    transform(buffer_);
  }
  for (; length >= 64; p += 64, length -= 64) transform(p);
  if (length) memcpy(buffer_, p, length);
}

void Sha1::final() {
  unsigned char len[8];
  // The length is saved before padding, since update would add the padding to it.
  storeBE(len, countHigh_);
  storeBE(len + 4, countLow_);
  const size_t used = (countLow_ >> 3) & 63;
  unsigned char pad[72] = {0x80};
  const size_t padLen = used < 56 ? 56 - used : 120 - used;
  update(pad, static_cast<uint32_t>(padLen));
  update(len, 8);
  for (int i = 0; i < 5; ++i) storeBE(digest_ + 4 * i, state_[i]);
  // The state is now zero and not the initial state, so reset must be called before the object
  // hashes another message.
  memset(state_, 0, sizeof(state_));
  countLow_ = countHigh_ = 0;
  memset(buffer_, 0, sizeof(buffer_));
  memset(work_, 0, sizeof(work_));
}

// Before the first final this gives 20 zero bytes, set by the constructor.
void Sha1::getHash(unsigned char out[20]) const { memcpy(out, digest_, sizeof(digest_)); }

// The two pads stay constant after this, so one object can serve many compute calls with different
// keys.
HmacSha1::HmacSha1() {
  memset(ipad_, 0x36, sizeof(ipad_));
  memset(opad_, 0x5C, sizeof(opad_));
}

void HmacSha1::compute(const unsigned char* data, uint32_t length, const unsigned char* key,
                       int keyLength, unsigned char out[20]) {
  unsigned char k[64] = {0};
  if (keyLength > 64) {
    reset();
    update(key, static_cast<uint32_t>(keyLength));
    final();
    getHash(k);
  } else if (keyLength > 0) {
    memcpy(k, key, static_cast<size_t>(keyLength));
  }
  // The inner and outer messages are hashed in pieces, so that no buffer has to be sized for
  // the caller's data.
  unsigned char pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = ipad_[i] ^ k[i];
  unsigned char inner[20];
  // Discards any message the caller had begun on this object through update.
  reset();
  update(pad, 64);
  if (length) update(data, length);
  final();
  getHash(inner);
  for (int i = 0; i < 64; ++i) pad[i] = opad_[i] ^ k[i];
  // Needed again because final wiped the state after the inner hash.
  reset();
  update(pad, 64);
  update(inner, 20);
  final();
  getHash(out);
  memset(k, 0, sizeof(k));
  memset(pad, 0, sizeof(pad));
}
