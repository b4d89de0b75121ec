/*
 * Reads RAR archives through libarchive functions looked up at run time. loadUnrarLayer fills the
 * shared table g_backend, and the handle functions call through it. RAROpenArchive opens the
 * archive and also walks its headers separately to collect the RAR 4 CRCs; RARReadHeaderEx moves
 * to the next entry and counts it; RARProcessFile skips or decodes that entry, feeds the callback
 * and compares the CRC stored under that count. The table serves all handles, so they have to be
 * closed before unloadUnrarLayer empties it.
 */
#include "platform/UnrarLayer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>


#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/LoadedLibrary.h"

namespace {

// The archive library's entry points the layer uses, resolved at load time.
struct Backend {
  // decltype only reads the prototype, so the pointer gets the function's exact type without the
  // program linking to the library.
  decltype(&archive_read_new) readNew = nullptr;
  decltype(&archive_read_support_format_rar) supportRar = nullptr;
  decltype(&archive_read_support_format_rar5) supportRar5 = nullptr;
  decltype(&archive_read_open_filename) openFilename = nullptr;
  decltype(&archive_read_next_header) nextHeader = nullptr;
  decltype(&archive_read_data) readData = nullptr;
  decltype(&archive_read_data_skip) dataSkip = nullptr;
  decltype(&archive_read_free) readFree = nullptr;
  decltype(&archive_entry_pathname) entryPathname = nullptr;
  decltype(&archive_entry_size) entrySize = nullptr;
  decltype(&archive_entry_size_is_set) entrySizeIsSet = nullptr;
  decltype(&archive_entry_filetype) entryFiletype = nullptr;
};

// Between calls of the load and unload functions, g_backend is completely filled while g_loaded is
// true and all null while it is false.
Backend g_backend;
bool g_loaded = false;
LoadedLibrary g_library;
QString g_libraryName = QStringLiteral("libarchive.so.13");

// Bytes handed to the callback per call; the archive library decodes into this buffer.
constexpr size_t kChunk = 1 << 20;

// Stores the address even when it is null; the result lets the caller chain lookups with && and
// stop at the first missing name.
template <typename F>
bool resolve(F* slot, const char* name) {
  *slot = reinterpret_cast<F>(g_library.symbol(name));
  return *slot != nullptr;
}

// RAR 4 keeps each file's CRC-32 in its header, but the archive library does not check it for
// stored files (nor hand it out). The headers are walked here to find the values: the
// CRC of the n-th file header, in archive order. False when the archive is not RAR 4
// (RAR 5 data is checked by the library) or cannot be walked; *rar4 says which.
bool rar4FileCrcs(const char* path, std::vector<uint32_t>* crcs, bool* rar4) {
  *rar4 = false;
  crcs->clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const int64_t size = st.st_size;
  auto readAt = [&](int64_t at, unsigned char* out, int64_t n) {
    // Comparing with size - n avoids an overflow in at + n. With size 100 and n 7, at 93 passes
    // and 94 is refused.
    if (at < 0 || n < 0 || at > size - n) return false;  // every length is checked against the file
    int64_t done = 0;
    while (done < n) {
      const ssize_t r = pread(fd, out + done, size_t(n - done), off_t(at + done));
      // pread may return fewer bytes than asked, hence the loop; 0 means the file ended early and
      // must fail, or the loop would not end.
      if (r <= 0) return false;
      done += r;
    }
    return true;
  };
  static const unsigned char kMarker4[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  // A self-extracting archive has a program in front of the marker.
  int64_t pos = -1;
  {
    // The marker is searched in the first 1 MiB at most; a smaller file is read whole.
    std::vector<unsigned char> head(size_t(std::min<int64_t>(size, 1 << 20)));
    if (!readAt(0, head.data(), int64_t(head.size()))) {
      ::close(fd);
      return false;
    }
    for (size_t i = 0; i + 7 <= head.size(); ++i) {
      if (std::memcmp(head.data() + i, kMarker4, 7) == 0) {
        // The walk starts right after the seven marker bytes: a marker at offset 0 gives pos 7.
        pos = int64_t(i) + 7;
        break;
      }
      if (std::memcmp(head.data() + i, kMarker4, 6) == 0) break;  // "Rar!" of another version
    }
  }
  if (pos < 0) {
    ::close(fd);
    return false;
  }
  *rar4 = true;
  // Becomes true only when the walk ends exactly at the end of the file or at an end block; the
  // other ways out of the loop leave it false.
  bool ok = false;
  unsigned char h[32];
  // An archive with more blocks than this bound counts as one that cannot be walked.
  for (int blocks = 0; blocks < 1000000; ++blocks) {
    if (pos == size) {
      ok = true;  // no end block: the library decides about that
      break;
    }
    if (!readAt(pos, h, 7)) break;
    const unsigned type = h[2];
    const unsigned flags = unsigned(h[3]) | (unsigned(h[4]) << 8);
    // Multi-byte fields are little-endian: the bytes 2B 00 give a header size of 43.
    const int64_t headSize = int64_t(h[5]) | (int64_t(h[6]) << 8);
    // The size includes the seven bytes just read. A smaller value is damage, and a zero could
    // keep pos in place.
    if (headSize < 7) break;
    if (type == 0x7B) {
      ok = true;
      break;
    }
    // Bytes that follow the header, such as packed file data; they have to be stepped over to
    // reach the next block.
    int64_t addSize = 0;
    if (type == 0x74) {
      // Reads the block again from its start, so the offsets into h below count from the beginning
      // of the header.
      if (headSize < 32 || !readAt(pos, h, 32)) break;
      addSize = int64_t(h[7]) | (int64_t(h[8]) << 8) | (int64_t(h[9]) << 16) | (int64_t(h[10]) << 24);
      // With this flag the data size has a high half at offset 32: a low half of 0 and a high half
      // of 1 give 4294967296 bytes.
      if (flags & 0x100) {
        unsigned char high[4];
        if (headSize < 40 || !readAt(pos + 32, high, 4)) break;
        addSize += (int64_t(high[0]) | (int64_t(high[1]) << 8) | (int64_t(high[2]) << 16) | (int64_t(high[3]) << 24)) << 32;
      }
      // One value is added per file header, which keeps the list in step with entryIndex. The
      // bytes 78 56 34 12 give 0x12345678.
      crcs->push_back(uint32_t(h[16]) | (uint32_t(h[17]) << 8) | (uint32_t(h[18]) << 16) | (uint32_t(h[19]) << 24));
    } else if (flags & 0x8000) {
      unsigned char add[4];
      // Other blocks with this flag hold a four-byte data size right after the seven common bytes,
      // so their header needs at least 11.
      if (headSize < 11 || !readAt(pos + 7, add, 4)) break;
      addSize = int64_t(add[0]) | (int64_t(add[1]) << 8) | (int64_t(add[2]) << 16) | (int64_t(add[3]) << 24);
    }
    if (addSize < 0 || headSize + addSize > size - pos) break;
    pos += headSize + addSize;
  }
  ::close(fd);
  return ok;
}

}  // namespace

// State of one open archive. entryIndex links the two passes over it: it counts the headers the
// library returns and selects the matching value in crcs, which came from the separate walk.
struct UnrarArchive {
  struct archive* a = nullptr;
  struct archive_entry* entry = nullptr;  // owned by a; valid until the next header
  bool entryPending = false;              // a header was read and its data not yet processed
  int entryIndex = -1;                    // of the header read last
  bool rar4 = false;
  std::vector<uint32_t> crcs;             // RAR 4: each file's CRC-32, in archive order
  UnrarCallback callback = nullptr;
  intptr_t userData = 0;
};

UnrarHandle RAROpenArchive(RAROpenArchiveData* data) {
  if (!data) return nullptr;
  data->CmtSize = 0;
  if (!g_loaded || !data->ArcName || data->OpenMode != 1) {
    // A missing library or path counts as a failed open; only a wrong OpenMode with both present
    // gives RarNotSupported.
    data->OpenResult = g_loaded && data->ArcName ? RarNotSupported : RarOpenFailed;
    return nullptr;
  }
  struct archive* a = g_backend.readNew();
  if (!a) {
    data->OpenResult = RarOpenFailed;
    return nullptr;
  }
  g_backend.supportRar(a);
  g_backend.supportRar5(a);
  if (g_backend.openFilename(a, data->ArcName, 65536) != ARCHIVE_OK) {
    // The reader object exists even though the open failed, so it has to be freed here.
    g_backend.readFree(a);
    data->OpenResult = RarOpenFailed;
    return nullptr;
  }
  auto* h = new UnrarArchive;
  h->a = a;
  // A walk that broke off may leave a partial list. It is dropped while rar4 stays true, so
  // RarTest then reports RarBadData for the entries instead of checking only some of them.
  if (!rar4FileCrcs(data->ArcName, &h->crcs, &h->rar4) && h->rar4) h->crcs.clear();
  data->OpenResult = RarSuccess;
  return h;
}

int RARCloseArchive(UnrarHandle handle) {
  if (!handle) return RarBadData;
  // Needs the loaded library: after unloadUnrarLayer this pointer is null. It also ends the life
  // of entry, which belongs to a.
  if (handle->a) g_backend.readFree(handle->a);
  delete handle;
  return RarSuccess;
}

int RARReadHeaderEx(UnrarHandle handle, RARHeaderDataEx* header) {
  if (!handle || !header) return RarBadData;
  // A header whose data was never processed is passed over first.
  if (handle->entryPending) {
    // Cleared before the skip, so a failed skip is not tried again by the next call.
    handle->entryPending = false;
    if (g_backend.dataSkip(handle->a) != ARCHIVE_OK) return RarBadData;
  }
  struct archive_entry* e = nullptr;
  const int r = g_backend.nextHeader(handle->a, &e);
  if (r == ARCHIVE_EOF) return RarEndArchive;
  // A warning still comes with a usable entry, so only worse results are refused.
  if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || !e) return RarBadData;
  handle->entry = e;
  handle->entryPending = true;
  // Starts at -1, so the first header gets index 0, the place of the first CRC.
  ++handle->entryIndex;
  *header = RARHeaderDataEx();
  if (const char* name = g_backend.entryPathname(e)) {
    // The header was just reset to zeros and the last byte is not written, so a name cut to 1023
    // bytes stays terminated.
    std::strncpy(header->FileName, name, sizeof(header->FileName) - 1);
  }
  // An entry without a recorded size is reported as 0 bytes.
  const int64_t size = g_backend.entrySizeIsSet(e) ? g_backend.entrySize(e) : 0;
  const uint64_t unp = size > 0 ? uint64_t(size) : 0;
  // Splits the 64-bit size: 5368709120 bytes become 1073741824 here and 1 in the high part.
  header->UnpSize = unsigned(unp & 0xFFFFFFFFu);
  header->UnpSizeHigh = unsigned(unp >> 32);
  if (g_backend.entryFiletype(e) == AE_IFDIR) header->Flags |= RarEntryDirectory;
  return RarSuccess;
}

