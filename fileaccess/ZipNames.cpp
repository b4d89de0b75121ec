/*
 * Decodes zip entry names from code page 850 and finds an entry by a UTF-16 name. Both functions
 * go through cp850, which turns one byte into exactly one UTF-16 unit, so byte lengths and unit
 * lengths can be compared directly. The search walks the archive through the handle's own
 * current-entry position, which is why it saves that position first and puts it back after a miss.
 */
#include "fileaccess/ZipNames.h"

#include <cstring>

namespace {

// Code page 850, bytes 128 to 255.
const char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

inline char16_t cp850(unsigned char b) { return b < 128 ? char16_t(b) : kCp850High[b - 128]; }

constexpr int kNameBytes = 256;  // longest entry name compared

}  // namespace

// A zero byte inside the given length becomes U+0000 and does not end the string.
QString zipNameToQString(const char* bytes, int length) {
  if (!bytes || length <= 0) return QString();
  QString s(length, Qt::Uninitialized);
  QChar* out = s.data();
  for (int i = 0; i < length; ++i) out[i] = QChar(cp850(static_cast<unsigned char>(bytes[i])));
  return s;
}

int unzLocateFileUtf16(unzFile file, const ushort* name) {
  if (!file || !name) return UNZ_PARAMERROR;
  int wantLength = 0;
  while (name[wantLength] != 0) {
    // Stops at the 256th unit, so 255 units is the longest name accepted and the scan reads no
    // further than that.
    if (++wantLength >= kNameBytes) return UNZ_PARAMERROR;
  }
  unz64_file_pos saved;
  // There may be no current entry to save; after a miss the handle then stays where the walk
  // ended.
  const bool haveSaved = unzGetFilePos64(file, &saved) == UNZ_OK;
  char entry[kNameBytes + 1];
  for (int r = unzGoToFirstFile(file); r == UNZ_OK; r = unzGoToNextFile(file)) {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(file, &info, entry, sizeof(entry), nullptr, 0, nullptr, 0) != UNZ_OK) break;
    // The reader cuts longer names to the buffer; a cut name can never end with the wanted one.
    if (info.size_filename != uLong(wantLength)) continue;
    bool same = true;
    // Surrogate units never match, because the table holds none.
    for (int i = 0; i < wantLength && same; ++i) same = cp850(static_cast<unsigned char>(entry[i])) == name[i];
    // Returns without restoring, since the handle already stands on the match.
    if (same) return UNZ_OK;
  }
  if (haveSaved) unzGoToFilePos64(file, &saved);
  return UNZ_END_OF_LIST_OF_FILE;
}
