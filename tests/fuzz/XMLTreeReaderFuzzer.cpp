// Feeds arbitrary bytes to the streaming XML reader and its tree builder, in every encoding and
// through a source that hands out a few bytes at a time, then walks the tree it built.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fileaccess/XMLInputSource.h"
#include "fileaccess/XMLTreeBuilder.h"
#include "fileaccess/XMLTreeReader.h"
#include "foundation/XMLNode.h"

namespace {

// Borrows the bytes, so data must outlive the source. Handing them out in small pieces can end a
// read inside a tag, an entity or a multi-byte character.
class TrickleSource : public XMLInputSource {
 public:
  TrickleSource(const uint8_t* data, size_t size, int step) : data_(data), size_(size), step_(step) {}
  int read(char* buffer, int n) override {
    // position_ never passes size_, so the unsigned subtraction cannot wrap. Ten bytes at step 3
    // come out as 3, 3, 3, 1 and then 0 at the end.
    const size_t take = std::min({size_t(n), size_t(step_), size_ - position_});
    memcpy(buffer, data_ + position_, take);
    position_ += take;
    return int(take);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  int step_;
  size_t position_ = 0;
};

// Reads texts, attribute values and names up to their terminators, so that a sanitizer sees a
// string that is unterminated or already released.
size_t walk(const XMLNode& n, int depth) {
  size_t total = 0;
  for (int i = 0; i < n.nElement(); ++i) {
    XMLNodeContents c = n.enumContents(i);
    if (c.kind == eNodeChild) total += walk(c.child, depth + 1);
    if (c.kind == eNodeText && c.text) total += std::char_traits<char16_t>::length(c.text);
    if (c.kind == eNodeAttribute && c.attribute.value)
      total += std::char_traits<char16_t>::length(c.attribute.value);
    if (c.kind == eNodeNULL) abort();
  }
  if (n.getName()) total += std::char_traits<char16_t>::length(n.getName());
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mode = data[0];
  // Gives 1 to 7; with a step of 0, read() would report the end at once.
  const int step = 1 + data[1] % 7;
  data += 2;
  size -= 2;
  TrickleSource source(data, size, (mode & 8) ? step : 1 << 20);
  XMLTreeReader reader(&source, 1024);
  reader.setDetectEncoding((mode & 4) != 0);
  // Encoding and flags come from the same byte: mode 12 picks encoding 1 with detection on and
  // short reads.
  reader.setEncoding(1 + mode % 3);
  XMLTreeBuilder builder;
  if (mode & 16) builder.setVerbatimElements({QStringLiteral("Key"), QStringLiteral("a")});
  builder.setMemoryLimit(64 << 20);
  XMLTreeError error;
  XMLNode root = builder.parse(reader, &error);
  walk(root, 0);
  return 0;
}