int RARProcessFile(UnrarHandle handle, int operation, char*, char*) {
  if (!handle || !handle->entryPending) return RarBadData;
  // The entry is used up whatever follows, an unsupported operation included; a second call for
  // the same header gives RarBadData.
  handle->entryPending = false;
  if (operation == RarSkip) return g_backend.dataSkip(handle->a) == ARCHIVE_OK ? RarSuccess : RarBadData;
  if (operation != RarTest) return RarNotSupported;
  // The nothrow form turns a failed allocation into a result code instead of an exception.
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kChunk]);
  if (!chunk) return RarBadData;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    const la_ssize_t got = g_backend.readData(handle->a, chunk.get(), kChunk);
    if (got == 0) {
      if (!handle->rar4) return RarSuccess;
      // A RAR 4 file whose CRC could not be found is not taken on trust either.
      const size_t i = size_t(handle->entryIndex);
      // The CRC is known only after the last byte, so the callback has already received the data
      // when a mismatch is reported.
      return handle->entryIndex >= 0 && i < handle->crcs.size() && uint32_t(crc) == handle->crcs[i] ? RarSuccess : RarBadData;
    }
    if (got < 0) return RarBadData;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.get()), uInt(got));
    // Without a callback the entry is still decoded and checked. Only -1 stops the loop; other
    // answers go on.
    if (handle->callback &&
        handle->callback(RarProcessData, handle->userData, reinterpret_cast<intptr_t>(chunk.get()), intptr_t(got)) == -1) {
      return RarAborted;
    }
  }
}

