#include "tests/common/Rar4Writer.h"

#include <cstdint>

namespace testsupport {

namespace {

void put16(QByteArray* b, unsigned v) {
  b->append(char(v & 0xFF));
  b->append(char((v >> 8) & 0xFF));
}

void put32(QByteArray* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->append(char((v >> (8 * i)) & 0xFF));
}

// A block: its CRC (low 16 bits of the CRC-32 of everything after the CRC field), then body,
// which starts with the block type.
QByteArray block(const QByteArray& body) {
  QByteArray b;
  put16(&b, crc32Of(body) & 0xFFFF);
  b.append(body);
  return b;
}

}  // namespace

unsigned crc32Of(const QByteArray& bytes) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) crc = table[(crc ^ uint8_t(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

QByteArray makeStoredRar4(const std::vector<Rar4File>& files) {
  QByteArray out("Rar!\x1A\x07\x00", 7);

  QByteArray main;
  main.append(char(0x73));  // main header
  put16(&main, 0);          // flags
  put16(&main, 13);         // header size
  put16(&main, 0);          // reserved
  put32(&main, 0);
  out.append(block(main));

  for (const Rar4File& f : files) {
    QByteArray h;
    h.append(char(0x74));                     // file header
    put16(&h, 0x8000);                        // the data size follows the header
    put16(&h, 32 + unsigned(f.name.size()));  // header size
    put32(&h, uint32_t(f.data.size()));       // packed size
    put32(&h, uint32_t(f.data.size()));       // unpacked size
    h.append(char(3));                        // host: Unix
    put32(&h, crc32Of(f.data));
    put32(&h, 0x5A8C6B20u);                   // DOS time
    h.append(char(29));                       // version needed: 2.9
    h.append(char(0x30));                     // method: stored
    put16(&h, unsigned(f.name.size()));
    put32(&h, 0100644);                       // regular file, rw-r--r--
    h.append(f.name);
    out.append(block(h));
    out.append(f.data);
  }

  QByteArray end;
  end.append(char(0x7B));  // end of archive
  put16(&end, 0x4000);
  put16(&end, 7);
  out.append(block(end));
  return out;
}

}  // namespace testsupport
