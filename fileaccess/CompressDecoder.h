#pragma once
// A decoder of the Unix compress format (".Z": LZW with 9- to 16-bit codes, optional block
// mode with the CLEAR code). Reads a local file through its own descriptor; decoded bytes are
// handed out in any amounts. Every code is checked against the table before use, so damaged
// input gives -1, never an overread.

#include <QString>

#include <cstdint>
#include <memory>

class CompressDecoder {
 public:
  // Opens path and checks its header. Null on failure, with errno telling why: the open's
  // own error, EINVAL for a file that is not in the format (or uses more than 16 bits),
  // ENOMEM when the tables cannot be had.
  static CompressDecoder* open(const QString& path);
  ~CompressDecoder();  // closes the descriptor
  CompressDecoder(const CompressDecoder&) = delete;
  CompressDecoder& operator=(const CompressDecoder&) = delete;

  // Up to n decoded bytes; fewer only at the end of the data (then 0 ever after); -1 when the
  // input is damaged or cannot be read (and ever after).
  int read(char* buffer, int n);
  // Compressed bytes taken from the file so far.
  int64_t filePosition() const;

 private:
  CompressDecoder() = default;
  // Keeps the bytes from the current code on, and reads more when few remain; false on a read
  // error.
  bool refill();
  // Rounds the bit position up to the end of the current group of eight codes.
  void skipToGroupEnd();
  // Decodes the next code's string into the stack; 1 done, 0 end of data, -1 damaged.
  int decodeNext();

  static constexpr int kInputSize = 65536;  // bytes read from the file at a time
  static constexpr int kLookAhead = 64;     // fewer than this left: read more
  static constexpr int kCodes = 1 << 16;

  int fd_ = -1;
  bool end_ = false;
  bool failed_ = false;
  std::unique_ptr<unsigned char[]> input_;   // kInputSize + kLookAhead + 4 bytes
  int inputBytes_ = 0;                       // bytes in input_
  int lastRead_ = 1;                         // count of the last read from the file
  int64_t bitPos_ = 0;                       // position of the next code in input_
  int64_t usableBits_ = 0;
  std::unique_ptr<uint16_t[]> prefix_;       // per code: the code of its string without the last byte
  std::unique_ptr<unsigned char[]> suffix_;  // per code: its last byte
  std::unique_ptr<unsigned char[]> stack_;   // one string, unwound backwards; kCodes + 1 bytes
  int stackPos_ = 0;                         // next byte to hand out; stackEnd_ when empty
  int stackEnd_ = 0;
  int nBits_ = 9;
  int maxBits_ = 16;
  bool blockMode_ = false;
  int64_t maxCode_ = 511;
  int64_t maxMaxCode_ = 1 << 16;
  uint32_t bitMask_ = 511;
  int64_t freeEnt_ = 256;
  int64_t oldCode_ = -1;
  int finChar_ = 0;
};
