// The fast decoding paths against iconv: the same units, warnings and failures on random and
// adversarial bytes, with chunk boundaries at every offset of a sequence.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <random>
#include <string>
#include <vector>

#include "actions/io/CsvFastDecode.h"
#include "actions/io/CsvTextReader.h"
#include "engine/core/GlobalParameters.h"
#include "fileaccess/ArchiveInputFile.h"
#include "tests/common/TestSupport.h"

using testsupport::LogCapture;

namespace {

struct Decoded {
  std::u16string units;
  QString log;
  bool failed = false;
  bool operator==(const Decoded& o) const { return units == o.units && log == o.log && failed == o.failed; }
};

// Every chunk of the file, decoded one after the other into half A.
Decoded decodeAll(const QString& path, const char* encoding, bool discard, int capacity, bool fast) {
  csvdecode::setEnabled(fast);
  Decoded d;
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  LogCapture log;
  {
    CsvTextReader reader(nullptr, &gp);
    reader.encodingName = QString::fromLatin1(encoding);
    reader.iconvDiscardUnconvertible = discard;
    reader.currentFilePath = QStringLiteral("f");
    EXPECT_TRUE(reader.allocateText(capacity));
    ArchiveInputFile input(&gp, path, false);
    reader.input = &input;
    char16_t* end = reader.decodeNextChunk(reader.halfA(), true);
    int guard = 0;
    for (; guard < 100000; ++guard) {
      if (end == nullptr) {
        d.failed = true;
        break;
      }
      d.units.append(reader.halfA(), end);
      if (reader.lastChunkRead()) break;
      end = reader.decodeNextChunk(reader.halfA(), false);
    }
    // Every chunk makes progress: a lead byte of a form longer than the chunk cannot hold the
    // decoding up for ever.
    EXPECT_LT(guard, 100000) << "decoding never ended, C " << capacity;
    reader.closeDecoder();
  }
  csvdecode::setEnabled(true);
  d.log = log.all();
  return d;
}

QString hexOf(const std::u16string& u) {
  QString s;
  for (char16_t c : u) s += QStringLiteral("%1 ").arg(unsigned(c), 4, 16, QLatin1Char('0'));
  return s;
}

void compareBothPaths(const QByteArray& bytes, const char* encoding, const std::string& what) {
  const QString path = testsupport::makeTempDir(QStringLiteral("fast")) + QStringLiteral("/in.txt");
  ASSERT_TRUE(testsupport::writeFile(path, bytes));
  for (bool discard : {true, false})
    for (int capacity = 4; capacity <= 11; ++capacity) {
      const Decoded slow = decodeAll(path, encoding, discard, capacity, false);
      const Decoded fast = decodeAll(path, encoding, discard, capacity, true);
      ASSERT_TRUE(fast == slow) << what << " " << encoding << " discard " << discard << " C " << capacity << "\nslow "
                                << hexOf(slow.units).toStdString() << slow.log.toStdString() << "\nfast "
                                << hexOf(fast.units).toStdString() << fast.log.toStdString() << "\nbytes "
                                << bytes.toHex(' ').toStdString();
    }
}

const char* const kAdversarialUtf8[] = {
    "plain ascii text, long enough to cross SIMD blocks 0123456789",
    "\xC0\x80" "a\xC1\xBF",                       // overlong two-byte forms
    "\xE0\x80\x80" "b\xE0\x9F\xBF",               // overlong three-byte forms
    "\xF0\x80\x80\x80" "c\xF0\x8F\xBF\xBF",       // overlong four-byte forms
    "\xED\xA0\x80" "d\xED\xBF\xBF" "e\xED\x9F\xBF",  // surrogates, and the last value before them
    "\xF4\x8F\xBF\xBF" "f\xF4\x90\x80\x80" "g\xF5\x80\x80\x80",  // U+10FFFF and beyond
    "\xF8\x88\x80\x80\x80" "h\xFC\x84\x80\x80\x80\x80",  // five- and six-byte forms
    "\x80\xBF" "i\xFE\xFF",                       // lone continuation bytes, FE FF
    "\xE2\x82" "j\xE2\x82\xAC\xE2",               // cut sequences, one at the end
    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBB\xBF\xEF\xBF\xBE",  // valid, with U+FEFF and U+FFFE
    "\xF0\x9F\x98",                               // cut at the end
};

TEST(CsvFastDecode, Utf8AdversarialAndRandom) {
  for (const char* s : kAdversarialUtf8) compareBothPaths(QByteArray(s), "UTF-8", s);
  std::mt19937 random(1234);
  for (int round = 0; round < 60; ++round) {
    QByteArray bytes;
    const int n = 1 + int(random() % 40);
    for (int i = 0; i < n; ++i) {
      // Mostly bytes that start or continue sequences.
      const unsigned r = random() % 8;
      bytes += char(r < 2 ? random() % 128 : r < 5 ? 0x80 + random() % 64 : 0xC0 + random() % 64);
    }
    compareBothPaths(bytes, "UTF-8", "random " + std::to_string(round));
  }
}

TEST(CsvFastDecode, Utf16LoneSurrogatesAndRandom) {
  const QByteArray cases[] = {QByteArray("a\0b\0", 4), QByteArray("\x00\xD8" "a\x00", 4), QByteArray("\x00\xDC" "a\x00", 4),
                              QByteArray("\x3D\xD8\x00\xDE", 4), QByteArray("\x3D\xD8\x3D\xD8\x00\xDE", 6),
                              QByteArray("a\0\x3D\xD8", 4), QByteArray("a\0b", 3)};
  for (const QByteArray& c : cases) compareBothPaths(c, "UTF-16LE", "case");
  std::mt19937 random(99);
  for (int round = 0; round < 40; ++round) {
    QByteArray bytes;
    const int n = 1 + int(random() % 30);
    for (int i = 0; i < n; ++i) bytes += char(i % 2 == 1 && random() % 3 == 0 ? 0xD8 + random() % 8 : random() % 256);
    compareBothPaths(bytes, "UTF-16LE", "random " + std::to_string(round));
  }
}

TEST(CsvFastDecode, EveryByteOfSingleByteTables) {
  QByteArray all;
  for (int b = 0; b < 256; ++b) all += char(b);
  for (const char* encoding : {"CP1252", "ISO-8859-1", "CP1251", "KOI8-R", "CP1255"}) {
    compareBothPaths(all, encoding, "every byte");
    csvdecode::ByteTable table;
    const csvdecode::Kind kind = csvdecode::kindFor(encoding, &table);
    // CP1255 holds letters back for the points that may follow: no table for it.
    EXPECT_EQ(kind == csvdecode::Kind::SingleByte, std::string(encoding) != "CP1255") << encoding;
  }
}

TEST(CsvFastDecode, PortableAndSse2FormsAgree) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    const int n = int(random() % 80);
    for (int i = 0; i < n; ++i) bytes += char(random() % 4 == 0 ? random() % 256 : 'a' + random() % 26);
    char16_t a[128], b[128];
    size_t wa = 0, wb = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t room = random() % 100;
    EXPECT_EQ(csvdecode::utf8(in, bytes.size(), a, room, &wa, true), csvdecode::utf8(in, bytes.size(), b, room, &wb, false));
    ASSERT_EQ(wa, wb);
    EXPECT_EQ(std::u16string(a, wa), std::u16string(b, wb));
  }
}

}  // namespace
