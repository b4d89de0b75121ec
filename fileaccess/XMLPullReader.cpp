/*
 * Turns source bytes into UTF-16 in two stages. readCharacters decodes bytes from raw_ through
 * decodeOne, and refill puts the result into the window, sliding or doubling it so that the
 * current token stays whole. A tokenizer derived from this class drives it through more, ensure
 * and takeLineEnd, after start has prepared the buffers. Errors end up in error_, where the first
 * one stays.
 */
#include "fileaccess/XMLPullReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileaccess/XMLInputSource.h"

namespace {

// Input bytes are read in blocks of this size, whatever the window's size.
constexpr int kRawBlock = 65536;
// Below this many free characters the window is doubled before it is filled again.
constexpr int kMinFreeCharacters = 50;

// Sequence length by lead byte. C0, C1 and F5 to FF can start no valid sequence, so they answer 1
// just as ASCII and stray continuation bytes do.
int utf8Length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Writes one or two units, so dst needs room for two. U+1F600 less 0x10000 is 0xF600: the high
// part 0x3D gives D83D, the low part 0x200 gives DE00.
void putCodePoint(char16_t* dst, uint32_t cp, int* produced) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    dst[0] = char16_t(0xD800 + (cp >> 10));
    dst[1] = char16_t(0xDC00 + (cp & 0x3FF));
    *produced = 2;
  } else {
    dst[0] = char16_t(cp);
    *produced = 1;
  }
}

}  // namespace

// The size comes in bytes and is halved to characters, so the smallest window is 512 characters.
XMLPullReader::XMLPullReader(XMLInputSource* input, int bufferBytes)
    : input_(input), initialCapacity_(std::max(bufferBytes, 1024) / 2) {
  attributes_.reserve(20);
}

XMLPullReader::~XMLPullReader() { std::free(buffer_); }

// The window's memory, the encoding and the detection switch survive a reset; an encoding found
// from a byte-order mark therefore stays until another mark or setEncoding changes it.
void XMLPullReader::reset() {
  pos_ = fill_ = tokenStart_ = 0;
  discarded_ = 0;
  atEnd_ = false;
  started_ = false;
  nameOffset_ = nameLength_ = 0;
  attributeCount_ = 0;
  textOffset_ = textLength_ = 0;
  textHasContent_ = false;
  clearKind_ = -1;
  selfClosing_ = pendingEnd_ = false;
  depth_ = 0;
  line_ = 1;
  lineStart_ = 0;
  error_ = kNoError;
  rawPos_ = rawFill_ = 0;
  rawEnd_ = zeroSeen_ = false;
}

