#pragma once
// Writes RAR 4 archives whose files are stored (not compressed), block by block: the marker,
// the main header, one file header (with its header and data CRCs) and the data per file,
// and the end block. Enough to give the rar input real archives without a rar packer.

#include <QByteArray>

#include <vector>

namespace testsupport {

struct Rar4File {
  QByteArray name;
  QByteArray data;
};

QByteArray makeStoredRar4(const std::vector<Rar4File>& files);

// CRC-32 (the zip and rar polynomial).
unsigned crc32Of(const QByteArray& bytes);

}  // namespace testsupport
