#pragma once
// The rules by which the rows of a writeCSV table become delimited text, and by which that text
// becomes the bytes of the file's encoding. The serial file writer (CsvFileWriter) and the
// formatter threads of the parallel road (CsvParallelWriter) both write through them, so that
// every value, separator and line end comes out the same on both roads.
//
// CsvCellWriter writes UTF-16 units between cursor and end; whenever a value does not fit, it
// asks its room hook, which makes room (the serial writer flushes its buffer, a formatter
// encodes what it has) or fails (too long for the serial buffer, logged or recorded by the
// hook). It owns nothing: the rules, the buffer and the values given to it must outlive its use.
// A writer is used by one thread at a time; the rules are only read, by any number of threads.

#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "actions/io/CsvWriteModes.h"

class PinOutMetaData;

// The settings the cells are written by: plain values and pointers into the owner's texts,
// fixed once the owner's first row has set them up.
struct CsvCellRules {
  char16_t separator = u',';
  char16_t otherBlank = u'\t';  // SPACE when the separator is TAB
  char16_t qualifier = u'"';    // 0: none
  CsvQuoting quoting = CsvQuoting::AsNeeded;
  CsvLineEnd eol = CsvLineEnd::LF;
  bool noNans = true;
  bool useComma = false;
  bool E = false;
  const char16_t* floatFormat = u"%g";  // NUL-terminated
  int floatRoom = 26;                   // the most units the format writes
  const char16_t* fillInNull = u"";
  int fillInNullSize = 0;
  const char16_t* missingText = u"";  // fillInNull, wrapped in qualifiers when quoting
  int missingTextSize = 0;
};

// The type letter a value of column is written by: the letter of the metadata's MetaInfo, 'U'
// (a text) for a column without one.
char csvTypeLetter(const PinOutMetaData* meta, int column);

// Bytes that grow without clearing what they gain: their writers fill every byte they keep.
// Growth failing throws std::bad_alloc, as the containers do.
class CsvBytes {
 public:
  CsvBytes() = default;
  ~CsvBytes() { std::free(data_); }
  CsvBytes(const CsvBytes&) = delete;
  CsvBytes& operator=(const CsvBytes&) = delete;
  CsvBytes(CsvBytes&& other) noexcept { swap(other); }
  CsvBytes& operator=(CsvBytes&& other) noexcept {
    swap(other);
    return *this;
  }

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Room for n bytes behind the end; returns where they go (not yet counted).
  unsigned char* room(size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    return data_ + size_;
  }
  // Counts n more bytes, written at room().
  void added(size_t n) { size_ += n; }
  void append(const unsigned char* bytes, size_t n) {
    std::memcpy(room(n), bytes, n);
    size_ += n;
  }

 private:
  void grow(size_t need) {
    size_t c = capacity_ < 4096 ? 4096 : capacity_;
    while (c < need) c *= 2;
    void* p = std::realloc(data_, c);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(p);
    capacity_ = c;
  }
  void swap(CsvBytes& o) {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class CsvCellWriter {
 public:
  // Makes at least n units free behind cursor (it may move cursor and end); true on failure.
  // n = kNoRoom asks for the failure of a value too long for the buffer, without making room.
  using RoomHook = bool (*)(void* context, int64_t n);
  static constexpr int64_t kNoRoom = -1;

  CsvCellWriter(const CsvCellRules* rules, RoomHook hook, void* context)
      : rules_(rules), hook_(hook), context_(context) {}
  CsvCellWriter(const CsvCellWriter&) = delete;
  CsvCellWriter& operator=(const CsvCellWriter&) = delete;

  // The free units: [cursor, end), with one spare unit behind end for a terminator.
  char16_t* cursor = nullptr;
  char16_t* end = nullptr;

  // n free units, from the hook when they are not there; true on failure.
  bool room(int64_t n) { return end - cursor >= n ? false : hook_(context_, n); }
  bool put(const char16_t* units, int64_t n);
  bool putLatin1(const char* text);

  // One row: the line end first when lineBefore, then field i is values[columns[i]] written by
  // types[i], the fields separated by the separator. True on failure.
  bool writeRow(const unsigned char* const* values, const int* columns, const char* types, int count,
                bool lineBefore);
  // One encoded value by its type letter: 'K' key, 'F' float, any other a text. True on failure.
  bool writeCell(const unsigned char* value, char type);

 private:
  bool writeTextAsNeeded(const unsigned char* units, int n);
  bool writeQuoted(const unsigned char* units, int n);
  bool writeMissing();

  const CsvCellRules* rules_;
  RoomHook hook_;
  void* context_;
};

// ---- From UTF-16 to the file's bytes ----

// Converts units from *from towards end into UTF-8 at out, one character at a time, until they
// are all converted or out has reached limit (one character may pass limit by up to 3 bytes).
// A high surrogate followed by a low one is one character; any other surrogate becomes U+FFFD.
// *from is moved past what was converted; returns the end of the bytes written.
unsigned char* narrowToUtf8(const char16_t** from, const char16_t* end, unsigned char* out,
                            const unsigned char* limit);

// Converts UTF-16LE bytes from *in (*inLeft of them) into the code page of cd at out, until
// they are used up or the outLeft bytes are full; a character the code page cannot represent
// (a pair of surrogates counts as one) becomes "?". Moves *in and *inLeft; returns the end of
// the bytes written. cd must be a stateless conversion (codePageIsStateless).
char* narrowToCodePage(iconv_t cd, char** in, size_t* inLeft, char* out, size_t outLeft);

// True for the code pages whose conversion keeps no state between characters, so that a text
// converted in parts gives the bytes of the whole.
bool codePageIsStateless(const char* name);

// Appends the bytes of units [from, to) in encoding to out (cd: the code page conversion, used
// for CsvEncoding::Ansi only). Bytes are the same as flushing the units at once would give.
void appendEncoded(CsvEncoding encoding, iconv_t cd, const char16_t* from, const char16_t* to, CsvBytes* out);
