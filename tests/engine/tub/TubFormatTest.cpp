// The block checksum, the block codec and the metadata layout, against values worked out by
// hand and an independent word-by-word formulation of the checksum.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/tub/BlockChecksum.h"
#include "engine/tub/TubBlockCodec.h"
#include "engine/tub/TubFormat.h"
#include "engine/tub/TubMetadata.h"

namespace {

// The checksum as its definition reads: zero-pad to whole words, sum four 16-bit lanes, fold
// after every 352nd word, fold twice more, combine.
uint32_t referenceChecksum(const std::vector<unsigned char>& data) {
  std::vector<unsigned char> padded(data);
  padded.resize((data.size() + 7) / 8 * 8, 0);
  uint32_t a[4], b[4];
  for (int i = 0; i < 4; ++i) a[i] = b[i] = 0xFFFF;
  auto fold = [](uint32_t x) { return (x & 0xFFFF) + (x >> 16); };
  const size_t words = padded.size() / 8;
  for (size_t w = 0; w < words; ++w) {
    for (int i = 0; i < 4; ++i) {
      a[i] += uint32_t(padded[w * 8 + 2 * i]) | uint32_t(padded[w * 8 + 2 * i + 1]) << 8;
      b[i] += a[i];
    }
    if ((w + 1) % 352 == 0)
      for (int i = 0; i < 4; ++i) a[i] = fold(a[i]), b[i] = fold(b[i]);
  }
  uint32_t sa = 0, sb = 0;
  for (int i = 0; i < 4; ++i) sa += fold(fold(a[i])), sb += fold(fold(b[i]));
  return (fold(sb) << 16) | fold(sa);
}

TEST(BlockChecksum, KnownValues) {
  EXPECT_EQ(blockChecksum(nullptr, 0), 0xFFFFFFFFu);
  // "abc" followed by bytes that must neither count nor change.
  unsigned char buf[11] = {'a', 'b', 'c', 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(blockChecksum(buf, 3), 0x62C462C4u);
  const unsigned char after[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(buf + 3, after, 8));
}

TEST(BlockChecksum, AgreesWithDefinitionAcrossFoldBoundaries) {
  std::mt19937 rng(7);
  // Lengths around whole words and around the 2816-byte fold groups, with a partial word
  // inside and at the end of a group.
  const int lengths[] = {1, 7, 8, 9, 2815, 2816, 2817, 2816 * 2 - 3, 2816 * 3, 100000, 1 << 20};
  for (int len : lengths) {
    std::vector<unsigned char> data(len);
    for (auto& c : data) c = static_cast<unsigned char>(rng());
    EXPECT_EQ(blockChecksum(data.data(), len), referenceChecksum(data)) << "length " << len;
    // All-ones data drives the sums towards wrapping.
    std::vector<unsigned char> ones(len, 0xFF);
    EXPECT_EQ(blockChecksum(ones.data(), len), referenceChecksum(ones)) << "ones " << len;
  }
}

struct CodecCase {
  const char* name;
  bool uncompressed;
  bool checksum;
};

class BlockCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(BlockCodec, RoundTripsAndRefusesDamage) {
  const CodecCase c = GetParam();
  std::vector<unsigned char> in(50000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>((i * 7) % 13 + (i / 1000));
  std::vector<unsigned char> out(tub::storedBlockCapacity(in.size()));
  const uint32_t stored = tub::encodeBlock(in.data(), in.size(), c.uncompressed, c.checksum, out.data());
  EXPECT_EQ(tub::getU32(out.data() + tub::kBlockOffLength), stored);
  const uint32_t sum = tub::getU32(out.data() + tub::kBlockOffChecksum);
  if (c.checksum)
    EXPECT_EQ(sum, blockChecksum(out.data() + 12, int(stored)));
  else
    EXPECT_EQ(sum, 0u);
  if (c.uncompressed) EXPECT_EQ(stored, in.size());

  std::vector<unsigned char> dec(in.size());
  ASSERT_EQ(tub::decodeBlock(out.data() + 12, stored, sum, c.uncompressed, dec.data(), dec.size()),
            int64_t(in.size()));
  EXPECT_EQ(dec, in);
  // A decoded block larger than the room given is refused, not written past.
  EXPECT_EQ(tub::decodeBlock(out.data() + 12, stored, sum, c.uncompressed, dec.data(), dec.size() - 1), -1);
  // A flipped byte: caught by the checksum when there is one; else Snappy or the caller's row
  // check must catch it, so only the checksummed forms are required to refuse here.
  out[12 + stored / 2] ^= 0x40;
  const int64_t r = tub::decodeBlock(out.data() + 12, stored, sum, c.uncompressed, dec.data(), dec.size());
  if (c.checksum) EXPECT_EQ(r, -1);
}

INSTANTIATE_TEST_SUITE_P(Forms, BlockCodec,
                         ::testing::Values(CodecCase{"snappy", false, true},
                                           CodecCase{"snappyNoSum", false, false},
                                           CodecCase{"plain", true, true},
                                           CodecCase{"plainNoSum", true, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(BlockCodec, GarbageNeverDecodesPastItsRoom) {
  std::mt19937 rng(3);
  std::vector<unsigned char> dec(4096);
  for (int round = 0; round < 2000; ++round) {
    std::vector<unsigned char> junk(1 + rng() % 64);
    for (auto& c : junk) c = static_cast<unsigned char>(rng());
    const int64_t r = tub::decodeBlock(junk.data(), uint32_t(junk.size()), 0, false, dec.data(), dec.size());
    EXPECT_LE(r, int64_t(dec.size()));
  }
}

TEST(TubMetadata, StoredFormIsByteExactAndReadsBack) {
  PinOutMetaData meta;
  meta.metaInfos = {MetaInfo(MetaInfo::Key, -1), MetaInfo(MetaInfo::Float, -1), MetaInfo(MetaInfo::Unknown, 0)};
  meta.colNames = {QStringLiteral(" id "), QStringLiteral("x"), QString()};
  meta.sortInfos = {SortInfos(0, SortInfos::KeyAscending)};
  OneRow row(&meta);
  row.setNumberOfColumns(3);
  const std::vector<unsigned char> expected = {
      3, 0, 0, 0,  1, 0, 0, 0,                      // counts
      0, 0, 0, 0,  '1', 0, 0, 0,                    // sort entry: column 0, '1'
      'K', 0xFF, 0xFF, 0xFF, 0xFF,                  // types with n = -1, -1, 0
      'F', 0xFF, 0xFF, 0xFF, 0xFF,
      'U', 0, 0, 0, 0,
      0x83, 'i', 0, 'd', 0,                         // "id", trimmed
      0x82, 'x', 0,
      0x80,                                         // a null name
  };
  ASSERT_EQ(tub::metadataSize(&row), int64_t(expected.size()));
  std::vector<unsigned char> out(expected.size());
  EXPECT_EQ(tub::writeMetadata(&row, out.data()), out.data() + out.size());
  EXPECT_EQ(out, expected);

  PinOutMetaData back;
  OneRow read(&back);
  EXPECT_EQ(tub::readMetadata(out.data(), out.data() + out.size(), &read), out.data() + out.size());
  EXPECT_EQ(read.sz(), 3);
  EXPECT_EQ(back.colNames, (QVector<QString>{QStringLiteral("id"), QStringLiteral("x"), QString()}));
  EXPECT_EQ(back.metaInfos, meta.metaInfos);
  EXPECT_EQ(back.sortInfos, meta.sortInfos);
}

TEST(TubMetadata, LyingCountsAndNamesAreRefused) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"short counts", {1, 0, 0}},
      {"negative columns", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"huge columns", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},
      {"huge sort entries", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"sort entry cut", {0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3}},
      {"name runs past the end", {1, 0, 0, 0, 0, 0, 0, 0, 'U', 0, 0, 0, 0, 0x90, 'a', 0}},
      {"prefix never ends", {1, 0, 0, 0, 0, 0, 0, 0, 'U', 0, 0, 0, 0, 0x01, 0x01}},
  };
  for (const Case& c : cases) {
    PinOutMetaData m;
    OneRow row(&m);
    EXPECT_EQ(tub::readMetadata(c.bytes.data(), c.bytes.data() + c.bytes.size(), &row), nullptr) << c.name;
    EXPECT_EQ(row.sz(), 0) << c.name;
  }
}

TEST(TubMetadata, SortEntriesWithNegativeColumnsAreDropped) {
  const std::vector<unsigned char> bytes = {1, 0, 0, 0, 2, 0, 0, 0,
                                            0xFF, 0xFF, 0xFF, 0xFF, 'A', 0, 0, 0,
                                            0, 0, 0, 0, 'Z', 0, 0, 0,
                                            'U', 0, 0, 0, 0, 0x81};
  PinOutMetaData m;
  OneRow row(&m);
  ASSERT_NE(tub::readMetadata(bytes.data(), bytes.data() + bytes.size(), &row), nullptr);
  ASSERT_EQ(m.sortInfos.size(), 1);
  EXPECT_EQ(m.sortInfos[0], SortInfos(0, SortInfos::TextDescending));
  EXPECT_EQ(m.colNames[0], QString(""));
  EXPECT_FALSE(m.colNames[0].isNull());
}

}  // namespace
