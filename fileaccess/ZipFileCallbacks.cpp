/*
 * Lets the zip reader work on MyReadFile streams through a table of callbacks.
 * unzOpenWithGlobalParameters fills the table and passes the graph's parameters as the context,
 * which reaches zipOpenFile when the archive is opened. The stream returned there comes back as
 * the handle of each later read, tell and seek, until zipCloseFile destroys it. Access is for
 * reading only.
 */
#include "fileaccess/ZipFileCallbacks.h"

#include <limits>

#include "fileaccess/MyReadFile.h"
#include "fileaccess/MyReadFileCached.h"
#include "fileaccess/S3Path.h"

namespace {

// The adapters in the zip reader's calling convention.
voidpf ZCALLBACK openAdapter(voidpf opaque, const void* filename, int) {
  return zipOpenFile(static_cast<GlobalParameters*>(opaque), static_cast<const ushort*>(filename));
}
uLong ZCALLBACK readAdapter(voidpf, voidpf stream, void* buf, uLong size) {
  return uLong(zipReadFile(static_cast<MyReadFile*>(stream), buf, size));
}
// Reports nothing written, which a caller sees as a failed write.
uLong ZCALLBACK writeAdapter(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK tellAdapter(voidpf, voidpf stream) {
  return ZPOS64_T(static_cast<MyReadFile*>(stream)->pos());
}
long ZCALLBACK seekAdapter(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  // Relative moves arrive as two's complement in the unsigned offset.
  return zipSeekFile(static_cast<MyReadFile*>(stream), int64_t(offset), origin);
}
int ZCALLBACK closeAdapter(voidpf, voidpf stream) { return zipCloseFile(static_cast<MyReadFile*>(stream)); }
int ZCALLBACK errorAdapter(voidpf, voidpf) { return 0; }

}  // namespace

MyReadFile* zipOpenFile(GlobalParameters* gp, const ushort* path) {
  if (!path) return nullptr;
  const QString p = QString::fromUtf16(path);
  MyReadFile* stream = MyReadFile::newMyReadFile(gp, p, true, true);
  if (stream && isS3Path(p)) stream = new MyReadFileCached(stream, 65536);
  return stream;
}

uint64_t zipReadFile(MyReadFile* stream, void* buffer, uint64_t n) {
  if (!stream || !buffer) return 0;
  uint64_t done = 0;
  while (done < n) {
    // A stream takes a 32-bit count, so larger requests are split: 5368709120 bytes are asked for
    // as 4294967295 and then 1073741825.
    const uint32_t ask = uint32_t(std::min<uint64_t>(n - done, std::numeric_limits<uint32_t>::max()));
    const uint64_t got = stream->read(static_cast<char*>(buffer) + done, ask);
    // A count above what was asked for cannot be real data, so it ends the loop without being
    // added.
    if (got == 0 || got > ask) break;
    done += got;
    if (got < ask) break;
  }
  return done;
}

int zipSeekFile(MyReadFile* stream, int64_t offset, int origin) {
  if (!stream) return -1;
  int64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_END) {
    base = stream->size();
    if (base < 0) return -1;
  } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
    const uint64_t p = stream->pos();
    // A larger position would turn negative in the signed sum below.
    if (p > uint64_t(std::numeric_limits<int64_t>::max())) return -1;
    base = int64_t(p);
  }
  if (origin == ZLIB_FILEFUNC_SEEK_SET) {
    if (offset < 0) return -1;
    return stream->seek(uint64_t(offset)) == 0 ? 0 : -1;
  }
  // The overflow test comes before the addition, and as base is never negative only a positive
  // offset can overflow. From 100, an offset of -30 gives 70 and -101 is refused.
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) return -1;
  return stream->seek(uint64_t(base + offset)) == 0 ? 0 : -1;
}

int64_t zipFileSize(MyReadFile* stream) { return stream ? stream->size() : -1; }

int zipCloseFile(MyReadFile* stream) {
  if (!stream) return 0;
  stream->close();
  delete stream;
  return 0;
}

unzFile unzOpenWithGlobalParameters(GlobalParameters* gp, const QString& path) {
  if (path.isEmpty()) return nullptr;
  // The table starts uninitialised, so each callback and the context must be set before the open.
  zlib_filefunc64_def def;
  def.zopen64_file = &openAdapter;
  def.zread_file = &readAdapter;
  def.zwrite_file = &writeAdapter;
  def.ztell64_file = &tellAdapter;
  def.zseek64_file = &seekAdapter;
  def.zclose_file = &closeAdapter;
  def.zerror_file = &errorAdapter;
  def.opaque = gp;
  const QString copy = path;  // the reader sees it only during the open
  return unzOpen2_64(copy.utf16(), &def);
}
