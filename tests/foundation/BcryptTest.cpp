#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/Bcrypt.h"

namespace {

std::string hashOf(const std::string& key) {
  char out[62];
  memset(out, 'X', sizeof(out));
  bcryptHash(reinterpret_cast<const unsigned char*>(key.data()), uint16_t(key.size()), out);
  EXPECT_EQ(out[60], '\0');
  EXPECT_EQ(out[61], 'X');
  return std::string(out);
}

// A text as its callers pass it: its bytes and one zero byte.
std::string withZero(const std::string& s) { return s + std::string(1, '\0'); }

struct BcryptCase {
  std::string key;
  const char* expected;
};

// Expected values made once by an independent bcrypt implementation with the tests' salt
// 00112233445566778899AABBCCDDEEFF ("./CgKyPTXlcGkYo5xL1s9u" in the bcrypt alphabet).
TEST(Bcrypt, MatchesIndependentImplementation) {
  std::string counting;
  for (int i = 1; i < 80; ++i) counting += char(i);
  const std::vector<BcryptCase> cases = {
      {withZero("abc"), "$2a$10$./CgKyPTXlcGkYo5xL1s9uQXcdO5bMlcnpHqcB0IahMOe17cC6nwG"},
      {withZero(""), "$2a$10$./CgKyPTXlcGkYo5xL1s9uu7H2C8JgDd.nqQfbgWCL3ZPgFJbhI9i"},
      {withZero("password"), "$2a$10$./CgKyPTXlcGkYo5xL1s9uuAPwCLtmpZJOy6TRiYjcAnh0WMjQRMm"},
      {withZero("U*U"), "$2a$10$./CgKyPTXlcGkYo5xL1s9uvbz8Z5XyShj4UOLaODzWh9M.5xGeIcy"},
      {withZero("h\xe9llo"), "$2a$10$./CgKyPTXlcGkYo5xL1s9ugX/MLKFYgJ58dTtDbSIRPja2R86QPR."},
      {withZero(counting), "$2a$10$./CgKyPTXlcGkYo5xL1s9ubsChmfaElwQrGAWj8hjiIzxlSIW94Dy"},
      {withZero(std::string(72, 'x')), "$2a$10$./CgKyPTXlcGkYo5xL1s9uFYuajFj/iDs.rNSJEQkqFCgNB74Il.6"},
  };
  for (const BcryptCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(hashOf(c.key), c.expected);
  }
}

TEST(Bcrypt, FormAndStability) {
  const std::string h = hashOf(withZero("secret"));
  EXPECT_EQ(h.size(), 60u);
  EXPECT_EQ(h.substr(0, 29), "$2a$10$./CgKyPTXlcGkYo5xL1s9u");
  EXPECT_EQ(hashOf(withZero("secret")), h);
  EXPECT_NE(hashOf(withZero("secreT")), h);
}

TEST(Bcrypt, OnlyTheFirst72BytesCount) {
  const std::string base(72, 'k');
  EXPECT_EQ(hashOf(base + "tail that is ignored"), hashOf(base));
  EXPECT_NE(hashOf(base.substr(0, 71) + "z"), hashOf(base));  // the 72nd byte still counts
  // No key at all reads as zero bytes, the same as a key of one zero byte.
  char out[61];
  bcryptHash(nullptr, 0, out);
  EXPECT_EQ(std::string(out), hashOf(withZero("")));
}

}  // namespace
