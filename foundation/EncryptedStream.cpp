#include "foundation/EncryptedStream.h"

#include <sys/time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/Noekeon.h"

namespace {

const int kHeaderBytes = 12;
const int kMinimumTotal = kHeaderBytes + 16;
// Deflate never expands data by more than this factor, so a declared length beyond it cannot
// come from a real payload (a wrong key yields a random one).
const uint64_t kMaxInflateRatio = 1032;

uint32_t realClockWord() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tzset();
  const uint32_t ms = static_cast<uint32_t>(tv.tv_usec / 1000);
  const int16_t minutesWest = static_cast<int16_t>(timezone / 60);
  return (uint32_t(uint16_t(minutesWest)) << 16) | (ms & 0xFFFF);
}

std::atomic<EncryptedStream::ClockWordFn> clockSource{&realClockWord};

// Read and replaced without a lock: two messages at the same moment may share a B word,
// which does no harm because B travels in the header.
std::atomic<uint32_t> rollingWord{realClockWord()};

void putLE(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t getLE(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The key of one message: A, installation word 1, B, installation word 2.
void messageKey(uint32_t a, uint32_t b, KeyMaterial::KeyWords words, uint32_t key[4]) {
  key[0] = a;
  key[1] = words.first;
  key[2] = b;
  key[3] = words.second;
}

// Inflates a qCompress form (4-byte big-endian length, then a zlib stream; trailing bytes
// after the stream are ignored). 0 on success, 3 when memory runs out, 4 when the bytes are
// not such a form or give nothing.
char uncompressPayload(const unsigned char* p, size_t n, QByteArray* out) {
  if (n < 4 + 2) return 4;
  const uint64_t declared = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
  const uint64_t bound = std::min<uint64_t>((n - 4) * kMaxInflateRatio + 64, INT_MAX / 2);
  if (declared > bound) return 4;

  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) return 3;
  zs.next_in = const_cast<unsigned char*>(p + 4);
  zs.avail_in = static_cast<uInt>(n - 4);
  QByteArray result;
  char code = 4;
  try {
    // The declared length comes from deciphered bytes (random under a wrong key): the buffer
    // starts at what a few times the payload gives and grows only as data really comes out.
    const uint64_t start = std::min<uint64_t>(declared, std::max<uint64_t>(uint64_t(n) * 8, 65536));
    result.resize(static_cast<int>(std::max<uint64_t>(start, 64)));
    for (;;) {
      const size_t produced = zs.total_out;
      zs.next_out = reinterpret_cast<unsigned char*>(result.data()) + produced;
      zs.avail_out = static_cast<uInt>(result.size() - produced);
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        code = zs.total_out > 0 ? 0 : 4;
        break;
      }
      if (rc == Z_MEM_ERROR) {
        code = 3;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // damaged stream
      if (zs.avail_out == 0) {
        if (uint64_t(result.size()) >= bound) break;  // more than any real payload holds
        result.resize(static_cast<int>(std::min<uint64_t>(uint64_t(result.size()) * 2, bound)));
      } else if (zs.avail_in == 0) {
        break;  // the stream stops before its end
      }
    }
  } catch (const std::bad_alloc&) {
    code = 3;
  }
  const uLong total = zs.total_out;
  inflateEnd(&zs);
  if (code != 0) return code;
  result.resize(static_cast<int>(total));
  *out = result;
  return 0;
}

}  // namespace

uint32_t ftimeMillisWord() { return clockSource.load()(); }

uint32_t rollingKeyWord() { return rollingWord.load(); }

void refreshRollingKeyWord() { rollingWord = ftimeMillisWord(); }

namespace EncryptedStream {

void setClockWordSource(ClockWordFn fn) { clockSource = fn ? fn : &realClockWord; }

QByteArray encrypt(const QString& text, KeyMaterial::KeyWords words) {
  if (text.isEmpty()) return QByteArray();
  const uint32_t a = ftimeMillisWord();
  const uint32_t b = rollingWord.load();
  uint32_t key[4];
  messageKey(a, b, words, key);

  QByteArray payload = qCompress(text.toUtf8(), 9);
  const int padded = (payload.size() + 15) / 16 * 16;
  if (payload.isEmpty() || padded > INT_MAX - kHeaderBytes) return QByteArray();
  payload.append(QByteArray(padded - payload.size(), '\0'));

  const int total = padded + kHeaderBytes;
  QByteArray out(total, '\0');
  putLE(out.data(), static_cast<uint32_t>(total));
  putLE(out.data() + 4, a);
  putLE(out.data() + 8, b);
  rollingWord = ftimeMillisWord();  // a new B for the next message
  noekeonEncryptECB(key, reinterpret_cast<const unsigned char*>(payload.constData()),
                    reinterpret_cast<unsigned char*>(out.data()) + kHeaderBytes, padded / 16);
  return out;
}

char decrypt(const char* bytes, int size, QString* out, KeyMaterial::KeyWords words) {
  if (!bytes || size < 4) {
    if (out) *out = QString();
    return 0;
  }
  const int32_t total = static_cast<int32_t>(getLE(bytes));
  if (total < kMinimumTotal || total > size) return 2;
  uint32_t key[4];
  messageKey(getLE(bytes + 4), getLE(bytes + 8), words, key);

  const int payloadBytes = total - kHeaderBytes;
  QByteArray plain;
  try {
    // Zero-filled, so that a length that is not a whole number of blocks leaves no stale bytes.
    plain = QByteArray(payloadBytes, '\0');
  } catch (const std::bad_alloc&) {
    return 3;
  }
  noekeonDecryptECB(key, reinterpret_cast<const unsigned char*>(bytes) + kHeaderBytes,
                    reinterpret_cast<unsigned char*>(plain.data()), payloadBytes / 16);

  QByteArray utf8;
  const char rc = uncompressPayload(reinterpret_cast<const unsigned char*>(plain.constData()),
                                    static_cast<size_t>(payloadBytes), &utf8);
  if (rc != 0) return rc;
  if (out) *out = QString::fromUtf8(utf8.constData(), static_cast<int>(strnlen(utf8.constData(), utf8.size())));
  return 0;
}

}  // namespace EncryptedStream

QByteArray encryptText(const QString& text) { return EncryptedStream::encrypt(text, KeyMaterial::generalKeyWords()); }

QByteArray encryptText(const std::wstring& text) { return encryptText(QString::fromStdWString(text)); }

QByteArray encryptScriptText(const QString& text) {
  return EncryptedStream::encrypt(text, KeyMaterial::scriptKeyWords());
}

char decryptText(const char* bytes, int size, QString* out) {
  return EncryptedStream::decrypt(bytes, size, out, KeyMaterial::generalKeyWords());
}

char decryptScriptText(const char* bytes, int size, QString* out) {
  return EncryptedStream::decrypt(bytes, size, out, KeyMaterial::scriptKeyWords());
}

const char* encryptionErrorText(char code) {
  switch (code) {
    case 1: return "decoding error: invalid char";
    case 2: return "decoding error: invalid length";
    case 3: return "decoding error: out of memory";
    case 4: return "invalid encrypted stream";
    default: return "";
  }
}
