/*
 * Checks the block cipher against known vectors, then the text codec built on it against streams
 * assembled by hand. buildStream puts a 12-byte little-endian header (total length, clock word A,
 * rolling word B) before the enciphered, zero-padded payload, so encoder output can be compared
 * byte for byte and damaged payloads can be given to the decoder. The codec tests share
 * process-wide state, the rolling key word and the clock source, so the number of clock reads
 * before a step decides the expected header words. Guarded copies of the streams turn a read past
 * the end into a crash.
 */
#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/EncryptedStream.h"
#include "foundation/MainUI.h"
#include "foundation/Noekeon.h"

namespace {

// ---- NOEKEON ----

QByteArray fromHex(const char* h) { return QByteArray::fromHex(QByteArray(h)); }

const unsigned char* u(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

struct NoekeonCase {
  uint32_t key[4];
  const char* plain;
  const char* cipher;
};

// The published direct-key test vectors.
const NoekeonCase kNoekeonCases[] = {
    {{0, 0, 0, 0}, "00000000000000000000000000000000", "b1656851699e29fa24b70148503d2dfc"},
    {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, "ffffffffffffffffffffffffffffffff",
     "2a78421b87c7d0924f26113f1d1349b2"},
    {{0xb1656851, 0x699e29fa, 0x24b70148, 0x503d2dfc}, "2a78421b87c7d0924f26113f1d1349b2",
     "e2f687e07b75660ffc372233bc47532c"},
};

TEST(Noekeon, DirectKeyVectors) {
  for (const NoekeonCase& c : kNoekeonCases) {
    SCOPED_TRACE(c.cipher);
    const QByteArray plain = fromHex(c.plain);
    unsigned char out[16], back[16];
    noekeonEncryptBlock(c.key, u(plain), out);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 16).toHex(), QByteArray(c.cipher));
    noekeonDecryptBlock(c.key, out, back);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(back), 16), plain);
  }
}

// Blocks 0 and 2 hold the same plaintext around a different block 1, so equal ciphertext for them
// proves that nothing is chained from block to block. Passing p as both source and target checks
// that the functions work when input and output are the same memory.
TEST(Noekeon, EcbProcessesBlocksIndependentlyAndInPlace) {
  const uint32_t key[4] = {0xb1656851, 0x699e29fa, 0x24b70148, 0x503d2dfc};
  QByteArray data = fromHex("2a78421b87c7d0924f26113f1d1349b2") + fromHex("00112233445566778899aabbccddeeff") +
                    fromHex("2a78421b87c7d0924f26113f1d1349b2");
  const QByteArray original = data;
  unsigned char* p = reinterpret_cast<unsigned char*>(data.data());
  noekeonEncryptECB(key, p, p, 3);
  EXPECT_EQ(data.mid(0, 16).toHex(), QByteArray("e2f687e07b75660ffc372233bc47532c"));
  EXPECT_EQ(data.mid(32, 16), data.mid(0, 16));
  noekeonDecryptECB(key, p, p, 3);
  EXPECT_EQ(data, original);
}

// ---- The codec ----

std::atomic<uint32_t> fakeClock{0};
// Returns the value before the increment: started at 100, it gives 100, 101, 102, so a later word
// shows how many reads came before it.
uint32_t nextClockWord() { return fakeClock++; }

class EncryptedStreamTest : public ::testing::Test {
 protected:
  // The source is process-wide, so it is cleared here; otherwise the counter would go on feeding
  // the tests that follow.
  void TearDown() override { EncryptedStream::setClockWordSource(nullptr); }
  void useFakeClock(uint32_t start) {
    fakeClock = start;
    EncryptedStream::setClockWordSource(&nextClockWord);
  }
};

