/*
 * Checks the MD5, SHA-1, SHA-256 and HMAC code against fixed digests and against itself. Small
 * helpers turn a string into a lower-case hex digest by running the full call sequence of one
 * algorithm, and tables of messages or keys are fed through them. Other tests drive the contexts
 * by hand to cover split input, reuse after a finished digest, and the exact extent of what the
 * MD5 functions write. In the SHA-1 sequence final comes before getHash, and a reset precedes the
 * next message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "foundation/Digests.h"

namespace {

// The high four bits come first and leading zeros are kept: 0x0b gives kHex[0] and kHex[11], so
// "0b".
std::string hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

std::string repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

std::string bytesOf(int count, unsigned char value) { return std::string(count, char(value)); }

// Values past 127 go through char, so counting(0, 200) holds the bytes 0x00 to 0xC7 and starts
// with a zero byte. The result must therefore be passed on with its size, not as a C string.
std::string counting(int from, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += char(from + i);
  return s;
}

// The pointer is good only while the string lives. A temporary argument lasts to the end of the
// full expression, which covers the call it is passed to.
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reads exactly 32 units, since compute_MD5Hex writes no terminator. Narrowing to char loses
// nothing because hex digits are ASCII.
std::string md5Hex(const std::string& s) {
  char16_t out[33] = {0};
  compute_MD5Hex(u(s), int(s.size()), out);
  std::string r;
  for (int i = 0; i < 32; ++i) r += char(out[i]);
  return r;
}

std::string sha1Hex(const std::string& s) {
  Sha1 h;
  h.update(s.data(), uint32_t(s.size()));
  h.final();
  unsigned char d[20];
  h.getHash(d);
  return hex(d, 20);
}

std::string sha256Hex(const std::string& s) {
  Sha256Context c;
  sha256Init(&c);
  sha256Update(&c, s.data(), s.size());
  unsigned char d[32];
  sha256Final(&c, d);
  return hex(d, 32);
}

std::string hmac256Hex(const std::string& key, const std::string& data) {
  unsigned char d[32];
  hmacSha256(d, data.data(), data.size(), key.data(), key.size());
  return hex(d, 32);
}

std::string hmac1Hex(const std::string& key, const std::string& data) {
  HmacSha1 h;
  unsigned char d[20];
  h.compute(u(data), uint32_t(data.size()), u(key), int(key.size()), d);
  return hex(d, 20);
}

// A null sha1 or sha256 skips that check. The md5 value is compared in every row, so it must not
// be null.
struct DigestCase {
  std::string message;
  const char* md5;
  const char* sha1;
  const char* sha256;
};

// RFC 1321 and FIPS 180-4 examples, plus messages around the padding boundaries
// (expected values from an independent implementation).
std::vector<DigestCase> digestCases() {
  // Padding adds one byte and an 8-byte length to the message. The 56-byte "abcdbcdecdef..." text
  // thus needs 56 + 1 + 8 = 65 bytes and spills into a second 64-byte block, whereas "abc" fits in
  // one.
  return {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr, nullptr},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr, nullptr},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f", nullptr, nullptr},
      {repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a", nullptr, nullptr},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {repeat("a", 1000000), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {repeat("a", 1000), "cabe45dcc9ae5b66ba86600cca6b8ba8", "291e9a6c66994949b57ba5e650361e98fc36b1ba",
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
}

TEST(Digests, PublishedVectors) {
  for (const DigestCase& c : digestCases()) {
    SCOPED_TRACE(c.message.substr(0, 40));
    EXPECT_EQ(md5Hex(c.message), c.md5);
    if (c.sha1) EXPECT_EQ(sha1Hex(c.message), c.sha1);
    if (c.sha256) EXPECT_EQ(sha256Hex(c.message), c.sha256);
  }
}

// Feeding a message in uneven pieces must give the digest of the whole.
TEST(Digests, PiecewiseUpdatesMatchWholeMessage) {
  // 200 + 150 = 350 bytes. One round of pieces takes 203, the next 1 + 3 + 63 + 64 brings the
  // position to 334, and the following 65 is cut by std::min to the 16 bytes left.
  const std::string msg = counting(0, 200) + repeat("xyz", 50);
  // Sizes just below, at and above the 64-byte block make updates start and end at varying
  // offsets: after 1 + 3 bytes, the piece of 63 reaches 67 and crosses the first block boundary.
  const size_t pieces[] = {1, 3, 63, 64, 65, 7};
  Sha256Context c;
  sha256Init(&c);
  Sha1 s1;
  size_t pos = 0, i = 0;
  while (pos < msg.size()) {
    const size_t n = std::min(pieces[i++ % 6], msg.size() - pos);
    sha256Update(&c, msg.data() + pos, n);
    s1.update(msg.data() + pos, uint32_t(n));
    pos += n;
  }
  unsigned char d[32];
  sha256Final(&c, d);
  EXPECT_EQ(hex(d, 32), sha256Hex(msg));
  s1.final();
  unsigned char d1[20];
  s1.getHash(d1);
  EXPECT_EQ(hex(d1, 20), sha1Hex(msg));
}

TEST(Digests, ContextsAreReusable) {
  Sha256Context c;
  sha256Init(&c);
  sha256Update(&c, "first message", 13);
  unsigned char d[32];
  sha256Final(&c, d);
  // No sha256Init: the final step left the context ready.
  sha256Update(&c, "abc", 3);
  sha256Final(&c, d);
  EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Unlike the SHA-256 context above, the SHA-1 object is given an explicit reset between its two
  // messages.
  Sha1 h;
  h.update("first", 5);
  h.final();
  h.reset();
  h.update("abc", 3);
  h.final();
  unsigned char d1[20];
  h.getHash(d1);
  EXPECT_EQ(hex(d1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digests, Md5OutputForms) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  // 16 digest bytes make 24 Base64 characters, and the terminator is the 25th. The 26th keeps its
  // 'X' to show that nothing is written past it.
  char b64[26];
  memset(b64, 'X', sizeof(b64));
  compute_MD5Base64(abc, 3, b64);
  EXPECT_STREQ(b64, "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(b64[25], 'X');

  // This form is 22 UTF-16 units, or 44 bytes, without the "==" padding and with '_' where the
  // Base64 text above has '/'. The two extra bytes detect a write beyond that.
  unsigned char units[46];
  memset(units, 0xEE, sizeof(units));
  compute_MD5(abc, 3, units);
  char16_t text[22];
  // Copied instead of cast, because a byte array need not be aligned for char16_t.
  memcpy(text, units, 44);
  EXPECT_EQ(std::u16string(text, 22), u"kAFQmDzST7DWlj99KOF_cg");
  EXPECT_EQ(units[44], 0xEE);  // no terminator

  char16_t hexOut[33];
  hexOut[32] = u'!';
  compute_MD5Hex(abc, 3, hexOut);
  EXPECT_EQ(std::u16string(hexOut, 32), u"900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexOut[32], u'!');

  // A negative length hashes nothing.
  char16_t empty[32];
  compute_MD5Hex(abc, -5, empty);
  EXPECT_EQ(std::u16string(empty, 32), u"d41d8cd98f00b204e9800998ecf8427e");
}

// Key and data are std::string because some of them contain zero bytes; counting(0, 64) begins
// with one, and a C string would end there.
struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  const char* sha1;    // RFC 2202 (null when the case is not there)
  const char* sha256;  // RFC 4231
};

std::vector<HmacCase> hmacCases() {
  const std::string bigData =
      "This is a test using a larger than block-size key and a larger than block-size data. "
      "The key needs to be hashed before being used by the HMAC algorithm.";
  const std::string keyFirst = "Test Using Larger Than Block-Size Key - Hash Key First";
  // The block is 64 bytes for both hashes. Rows with keys of 80 and 131 bytes take the path where
  // the key is hashed first, those of 4, 20 and 25 bytes the path where it is padded. A null
  // digest leaves out that algorithm for the row.
  return {
      {"short key", bytesOf(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"0xdd data", bytesOf(20, 0xaa), bytesOf(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"25-byte key", counting(1, 25), bytesOf(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"80-byte key", bytesOf(80, 0xaa), keyFirst, "aa4ae5e15272d00e95705637ce8a3b55ed402112", nullptr},
      {"80-byte key, long data", bytesOf(80, 0xaa),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", nullptr},
      {"131-byte key", bytesOf(131, 0xaa), keyFirst, nullptr,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"131-byte key, long data", bytesOf(131, 0xaa), bigData, nullptr,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Keys exactly one block long and one byte more (values from an independent implementation).
      {"64-byte key", counting(0, 64), "Sample message for keylen=blocklen",
       "5fd596ee78d5553c8ff4e72d266dfd192366da29",
       "8bb9a1db9806f20df7f77b82138c7914d174d59e13dc4d0169c9057b133e1d62"},
      {"65-byte key", counting(0, 65), "Sample message for keylen=blocklen",
       "71f22b25314c80adc73b44fd0ebb2ff5bbf8c5cc",
       "5890dd7c325a59c6f25bf72df2554a72eca5d41d77166ad3b15cf58b7ee6ec64"},
      {"empty key and data", "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
}

TEST(Hmacs, PublishedVectors) {
  for (const HmacCase& c : hmacCases()) {
    SCOPED_TRACE(c.name);
    if (c.sha1) EXPECT_EQ(hmac1Hex(c.key, c.data), c.sha1);
    if (c.sha256) EXPECT_EQ(hmac256Hex(c.key, c.data), c.sha256);
  }
}

// A key of 65 bytes must give the same MAC as its own digest used as the key. A 64-byte key still
// fits the block, so replacing it by its digest must change the MAC; a limit that is off by one
// fails one of the two checks.
TEST(Hmacs, KeysLongerThanABlockAreHashedFirst) {
  const std::string data = "payload";
  const std::string k64 = counting(10, 64), k65 = counting(10, 65);

  unsigned char d[32];
  Sha256Context c;
  sha256Init(&c);
  sha256Update(&c, k65.data(), k65.size());
  sha256Final(&c, d);
  EXPECT_EQ(hmac256Hex(k65, data), hmac256Hex(std::string(reinterpret_cast<char*>(d), 32), data));
  // The context is used again without sha256Init, relying on sha256Final to leave it ready for a
  // new message.
  sha256Update(&c, k64.data(), k64.size());
  sha256Final(&c, d);
  EXPECT_NE(hmac256Hex(k64, data), hmac256Hex(std::string(reinterpret_cast<char*>(d), 32), data));

  Sha1 s;
  s.update(k65.data(), uint32_t(k65.size()));
  s.final();
  unsigned char d1[20];
  s.getHash(d1);
  EXPECT_EQ(hmac1Hex(k65, data), hmac1Hex(std::string(reinterpret_cast<char*>(d1), 20), data));
  s.reset();
  s.update(k64.data(), uint32_t(k64.size()));
  s.final();
  s.getHash(d1);
  EXPECT_NE(hmac1Hex(k64, data), hmac1Hex(std::string(reinterpret_cast<char*>(d1), 20), data));
}

// The second key is shorter than the first, 4 bytes after 20, so key bytes left over from the
// first call would change the second MAC.
TEST(Hmacs, OneObjectComputesSeveralMacs) {
  HmacSha1 h;
  unsigned char first[20], second[20];
  h.compute(u(std::string("Hi There")), 8, u(bytesOf(20, 0x0b)), 20, first);
  h.compute(u(std::string("what do ya want for nothing?")), 28, u(std::string("Jefe")), 4, second);
  EXPECT_EQ(hex(first, 20), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(second, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

}  // namespace