void XMLPullReader::releaseBuffers() {
  std::free(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
  pos_ = fill_ = tokenStart_ = 0;
  std::vector<char>().swap(raw_);
  rawPos_ = rawFill_ = 0;
}

bool XMLPullReader::setEncoding(int encoding) {
  if (encoding < kUtf32 || encoding > kUtf8) return true;
  encoding_ = encoding;
  return false;
}

int XMLPullReader::fail(int code) {
  if (error_ == kNoError) error_ = code;
  return kError;
}

bool XMLPullReader::start() {
  started_ = true;
  if (!input_) {
    fail(kNoInput);
    return false;
  }
  if (!buffer_) {
    buffer_ = static_cast<char16_t*>(std::malloc(size_t(initialCapacity_) * sizeof(char16_t)));
    if (!buffer_) {
      fail(kOutOfMemory);
      return false;
    }
    capacity_ = initialCapacity_;
  }
  try {
    raw_.resize(kRawBlock);
  } catch (const std::bad_alloc&) {
    fail(kOutOfMemory);
    return false;
  }
  // The first block must bring at least a few bytes to recognise a byte-order mark.
  while (rawFill_ < 4 && !rawEnd_) {
    // A source may deliver less than asked, hence the loop; input shorter than four bytes leaves
    // it through rawEnd_.
    const int r = input_->read(raw_.data() + rawFill_, kRawBlock - rawFill_);
    if (r < 0) {
      fail(kReadError);
      return false;
    }
    if (r == 0) rawEnd_ = true;
    rawFill_ += r;
  }
  if (rawFill_ == 0) {
    fail(kNoInput);
    return false;
  }
  const unsigned char* b = reinterpret_cast<const unsigned char*>(raw_.data());
  auto starts = [&](std::initializer_list<unsigned char> mark) {
    if (rawFill_ < int(mark.size())) return false;
    int i = 0;
    for (unsigned char m : mark)
      if (b[i++] != m) return false;
    return true;
  };
  // Tested before the UTF-16 mark, which is its first two bytes. A mark is skipped even when
  // detection is off; only the choice of encoding depends on detect_.
  if (starts({0xFF, 0xFE, 0x00, 0x00})) {
    rawPos_ = 4;
    if (detect_) encoding_ = kUtf32;
  } else if (starts({0xFF, 0xFE})) {
    rawPos_ = 2;
    if (detect_) encoding_ = kUtf16;
  } else if (starts({0xEF, 0xFF})) {
    rawPos_ = 2;
  } else if (starts({0xEF, 0xBB, 0xBF})) {
    rawPos_ = 3;
    if (detect_) encoding_ = kUtf8;
  } else if (starts({0x00, 0x00, 0xFE, 0xFF})) {
    rawPos_ = 4;
  }
  // Input holding nothing but a mark fills no characters, yet that is an ordinary end of data, so
  // only a recorded error counts as failure.
  return refill() || error_ == kNoError;
}

// Needs at least one unread byte. True with *produced 0 means that bytes were consumed without
// giving a character; false asks for more input and occurs only while rawEnd_ is unset.
bool XMLPullReader::decodeOne(char16_t* dst, int* produced) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(raw_.data()) + rawPos_;
  const int avail = rawFill_ - rawPos_;
  if (encoding_ == kUtf16) {
    if (avail < 2) {
      if (!rawEnd_) return false;
      rawPos_ = rawFill_;  // a lone last byte is no character
      *produced = 0;
      return true;
    }
    // Surrogates pass through as they stand, since the window holds UTF-16 too.
    const char16_t u = char16_t(b[0] | (b[1] << 8));
    rawPos_ += 2;
    if (u == 0) {
      zeroSeen_ = true;
      *produced = 0;
      return true;
    }
    dst[0] = u;
    *produced = 1;
    return true;
  }
  if (encoding_ == kUtf32) {
    if (avail < 4) {
      if (!rawEnd_) return false;
      rawPos_ = rawFill_;
      *produced = 0;
      return true;
    }
    uint32_t cp = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    rawPos_ += 4;
    if (cp == 0) {
      zeroSeen_ = true;
      *produced = 0;
      return true;
    }
    if (cp > 0x10FFFF) cp = 0xFFFD;
    putCodePoint(dst, cp, produced);
    return true;
  }
  // UTF-8. A lead byte whose sequence is malformed stands for the code point of its own value,
  // and the bytes after it are read afresh: a stray Latin-1 byte never swallows the markup
  // that follows it.
  const unsigned char lead = b[0];
  if (lead == 0) {
    zeroSeen_ = true;
    rawPos_ += 1;
    *produced = 0;
    return true;
  }
  const int length = utf8Length(lead);
  if (length > 1) {
    if (avail < length && !rawEnd_) {
      // Wait for the rest unless what is there already shows the sequence to be malformed.
      bool formSoFar = true;
      for (int i = 1; i < avail; ++i)
        if ((b[i] & 0xC0) != 0x80) formSoFar = false;
      if (formSoFar) return false;
    }
    bool valid = avail >= length;
    for (int i = 1; valid && i < length; ++i)
      if ((b[i] & 0xC0) != 0x80) valid = false;
    if (valid) {
      // The mask keeps the lead's payload bits, and each further byte adds six: E2 82 AC gives 2,
      // then 0x82, then 0x20AC.
      uint32_t cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
      for (int i = 1; i < length; ++i) cp = (cp << 6) | (b[i] & 0x3F);
      // F4 90 80 80 has the right form but yields 0x110000, so it falls through to the single-byte
      // case.
      if (cp <= 0x10FFFF) {
        rawPos_ += length;
        putCodePoint(dst, cp, produced);
        return true;
      }
    }
  }
  rawPos_ += 1;
  dst[0] = char16_t(lead);
  *produced = 1;
  return true;
}