uint32_t le32(const QByteArray& b, int at) {
  uint32_t v = 0;
  // Reads from the highest address down. The cast to unsigned char matters: a byte of 0x80 or more
  // would be sign-extended where char is signed and fill the upper bits with ones.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void setLe32(QByteArray* b, int at, uint32_t v) {
  // The cast keeps the low 8 bits of each shift, so 0x00400123 is stored as 23 01 40 00.
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// A stream built from the primitives: header, then the cipher over the given payload.
QByteArray buildStream(const QByteArray& payload, uint32_t a, uint32_t b, KeyMaterial::KeyWords w) {
  // The cipher takes whole 16-byte blocks: 33 bytes are padded to 48, while 32 stay 32.
  QByteArray padded = payload;
  while (padded.size() % 16) padded.append('\0');
  QByteArray s(12, '\0');
  // The declared length counts the header too, so a one-block payload gives 16 + 12 = 28.
  setLe32(&s, 0, uint32_t(padded.size() + 12));
  setLe32(&s, 4, a);
  setLe32(&s, 8, b);
  // The header words A and B are interleaved with the two secret words. A reader holding the
  // secret pair can therefore rebuild the key from the stream alone.
  const uint32_t key[4] = {a, w.first, b, w.second};
  QByteArray cipher(padded.size(), '\0');
  noekeonEncryptECB(key, u(padded), reinterpret_cast<unsigned char*>(cipher.data()), padded.size() / 16);
  return s + cipher;
}

// The output starts with a marker text, so a caller can tell an output left alone on failure from
// one that was set to empty.
QString decrypted(const QByteArray& s, char* code, bool script = false) {
  QString out = QStringLiteral("unchanged");
  *code = script ? decryptScriptText(s.constData(), s.size(), &out) : decryptText(s.constData(), s.size(), &out);
  return out;
}

TEST_F(EncryptedStreamTest, AbcIsOneBlock) {
  // Must be read before encrypting, because each encryption ends by replacing the rolling word.
  const uint32_t b = rollingKeyWord();
  const QByteArray s = encryptText(QStringLiteral("abc"));
  ASSERT_EQ(s.size(), 28);
  EXPECT_EQ(le32(s, 0), 28u);
  EXPECT_EQ(le32(s, 8), b);
  char code = -1;
  EXPECT_EQ(decrypted(s, &code), QStringLiteral("abc"));
  EXPECT_EQ(code, 0);
}

TEST_F(EncryptedStreamTest, LayoutMatchesTheFormat) {
  useFakeClock(0x00400123);
  refreshRollingKeyWord();  // B = 0x00400123
  const QString text = QStringLiteral("p\u00e4ssw\u00f6rd \u20ac");
  const QByteArray s = encryptText(text);
  const QByteArray expected =
      buildStream(qCompress(text.toUtf8(), 9), 0x00400124, 0x00400123, KeyMaterial::generalKeyWords());
  EXPECT_EQ(s.toHex(), expected.toHex());
  // The first encryption read the clock twice, 0x00400124 for its own A and 0x00400125 for the
  // next B. The script stream therefore carries B 0x00400125 and A 0x00400126: both kinds of
  // stream draw on the same rolling word.
  const QByteArray script = encryptScriptText(text);
  EXPECT_EQ(script.toHex(),
            buildStream(qCompress(text.toUtf8(), 9), 0x00400126, 0x00400125, KeyMaterial::scriptKeyWords()).toHex());
}

TEST_F(EncryptedStreamTest, RoundTrips) {
  const QString texts[] = {
      QStringLiteral("x"),
      QStringLiteral("DSN=sales;UID=etl;PWD=s3cr\u00e9t;"),
      QString::fromUtf8("\xf0\x9f\x94\x91 key \xe2\x82\xac"),
      QString(5000, QLatin1Char('z')) + QStringLiteral("tail"),
      // Inflates to far more than the buffer the decoder starts with.
      QString(3000000, QLatin1Char('q')) + QStringLiteral("end"),
      QStringLiteral("<users><u n='a' p='b'/></users>\nline two\r\n"),
  };
  for (const QString& t : texts) {
    SCOPED_TRACE(t.left(20).toStdString());
    char code = -1;
    EXPECT_EQ(decrypted(encryptText(t), &code), t);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(decrypted(encryptScriptText(t), &code, true), t);
    EXPECT_EQ(code, 0);
    // The wide-string overload must give a stream that decodes to the same text, including the
    // character outside the 16-bit range.
    EXPECT_EQ(decrypted(encryptText(t.toStdWString()), &code), t);
    const QByteArray s = encryptText(t);
    EXPECT_EQ(int(le32(s, 0)), s.size());
    EXPECT_EQ((s.size() - 12) % 16, 0);
  }
  // Empty text gives no stream at all, not a header with zero blocks.
  EXPECT_TRUE(encryptText(QString()).isEmpty());
  EXPECT_TRUE(encryptScriptText(QStringLiteral("")).isEmpty());
}

TEST_F(EncryptedStreamTest, CompressedFormOfExactlyTwoBlocksIsNotPadded) {
  QString text;
  // Stepping by 7 modulo 26 visits all 26 letters before one repeats, so compression gains little
  // and the size grows slowly enough to hit 32. The limit of 200 keeps the loop finite, and the
  // assertion below catches a miss.
  for (int i = 0; i < 200 && qCompress(text.toUtf8(), 9).size() != 32; ++i)
    text += QChar(u'a' + (i * 7) % 26);
  ASSERT_EQ(qCompress(text.toUtf8(), 9).size(), 32);
  const QByteArray s = encryptText(text);
  // 12 + 32 = 44. An encoder that always added padding would give 60.
  EXPECT_EQ(s.size(), 44);
  EXPECT_EQ(le32(s, 0), 44u);
  char code = -1;
  EXPECT_EQ(decrypted(s, &code), text);
}

TEST_F(EncryptedStreamTest, EachMessageGetsTheNextClockWordAsB) {
  useFakeClock(100);
  refreshRollingKeyWord();  // reads 100
  const QByteArray first = encryptText(QStringLiteral("one"));
  const QByteArray second = encryptText(QStringLiteral("two"));
  EXPECT_EQ(le32(first, 4), 101u);
  EXPECT_EQ(le32(first, 8), 100u);
  // The word read at the end of the first encryption.
  EXPECT_EQ(le32(second, 8), 102u);
  EXPECT_EQ(le32(second, 4), 103u);
  EXPECT_EQ(rollingKeyWord(), 104u);
  char code = -1;
  EXPECT_EQ(decrypted(second, &code), QStringLiteral("two"));

  // MainUI::get() also takes a new clock word as the rolling word, so calling it changes the B of
  // the next message.
  fakeClock = 777;
  MainUI::get();
  EXPECT_EQ(rollingKeyWord(), 777u);
}

TEST_F(EncryptedStreamTest, ClockWord) {
  // The low half holds milliseconds within the second, hence below 1000.
  for (int i = 0; i < 5; ++i) EXPECT_LT(ftimeMillisWord() & 0xFFFF, 1000u);
  EXPECT_EQ(ftimeMillisWord() >> 16, 0u);  // the tests run in UTC
  struct ZoneCase {
    const char* tz;
    uint32_t high;
  };
  // The high half is the zone's distance west of UTC in minutes, cut to 16 bits. XYZ5 lies 5 hours
  // west, giving 300; ABC-2 lies 2 hours east, giving -120, which is 0xFF88.
  const ZoneCase zones[] = {{"XYZ5", 300}, {"ABC-2", 0xFF88}};
  for (const ZoneCase& z : zones) {
    setenv("TZ", z.tz, 1);
    EXPECT_EQ(ftimeMillisWord() >> 16, z.high) << z.tz;
  }
  // Puts UTC back for the tests that follow, since the variable belongs to the whole process.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(ftimeMillisWord() >> 16, 0u);
}

// Puts a stream at the very end of a readable page followed by an inaccessible one, so that
// any read past the stream ends the test program.
class GuardedBytes {
 public:
  explicit GuardedBytes(const QByteArray& bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages and adds one for the guard: with 4096-byte pages, 28 bytes
    // take 1 + 1 pages and the data starts at offset 4068.
    pages_ = (static_cast<size_t>(bytes.size()) + page_ - 1) / page_ + 1;
    base_ = static_cast<char*>(mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
    data_ = base_ + (pages_ - 1) * page_ - bytes.size();
    memcpy(data_, bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  // The pointer from data() is valid only while this object lives.
  ~GuardedBytes() { munmap(base_, pages_ * page_); }
  const char* data() const { return data_; }

 private:
  size_t page_, pages_;
  char* base_;
  char* data_;
};

TEST_F(EncryptedStreamTest, WrongKeyWordsGiveInvalidStream) {
  const QString text = QStringLiteral("connection password");
  const KeyMaterial::KeyWords general = KeyMaterial::generalKeyWords();
  const KeyMaterial::KeyWords changed[] = {
      KeyMaterial::scriptKeyWords(),
      {general.first ^ 1, general.second},
      {general.first, general.second + 0x100},
  };
  // Changing the text each round tries the wrong keys on different ciphertexts, so the result does
  // not rest on one lucky block.
  for (int round = 0; round < 20; ++round) {
    const QByteArray s = encryptText(text + QString::number(round));
    GuardedBytes guarded(s);
    for (const KeyMaterial::KeyWords& w : changed) {
      QString out = QStringLiteral("unchanged");
      EXPECT_EQ(EncryptedStream::decrypt(guarded.data(), s.size(), &out, w), 4);
      EXPECT_EQ(out, QStringLiteral("unchanged"));
    }
    char code = -1;
    EXPECT_EQ(decrypted(s, &code, true), QStringLiteral("unchanged"));
    EXPECT_EQ(code, 4);
    QString out;
    // The same bytes still decode with the right words, so the failures above come from the keys
    // alone.
    EXPECT_EQ(decryptText(guarded.data(), s.size(), &out), 0);
    EXPECT_EQ(out, text + QString::number(round));
  }
  // A script stream is not readable as a general one.
  char code = -1;
  EXPECT_EQ(decrypted(encryptScriptText(text), &code), QStringLiteral("unchanged"));
  EXPECT_EQ(code, 4);
}

TEST_F(EncryptedStreamTest, LengthsAreChecked) {
  const QByteArray good = encryptText(QStringLiteral("abc"));
  char code = -1;

  // Three bytes cannot hold the length word. That counts as empty text with code 0, and the output
  // is cleared; with four bytes, as in the last case below, the answer is code 2.
  EXPECT_EQ(decrypted(good.left(3), &code), QString());
  EXPECT_EQ(code, 0);
  QString out = QStringLiteral("unchanged");
  EXPECT_EQ(decryptText(nullptr, 10, &out), 0);
  EXPECT_TRUE(out.isEmpty());

  struct LengthCase {
    int32_t total;
    int size;
  };
  // 27 is one less than the smallest stream, 12 + 16. 29 and 1 << 30 claim more than the 28 bytes
  // given, and the last two cases pass fewer bytes than the header declares.
  const LengthCase cases[] = {{27, 28}, {0, 28}, {-1, 28}, {29, 28}, {1 << 30, 28}, {28, 27}, {28, 4}};
  for (const LengthCase& c : cases) {
    QByteArray s = good;
    setLe32(&s, 0, uint32_t(c.total));
    GuardedBytes guarded(s.left(c.size));
    out = QStringLiteral("unchanged");
    EXPECT_EQ(decryptText(guarded.data(), c.size, &out), 2) << c.total << " " << c.size;
    EXPECT_EQ(out, QStringLiteral("unchanged"));
  }
  // Bytes after the stream are not part of it.
  EXPECT_EQ(decrypted(good + QByteArray("trailing bytes"), &code), QStringLiteral("abc"));
  EXPECT_EQ(code, 0);
}

QByteArray declaredLength(uint32_t n) {
  QByteArray b(4, '\0');
  // Big-endian, as qCompress writes its length prefix, unlike the stream header: 31 becomes 00 00
  // 00 1F.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(n >> (24 - 8 * i));
  return b;
}

TEST_F(EncryptedStreamTest, DamagedPayloads) {
  const KeyMaterial::KeyWords w = KeyMaterial::generalKeyWords();
  const QByteArray text = QByteArray("some text, some text, some text");
  // Drops the 4-byte length prefix so that each case can put its own in front of the zlib data.
  const QByteArray zlib = qCompress(text, 9).mid(4);
  struct PayloadCase {
    const char* name;
    QByteArray payload;
    char code;
    QString out;
  };
  const std::vector<PayloadCase> cases = {
      {"as written", declaredLength(text.size()) + zlib, 0, QString::fromLatin1(text)},
      // The declared length is a hint, as for qUncompress.
      {"declared too small", declaredLength(3) + zlib, 0, QString::fromLatin1(text)},
      {"declared zero", declaredLength(0) + zlib, 0, QString::fromLatin1(text)},
      {"declared beyond what the payload can hold", declaredLength(0x7FFFFFF0) + zlib, 4, QString()},
      {"declared 4 GiB", declaredLength(0xFFFFFFFF) + zlib, 4, QString()},
      {"stream cut short", declaredLength(text.size()) + zlib.left(zlib.size() - 6), 4, QString()},
      {"checksum damaged", declaredLength(text.size()) + zlib.left(zlib.size() - 1) + "x", 4, QString()},
      {"not zlib", declaredLength(5) + QByteArray("hello world, plain"), 4, QString()},
      {"empty data", qCompress(QByteArray(), 9), 4, QString()},
      {"stops at the first zero byte", qCompress(QByteArray("ab\0cd", 5), 9), 0, QStringLiteral("ab")},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder takes A and B from the header, so any values serve here and no clock is
    // involved. The zero padding also means it must stop at the end of the zlib data.
    const QByteArray s = buildStream(c.payload, 5, 6, w);
    GuardedBytes guarded(s);
    QString out = QStringLiteral("unchanged");
    EXPECT_EQ(decryptText(guarded.data(), s.size(), &out), c.code);
    EXPECT_EQ(out, c.code == 0 ? c.out : QStringLiteral("unchanged"));
  }
  // A total length that is not a whole number of blocks: the partial block is not deciphered.
  QByteArray s = buildStream(declaredLength(text.size()) + zlib, 5, 6, w) + QByteArray(5, '\x55');
  // The declared length is raised to cover the five extra bytes. They now belong to the stream,
  // unlike the trailing bytes in LengthsAreChecked.
  setLe32(&s, 0, uint32_t(s.size()));
  QString out;
  EXPECT_EQ(decryptText(s.constData(), s.size(), &out), 0);
  EXPECT_EQ(out, QString::fromLatin1(text));
}

TEST(EncryptionErrorText, Codes) {
  const struct {
    char code;
    const char* text;
  } cases[] = {{0, ""},
               {1, "decoding error: invalid char"},
               {2, "decoding error: invalid length"},
               {3, "decoding error: out of memory"},
               {4, "invalid encrypted stream"},
               {5, ""},
               {-1, ""}};
  // Unknown codes must give an empty string and not null, which EXPECT_STREQ would report as
  // different from "".
  for (const auto& c : cases) EXPECT_STREQ(encryptionErrorText(c.code), c.text) << int(c.code);
}

}  // namespace
