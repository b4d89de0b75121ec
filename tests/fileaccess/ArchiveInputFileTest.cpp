#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fileaccess/ArchiveInputFile.h"
#include "fileaccess/RarRing.h"
#include "fileaccess/UnrarLoader.h"
#include "fileaccess/ZipFileCallbacks.h"
#include "fileaccess/ZipNames.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Rar4Writer.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

const QByteArray kInCsv("id;name\n1;alpha\n2;beta\n");

// Deterministic text with enough variety to fill a 16-bit code table.
QByteArray makeBigText() {
  QByteArray out;
  uint32_t x = 12345;
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};
  for (int row = 0; out.size() < 1500000; ++row) {
    out.append(QByteArray::number(row));
    for (int w = 0; w < 4; ++w) {
      x = x * 1103515245u + 12345u;
      out.append(';').append(kWords[(x >> 16) % 10]).append(QByteArray::number((x >> 8) % 1000));
    }
    out.append('\n');
  }
  return out;
}

// Stretches of noise between stretches of text: the compressor's ratio drops in the noise
// and it restarts its table with CLEAR.
QByteArray makeMixed() {
  QByteArray out;
  uint32_t x = 777;
  while (out.size() < 400000) {
    for (int i = 0; i < 20000; ++i) {
      x = x * 1664525u + 1013904223u;
      out.append(char(x >> 24));
    }
    for (int i = 0; i < 400; ++i) out.append("same words again and again;");
  }
  return out;
}

QByteArray makePattern(int n) {
  QByteArray out(n, Qt::Uninitialized);
  for (int i = 0; i < n; ++i) out[i] = char((i * 7 + i / 4093) & 0xFF);
  return out;
}

// Reads to the end in steps of chunk; *failed is set when a read was negative.
QByteArray readAllOf(ArchiveInputFile& in, int chunk, bool* failed = nullptr) {
  QByteArray out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  if (failed) *failed = false;
  for (int guard = 0; guard < 100000000; ++guard) {
    const int r = in.read(buf.data(), chunk);
    if (r < 0) {
      if (failed) *failed = true;
      break;
    }
    EXPECT_LE(r, chunk);
    out.append(buf.data(), r);
    if (r < chunk) break;
  }
  return out;
}

class ArchiveInputTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new QString(testsupport::makeTempDir(QStringLiteral("archive")));
    const QString d = *dir_;
    ASSERT_TRUE(writeFile(d + "/in.csv", kInCsv));
    ASSERT_TRUE(writeFile(d + "/big.txt", makeBigText()));
    ASSERT_TRUE(writeFile(d + "/mixed.bin", makeMixed()));

    const char* script =
        "import sys, zipfile\n"
        "d = sys.argv[1]\n"
        "src = open(d + '/in.csv', 'rb').read()\n"
        "big = open(d + '/big.txt', 'rb').read()\n"
        "with zipfile.ZipFile(d + '/data.zip', 'w') as z:\n"
        "    z.writestr('folder/part1.csv', src, compress_type=zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('folder/part2.csv', b'id;name\\n3;gamma\\n', compress_type=zipfile.ZIP_STORED)\n"
        "    z.writestr('cafX.csv', b'caf\\n', compress_type=zipfile.ZIP_STORED)\n"
        "    z.writestr('big.txt', big, compress_type=zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('empty.csv', b'')\n"
        "raw = open(d + '/data.zip', 'rb').read()\n"
        "assert raw.count(b'cafX.csv') == 2\n"
        "open(d + '/data.zip', 'wb').write(raw.replace(b'cafX.csv', b'caf\\x82.csv'))\n"
        "with zipfile.ZipFile(d + '/other.zip', 'w') as z:\n"
        "    z.writestr('folder/part1.csv', b'other\\n')\n"
        "with zipfile.ZipFile(d + '/stored.zip', 'w') as z:\n"
        "    z.writestr('a.csv', src)\n"
        "with zipfile.ZipFile(d + '/book.xlsx', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('[Content_Types].xml', '<Types/>')\n"
        "    z.writestr('xl/sharedStrings.xml', '<sst><si><t>alpha</t></si></sst>')\n";
    QByteArray err;
    ASSERT_EQ(testsupport::run({"python3", "-c", script, d}, nullptr, &err), 0) << err.toStdString();

    struct Packed {
      QStringList argv;
      QString out;
    };
    const std::vector<Packed> packed = {
        {{"gzip", "-c", "-n", d + "/in.csv"}, d + "/in.csv.gz"},
        {{"gzip", "-c", "-n", d + "/big.txt"}, d + "/big.txt.gz"},
        {{"compress", "-f", "-b", "9", "-c", d + "/in.csv"}, d + "/in.csv.Z"},
        {{"compress", "-f", "-c", d + "/big.txt"}, d + "/big.txt.Z"},
        {{"compress", "-f", "-b", "12", "-c", d + "/mixed.bin"}, d + "/mixed.bin.Z"},
    };
    for (const Packed& p : packed) {
      QByteArray out;
      ASSERT_EQ(testsupport::run(p.argv, &out, &err), 0) << p.argv.join(' ').toStdString() << err.toStdString();
      ASSERT_TRUE(writeFile(p.out, out));
    }
    ASSERT_TRUE(writeFile(d + "/t.rar", testsupport::makeStoredRar4({{"in.csv", kInCsv}, {"second.csv", "x;y\n"}})));
    ASSERT_TRUE(writeFile(d + "/big.rar", testsupport::makeStoredRar4({{"big.bin", makePattern(12 << 20)}})));
    ASSERT_TRUE(writeFile(d + "/empty.rar", testsupport::makeStoredRar4({{"empty.csv", ""}, {"second.csv", "x"}})));
    // Other letter cases of the suffixes are plain files.
    ASSERT_TRUE(QFile::copy(d + "/in.csv.gz", d + "/in.csv.GZ"));
    ASSERT_TRUE(QFile::copy(d + "/t.rar", d + "/t.Rar"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

 protected:
  static QString path(const QString& name) { return *dir_ + QLatin1Char('/') + name; }
  static QString* dir_;
};
QString* ArchiveInputTest::dir_ = nullptr;

// ---- Every kind reads back what was packed ----

TEST_F(ArchiveInputTest, EveryKindReadsBackTheCsv) {
  struct Case {
    const char* name;
    ArchiveInputFile::Kind kind;
    bool sizeIsFile;  // size() is the file's own size, not the 23 bytes of the data
  };
  const Case cases[] = {
      {"in.csv", ArchiveInputFile::Plain, false},
      {"data.zip@folder/part1.csv", ArchiveInputFile::ZipEntry, false},
      {"data.zip", ArchiveInputFile::ZipEntry, false},
      {"in.csv.gz", ArchiveInputFile::Gzip, true},
      {"in.csv.Z", ArchiveInputFile::Compress, true},
      {"t.rar", ArchiveInputFile::Rar, true},
  };
  for (const Case& c : cases) {
    for (int chunk : {1, 5, 23, 4096}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      testsupport::LogCapture log;
      ArchiveInputFile in(nullptr, path(c.name), false);
      ASSERT_TRUE(in.isOpen());
      EXPECT_EQ(in.kind(), c.kind);
      const double expectedSize = c.sizeIsFile ? double(QFileInfo(path(c.name)).size()) : 23.0;
      EXPECT_EQ(in.size(), expectedSize);
      bool failed = false;
      EXPECT_EQ(readAllOf(in, chunk, &failed), kInCsv);
      EXPECT_FALSE(failed);
      EXPECT_NEAR(in.progress(), 1.0f, 1e-6);
      char b[8];
      EXPECT_EQ(in.read(b, 8), 0) << "the end stays the end";
      EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
    }
  }
}

TEST_F(ArchiveInputTest, LargeInputsReadBackWhole) {
  const QByteArray big = readFile(path("big.txt"));
  const QByteArray mixed = readFile(path("mixed.bin"));
  const QByteArray pattern = makePattern(12 << 20);
  struct Case {
    const char* name;
    const QByteArray* expected;
  };
  // 16-bit codes (the width grows to the end), 12-bit codes with CLEAR, a gzip file, a
  // deflated zip entry and a rar file larger than the ring, so that the ring wraps and the
  // producer waits for the reader.
  const Case cases[] = {{"big.txt.Z", &big}, {"mixed.bin.Z", &mixed}, {"big.txt.gz", &big},
                        {"data.zip@big.txt", &big}, {"big.rar", &pattern}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveInputFile in(nullptr, path(c.name), false);
    ASSERT_TRUE(in.isOpen());
    bool failed = false;
    const QByteArray got = readAllOf(in, 777777, &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(got.size(), c.expected->size());
    EXPECT_TRUE(got == *c.expected);
  }
}

TEST_F(ArchiveInputTest, SeekPositionsTheDecodedData) {
  for (const char* name : {"in.csv", "data.zip@folder/part1.csv", "in.csv.gz", "in.csv.Z", "t.rar"}) {
    SCOPED_TRACE(name);
    ArchiveInputFile in(nullptr, path(name), false);
    ASSERT_TRUE(in.isOpen());
    char b[4];
    ASSERT_EQ(in.read(b, 4), 4);
    for (int64_t to : {int64_t(10), int64_t(0), int64_t(23)}) {
      in.seek(to);
      ASSERT_TRUE(in.isOpen());
      EXPECT_EQ(readAllOf(in, 64), kInCsv.mid(int(to))) << "to " << to;
    }
  }
}

TEST_F(ArchiveInputTest, SuffixesAreComparedWithCase) {
  for (const char* name : {"in.csv.GZ", "t.Rar"}) {
    ArchiveInputFile in(nullptr, path(name), false);
    ASSERT_TRUE(in.isOpen());
    EXPECT_EQ(in.kind(), ArchiveInputFile::Plain);
    EXPECT_EQ(readAllOf(in, 4096), readFile(path(name)));
  }
}

TEST_F(ArchiveInputTest, EmptyDataReadsAsEmpty) {
  for (const char* name : {"empty.rar", "data.zip@empty.csv"}) {
    SCOPED_TRACE(name);
    ArchiveInputFile in(nullptr, path(name), false);
    ASSERT_TRUE(in.isOpen());
    char b[16];
    EXPECT_EQ(in.read(b, 16), 0);
  }
  ArchiveInputFile none(nullptr, QString(), false);
  EXPECT_FALSE(none.isOpen());
  char b[4];
  EXPECT_EQ(none.read(b, 4), 0);
  EXPECT_EQ(none.progress(), -1.0f);
}

// ---- Zip entries ----

TEST_F(ArchiveInputTest, ZipEntriesOfArchivesAndWorkbooks) {
  struct Case {
    const char* name;
    const char* expected;  // null: the input stays closed
  };
  const Case cases[] = {
      {"book.xlsx@xl/sharedStrings.xml", "<sst><si><t>alpha</t></si></sst>"},
      {"data.zip@folder/part2.csv", "id;name\n3;gamma\n"},
      {"data.zip@caf\xc3\xa9.csv", "caf\n"},   // the entry's byte 0x82 is "é" in code page 850
      {"data.zip@caf\xc3\xa8.csv", nullptr},   // "è" is 0x8A, another byte
      {"data.zip@Folder/part2.csv", nullptr},  // names compare with case
      {"data.zip@folder/missing.csv", nullptr},
      {"missing.zip@folder/part1.csv", nullptr},
      {"in.csv.zip", nullptr},  // no such file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    ArchiveInputFile in(nullptr, path(QString::fromUtf8(c.name)), false);
    EXPECT_EQ(in.isOpen(), c.expected != nullptr);
    if (c.expected) EXPECT_EQ(readAllOf(in, 100), QByteArray(c.expected));
    EXPECT_TRUE(log.lines().empty()) << "zip failures are reported by the caller";
  }
}

TEST_F(ArchiveInputTest, EntryLookupByUtf16Name) {
  unzFile z = unzOpenWithGlobalParameters(nullptr, path("data.zip"));
  ASSERT_NE(z, nullptr);
  const QString longName(256, QLatin1Char('a'));
  EXPECT_EQ(unzLocateFileUtf16(z, longName.utf16()), UNZ_PARAMERROR);
  EXPECT_EQ(unzLocateFileUtf16(nullptr, QStringLiteral("folder/part1.csv").utf16()), UNZ_PARAMERROR);
  ASSERT_EQ(unzLocateFileUtf16(z, QStringLiteral("folder/part2.csv").utf16()), UNZ_OK);
  // A failed lookup leaves the entry that was current.
  EXPECT_EQ(unzLocateFileUtf16(z, QStringLiteral("folder/part9.csv").utf16()), UNZ_END_OF_LIST_OF_FILE);
  char name[64];
  ASSERT_EQ(unzGetCurrentFileInfo64(z, nullptr, name, sizeof(name), nullptr, 0, nullptr, 0), UNZ_OK);
  EXPECT_STREQ(name, "folder/part2.csv");
  unzClose(z);
}

TEST(ZipNames, DecodeCodePage850) {
  EXPECT_EQ(zipNameToQString("caf\x82", 4), QString::fromUtf8("caf\xc3\xa9"));
  EXPECT_EQ(zipNameToQString("\x80\x9c\xe1\xff", 4), QString::fromUtf8("\xc3\x87\xc2\xa3\xc3\x9f\xc2\xa0"));
  EXPECT_EQ(zipNameToQString("\xb0\xdb", 2), QString::fromUtf8("\xe2\x96\x91\xe2\x96\x88"));
  EXPECT_EQ(zipNameToQString("abc", 0), QString());
}

TEST_F(ArchiveInputTest, SwitchZipEntryStaysInOneArchive) {
  ArchiveInputFile in(nullptr, path("data.zip@folder/part1.csv"), false);
  ASSERT_TRUE(in.isOpen());
  char b[3];
  ASSERT_EQ(in.read(b, 3), 3);

  EXPECT_TRUE(in.switchZipEntry(path("data.zip@folder/part2.csv")));
  EXPECT_EQ(in.size(), 16.0);
  EXPECT_EQ(readAllOf(in, 100), QByteArray("id;name\n3;gamma\n"));

  // Another archive, an empty path, a plain file: refused, the input unchanged.
  EXPECT_FALSE(in.switchZipEntry(path("other.zip@folder/part1.csv")));
  EXPECT_FALSE(in.switchZipEntry(QString()));
  EXPECT_FALSE(in.switchZipEntry(path("in.csv")));
  EXPECT_TRUE(in.isOpen());
  in.seek(0);
  EXPECT_EQ(readAllOf(in, 100), QByteArray("id;name\n3;gamma\n"));

  // The archive alone means its first entry.
  EXPECT_TRUE(in.switchZipEntry(path("data.zip")));
  EXPECT_EQ(readAllOf(in, 100), kInCsv);

  // A missing entry closes the input; destroying it afterwards closes nothing twice.
  EXPECT_FALSE(in.switchZipEntry(path("data.zip@folder/none.csv")));
  EXPECT_FALSE(in.isOpen());
  EXPECT_EQ(in.read(b, 3), 0);
  EXPECT_FALSE(in.switchZipEntry(path("data.zip@folder/part1.csv")));

  ArchiveInputFile plain(nullptr, path("in.csv"), false);
  EXPECT_FALSE(plain.switchZipEntry(path("data.zip@folder/part2.csv")));
}

TEST(ZipCallbacks, SeekOriginsAndRefusals) {
  const QString p = testsupport::makeTempDir(QStringLiteral("zcb")) + "/f.bin";
  ASSERT_TRUE(writeFile(p, "0123456789"));
  MyReadFile* s = zipOpenFile(nullptr, p.utf16());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zipFileSize(s), 10);
  char b[4];
  EXPECT_EQ(zipSeekFile(s, -3, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(zipReadFile(s, b, 4), 3u);
  EXPECT_EQ(QByteArray(b, 3), QByteArray("789"));
  EXPECT_EQ(zipSeekFile(s, 2, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(zipSeekFile(s, 3, ZLIB_FILEFUNC_SEEK_CUR), 0);
  EXPECT_EQ(zipReadFile(s, b, 1), 1u);
  EXPECT_EQ(b[0], '5');
  EXPECT_NE(zipSeekFile(s, -11, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_NE(zipSeekFile(s, -100, ZLIB_FILEFUNC_SEEK_CUR), 0);
  EXPECT_EQ(zipCloseFile(s), 0);
  EXPECT_EQ(zipOpenFile(nullptr, QStringLiteral("/no/such/file.zip").utf16()), nullptr);
}

// ---- Failures ----

TEST_F(ArchiveInputTest, MissingFilesAndTheOpenMessage) {
  struct Case {
    const char* name;
    bool message;  // "Cannot open file '%1' for read."
  };
  const Case cases[] = {{"none.gz", true}, {"none.Z", true}, {"none.zip", false}, {"none.rar", false}, {"none.csv", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    ArchiveInputFile in(nullptr, path(c.name), false);
    EXPECT_FALSE(in.isOpen());
    EXPECT_EQ(log.contains(QStringLiteral("Cannot open file '%1' for read.").arg(path(c.name))), c.message);
    EXPECT_EQ(log.lines().size(), c.message ? 1u : 0u) << log.all().toStdString();
  }
  // A file that opens fine never logs, even when errno was left set before.
  errno = ENOENT;
  testsupport::LogCapture log;
  ArchiveInputFile gz(nullptr, path("in.csv.gz"), false);
  ArchiveInputFile z(nullptr, path("in.csv.Z"), false);
  EXPECT_TRUE(gz.isOpen() && z.isOpen());
  EXPECT_TRUE(log.lines().empty());
}

// What a damaged copy of a fixture must do: stay closed (with or without the open message)
// or fail a read; never deliver the bytes as if they were good.
enum class Outcome { Closed, ClosedWithMessage, ReadFails };

struct Damage {
  const char* fixture;
  const char* copyName;
  int cutAt;       // keep this many bytes (-1: all; negative below -1: size + cutAt + 1)
  int flipAt;      // xor 0xFF at this offset (-1: none; below -1 counts from the end)
  int flipMask;
  Outcome outcome;
};

QByteArray damaged(const QByteArray& in, const Damage& d) {
  QByteArray b = in;
  if (d.flipAt != -1) {
    const int at = d.flipAt >= 0 ? d.flipAt : b.size() + d.flipAt + 1;
    b[at] = char(b[at] ^ d.flipMask);
  }
  if (d.cutAt != -1) b.truncate(d.cutAt >= 0 ? d.cutAt : b.size() + d.cutAt + 1);
  return b;
}

TEST_F(ArchiveInputTest, DamagedArchivesFailCleanly) {
  const int rarData = 7 + 13 + 32 + 6;  // marker, main header, file header of "in.csv"
  const Damage cases[] = {
      {"stored.zip", "cut.zip", 40, -1, 0, Outcome::Closed},             // no central directory
      {"stored.zip", "flip.zip", -1, 30 + 5 + 3, 0x01, Outcome::ReadFails},  // a stored data byte
      {"data.zip", "flipd.zip@big.txt", -1, 300, 0xFF, Outcome::ReadFails},  // inside the deflated entries
      {"in.csv.gz", "cut.gz", -5, -1, 0, Outcome::ReadFails},
      {"in.csv.gz", "flip.gz", -1, -6, 0x10, Outcome::ReadFails},        // the stored CRC
      {"in.csv.gz", "magic.gz", -1, 1, 0xFF, Outcome::ClosedWithMessage},
      {"in.csv.Z", "bits.Z", -1, 2, 0x20, Outcome::ClosedWithMessage},
      {"in.csv.Z", "bits6.Z", -1, 2, 0x40, Outcome::ClosedWithMessage},
      {"in.csv.Z", "max17.Z", -1, 2, 0x18, Outcome::ClosedWithMessage},  // flags 0x89 -> 0x91: 17 bits
      {"t.rar", "cut.rar", rarData + 10, -1, 0, Outcome::ReadFails},
      {"t.rar", "flip.rar", -1, rarData + 3, 0x01, Outcome::ReadFails},  // data: its CRC fails
      {"t.rar", "head.rar", -1, 7 + 13 + 10, 0x01, Outcome::Closed},      // file header: its CRC fails
      {"t.rar", "short.rar", 7 + 13 + 20, -1, 0, Outcome::Closed},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.copyName);
    QString copy = QString::fromLatin1(d.copyName);
    const QString file = copy.section(QLatin1Char('@'), 0, 0);
    const QByteArray bytes = damaged(readFile(path(d.fixture)), d);
    ASSERT_TRUE(writeFile(path(file), bytes));
    testsupport::LogCapture log;
    ArchiveInputFile in(nullptr, path(copy), false);
    const bool message = log.contains(QStringLiteral("Cannot open file '%1' for read.").arg(path(file)));
    switch (d.outcome) {
      case Outcome::Closed:
        EXPECT_FALSE(in.isOpen());
        EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
        break;
      case Outcome::ClosedWithMessage:
        EXPECT_FALSE(in.isOpen());
        EXPECT_TRUE(message);
        break;
      case Outcome::ReadFails: {
        ASSERT_TRUE(in.isOpen());
        EXPECT_FALSE(message);
        bool failed = false;
        readAllOf(in, 7, &failed);
        EXPECT_TRUE(failed);
        break;
      }
    }
  }
}

TEST_F(ArchiveInputTest, HandMadeCodeStreams) {
  // 9-bit codes, least significant bit first, after the magic and the flags byte.
  auto codes = [](unsigned char flags, std::initializer_list<int> list) {
    QByteArray out("\x1f\x9d", 2);
    out.append(char(flags));
    uint32_t acc = 0;
    int bits = 0;
    for (int c : list) {
      acc |= uint32_t(c) << bits;
      bits += 9;
      while (bits >= 8) {
        out.append(char(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) out.append(char(acc & 0xFF));
    return out;
  };
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* expected;  // null: the read fails
  };
  const Case cases[] = {
      // a, b (257 = "ab"), 257 (258 = "ba"), then 259 before it is defined: "ab" + "a".
      {"kwk.Z", codes(0x90, {97, 98, 257, 259}), "abababa"},
      // Without block mode 256 is an ordinary code: the first entry, "ab".
      {"noblock.Z", codes(0x10, {97, 98, 256}), "abab"},
      {"first.Z", codes(0x90, {300, 97}), nullptr},      // the first code must be a byte
      {"ahead.Z", codes(0x90, {97, 98, 400}), nullptr},  // a code beyond the next free one
      {"empty.Z", codes(0x90, {}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(path(c.name), c.bytes));
    ArchiveInputFile in(nullptr, path(c.name), false);
    ASSERT_TRUE(in.isOpen());
    bool failed = false;
    const QByteArray got = readAllOf(in, 16, &failed);
    EXPECT_EQ(failed, c.expected == nullptr);
    char b[4];
    if (c.expected) {
      EXPECT_EQ(got, QByteArray(c.expected));
      EXPECT_EQ(in.read(b, 4), 0);
    } else {
      EXPECT_LT(in.read(b, 4), 0) << "a failed stream stays failed";
    }
  }
}

TEST_F(ArchiveInputTest, ProgressFollowsTheDecodedBytes) {
  for (const char* name : {"in.csv", "data.zip@folder/part1.csv", "t.rar"}) {
    SCOPED_TRACE(name);
    ArchiveInputFile in(nullptr, path(name), false);
    ASSERT_TRUE(in.isOpen());
    EXPECT_EQ(in.progress(), 0.0f);
    char b[10];
    ASSERT_EQ(in.read(b, 10), 10);
    EXPECT_NEAR(in.progress(), 10.0f / 23.0f, 1e-6);
  }
  // The compressed kinds measure the compressed file: somewhere in (0, 1] once reading began.
  for (const char* name : {"big.txt.gz", "big.txt.Z"}) {
    SCOPED_TRACE(name);
    ArchiveInputFile in(nullptr, path(name), false);
    ASSERT_TRUE(in.isOpen());
    std::vector<char> b(100000);
    ASSERT_EQ(in.read(b.data(), int(b.size())), int(b.size()));
    EXPECT_GT(in.progress(), 0.0f);
    EXPECT_LT(in.progress(), 1.0f);
  }
}

// Every cut and many flipped bytes of each kind: whatever the outcome, no crash, no hang and
// no more bytes than the format allows.
TEST_F(ArchiveInputTest, DamageSweepNeverCrashes) {
  for (const char* fixture : {"stored.zip", "in.csv.gz", "in.csv.Z", "t.rar", "book.xlsx"}) {
    const QByteArray good = readFile(path(fixture));
    const QString name = QString::fromLatin1(fixture);
    const QString ext = name.mid(name.lastIndexOf(QLatin1Char('.')));
    const QString file = path("sweep" + ext);
    const int step = std::max(1, int(good.size() / 150));
    for (int at = 0; at < good.size(); at += step) {
      for (int mode = 0; mode < 2; ++mode) {
        QByteArray b = good;
        if (mode == 0) b.truncate(at);
        else b[at] = char(b[at] ^ 0x5A);
        ASSERT_TRUE(writeFile(file, b));
        testsupport::LogCapture log;
        ArchiveInputFile in(nullptr, file, false);
        if (!in.isOpen()) continue;
        bool failed = false;
        const QByteArray got = readAllOf(in, 64, &failed);
        EXPECT_LE(got.size(), 2 * 1024 * 1024) << fixture << " at " << at;
      }
    }
  }
}

// ---- The rar ring ----

const ThreadFunctions& threadTable() {
  EXPECT_FALSE(ensureUnrarLoaded());
  return unrarFunctions().threads;
}

TEST(RarRing, ChunksLargerThanTheRingArriveWhole) {
  RarRing ring(threadTable());
  ASSERT_TRUE(ring.valid());
  const QByteArray data = makePattern(int(RarRing::kSize) * 3 + 12345);
  const int64_t chunk = RarRing::kSize + RarRing::kSize / 2;  // 7.5 MiB at a time
  std::thread producer([&] {
    for (int64_t at = 0; at < data.size(); at += chunk) {
      const int64_t n = std::min<int64_t>(chunk, data.size() - at);
      if (ring.produce(data.constData() + at, n) != 1) break;
    }
    ring.finish(false);
  });
  QByteArray got;
  std::vector<char> buf(100000);
  for (;;) {
    const int r = ring.read(buf.data(), int(buf.size()));
    ASSERT_GE(r, 0);
    got.append(buf.data(), r);
    if (r < int(buf.size())) break;
  }
  producer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "no unread byte was overwritten";
}

TEST(RarRing, FailedDecodingEndsWithANegativeRead) {
  RarRing ring(threadTable());
  ASSERT_EQ(ring.produce("abc", 3), 1);
  ring.finish(true);
  char b[8];
  EXPECT_EQ(ring.read(b, 2), 2);
  EXPECT_EQ(ring.read(b, 8), -1);
}

TEST(RarRing, CancelReleasesAThrottledOrBlockedProducer) {
  for (int64_t second : {int64_t(1000), RarRing::kSize * 2}) {
    SCOPED_TRACE(second);
    RarRing ring(threadTable());
    // Still above the throttle after the 16 bytes read below, whichever thread runs first.
    const QByteArray first = makePattern(int(RarRing::kThrottle) + 100);
    const QByteArray more = makePattern(int(second));
    std::atomic<int> result{0};
    std::thread producer([&] {
      ring.produce(first.constData(), first.size());
      // Either throttled (more than 1 MiB pending) or waiting for room in the ring.
      result = ring.produce(more.constData(), more.size());
    });
    char b[16];
    ASSERT_EQ(ring.read(b, 16), 16);
    ring.cancel();
    producer.join();
    EXPECT_EQ(result.load(), -1);
  }
}

TEST_F(ArchiveInputTest, ClosingARarInputWhileItsProducerIsThrottled) {
  for (int i = 0; i < 3; ++i) {
    auto in = std::make_unique<ArchiveInputFile>(nullptr, path("big.rar"), false);
    ASSERT_TRUE(in->isOpen());
    char b[100];
    ASSERT_EQ(in->read(b, 100), 100);
    in.reset();  // the producer is far ahead and waiting: closing must end it
  }
  // Closing before the first read, and a seek that restarts the producer.
  ArchiveInputFile unread(nullptr, path("big.rar"), false);
  ArchiveInputFile seeking(nullptr, path("big.rar"), false);
  seeking.seek(3 << 20);
  char b[4];
  ASSERT_EQ(seeking.read(b, 4), 4);
  const QByteArray pattern = makePattern((3 << 20) + 4);
  EXPECT_EQ(QByteArray(b, 4), pattern.right(4));
  EXPECT_NEAR(seeking.progress(), float((3 << 20) + 4) / float(12 << 20), 1e-6);
}

// Run in a process of its own: the components, once loaded, stay loaded.
TEST(UnrarLoading, AMissingArchiveLibraryFailsEveryRarInputAgain) {
  const QString rar = testsupport::makeTempDir(QStringLiteral("nolib")) + "/t.rar";
  ASSERT_TRUE(writeFile(rar, testsupport::makeStoredRar4({{"in.csv", kInCsv}})));
  EXPECT_EXIT(
      {
        setUnrarBackendLibraryName(QStringLiteral("libtarvelin-no-such-archive-library.so"));
        testsupport::LogCapture log;
        ArchiveInputFile a(nullptr, rar, false);
        ArchiveInputFile b(nullptr, rar, false);
        int count = 0;
        for (const auto& line : log.lines()) count += line.text == QStringLiteral("ERROR: unable to load unrar.dll") && line.level == MainUI::Error;
        const bool loadedLater = [] {
          setUnrarBackendLibraryName(QStringLiteral("libarchive.so.13"));
          return !ensureUnrarLoaded();
        }();
        std::_Exit(!a.isOpen() && !b.isOpen() && count == 2 && log.lines().size() == 2 && loadedLater ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