int XMLPullReader::readCharacters(char16_t* dst, int room) {
  int n = 0;
  // Two free places are required because one code point may need a surrogate pair.
  while (room - n >= 2 && !zeroSeen_) {
    int produced = 0;
    if (rawPos_ < rawFill_ && decodeOne(dst + n, &produced)) {
      n += produced;
      continue;
    }
    // The bytes at hand are used up (or end inside a sequence): deliver first, then read.
    if (n > 0) break;
    if (rawEnd_) {
      if (rawPos_ >= rawFill_) break;
      continue;  // decodeOne finishes a cut sequence once the end is known
    }
    // At most three bytes of a cut sequence remain here. They move to the front so that the next
    // read continues them, and the buffer keeps room for that read.
    const int keep = rawFill_ - rawPos_;
    if (keep > 0 && rawPos_ > 0) std::memmove(raw_.data(), raw_.data() + rawPos_, size_t(keep));
    rawPos_ = 0;
    rawFill_ = keep;
    const int r = input_->read(raw_.data() + rawFill_, int(raw_.size()) - rawFill_);
    if (r < 0) return -1;
    if (r == 0) rawEnd_ = true;
    rawFill_ += r;
  }
  return n;
}

bool XMLPullReader::refill() {
  if (atEnd_ || !buffer_) return false;
  // Everything before the current token is dropped. With tokenStart_ 300, pos_ 500 and fill_ 512,
  // the window ends up with pos_ 200 and fill_ 212 while discarded_ grows by 300, so
  // streamPosition is unchanged.
  if (tokenStart_ > 0) {
    const int keep = fill_ - tokenStart_;
    if (keep > 0) std::memmove(buffer_, buffer_ + tokenStart_, size_t(keep) * sizeof(char16_t));
    pos_ -= tokenStart_;
    fill_ = keep;
    discarded_ += tokenStart_;
    tokenStart_ = 0;
  }
  // A window of 512 characters is doubled once more than 462 are still in use after the slide.
  if (capacity_ - fill_ < kMinFreeCharacters) {
    // Beyond this size, doubling could overflow the int capacity.
    if (capacity_ > (1 << 29)) {
      fail(kOutOfMemory);
      atEnd_ = true;
      return false;
    }
    // On failure realloc leaves the old block alone, so buffer_ remains valid and is still freed
    // later.
    char16_t* grown = static_cast<char16_t*>(std::realloc(buffer_, size_t(capacity_) * 2 * sizeof(char16_t)));
    if (!grown) {
      fail(kOutOfMemory);
      atEnd_ = true;
      return false;
    }
    buffer_ = grown;
    capacity_ *= 2;
  }
  const int r = readCharacters(buffer_ + fill_, capacity_ - fill_);
  if (r < 0) {
    fail(kReadError);
    atEnd_ = true;
    return false;
  }
  if (r == 0) {
    atEnd_ = true;
    return false;
  }
  fill_ += r;
  return true;
}

bool XMLPullReader::ensure(int count) {
  while (fill_ - pos_ < count) {
    if (!refill()) return false;
  }
  return true;
}

void XMLPullReader::takeLineEnd() {
  // Requires a readable character at pos_. It is copied before more(), which may move or
  // reallocate the window. CR CR is not a pair and counts as two lines.
  const char16_t first = buffer_[pos_++];
  if (more()) {
    const char16_t second = buffer_[pos_];
    if ((first == u'\r' && second == u'\n') || (first == u'\n' && second == u'\r')) ++pos_;
  }
  ++line_;
  lineStart_ = streamPosition();
}