void RARSetCallback(UnrarHandle handle, UnrarCallback callback, intptr_t userData) {
  if (!handle) return;
  // Stays in force for later entries of this handle until it is replaced.
  handle->callback = callback;
  handle->userData = userData;
}

UnrarLoadResult loadUnrarLayer() {
  if (g_loaded) return UnrarLoadResult::Loaded;
  if (!g_library.load(g_libraryName)) return UnrarLoadResult::LibraryMissing;
  // Filled locally and copied only when complete, so a failed load leaves g_backend untouched.
  Backend b;
  const bool all = resolve(&b.readNew, "archive_read_new") &&
                   resolve(&b.supportRar, "archive_read_support_format_rar") &&
                   resolve(&b.supportRar5, "archive_read_support_format_rar5") &&
                   resolve(&b.openFilename, "archive_read_open_filename") &&
                   resolve(&b.nextHeader, "archive_read_next_header") &&
                   resolve(&b.readData, "archive_read_data") &&
                   resolve(&b.dataSkip, "archive_read_data_skip") &&
                   resolve(&b.readFree, "archive_read_free") &&
                   resolve(&b.entryPathname, "archive_entry_pathname") &&
                   resolve(&b.entrySize, "archive_entry_size") &&
                   resolve(&b.entrySizeIsSet, "archive_entry_size_is_set") &&
                   resolve(&b.entryFiletype, "archive_entry_filetype");
  if (!all) {
    g_library.unload();
    return UnrarLoadResult::FunctionsMissing;
  }
  g_backend = b;
  g_loaded = true;
  return UnrarLoadResult::Loaded;
}

void unloadUnrarLayer() {
  // Cleared first, so RAROpenArchive refuses new work; the pointers go before the code they point
  // to is unloaded.
  g_loaded = false;
  g_backend = Backend();
  g_library.unload();
}

void* unrarLayerEntryPoint(const char* name) {
  if (!name) return nullptr;
  struct Entry {
    const char* name;
    void* fn;
  };
  // These functions belong to the program itself, so the lookup works without the library;
  // RAROpenArchive then answers RarOpenFailed.
  static const Entry kEntries[] = {
      {"RAROpenArchive", reinterpret_cast<void*>(&RAROpenArchive)},
      {"RARCloseArchive", reinterpret_cast<void*>(&RARCloseArchive)},
      {"RARReadHeaderEx", reinterpret_cast<void*>(&RARReadHeaderEx)},
      {"RARProcessFile", reinterpret_cast<void*>(&RARProcessFile)},
      {"RARSetCallback", reinterpret_cast<void*>(&RARSetCallback)},
  };
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  return nullptr;
}

// While the layer is loaded, loadUnrarLayer returns early, so a new name needs unloadUnrarLayer
// first.
void setUnrarBackendLibraryName(const QString& name) { g_libraryName = name; }
