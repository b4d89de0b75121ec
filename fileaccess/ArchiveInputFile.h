#pragma once
// ArchiveInputFile: the bytes of one input of the CSV reader, whether they come from a plain
// file (local or on the S3 drive), an entry of a zip archive or .xlsx workbook
// ("data.zip@folder/part1.csv", "book.xlsx@xl/sharedStrings.xml", "data.zip" for its first
// entry), the first file of a rar archive, a gzip file or a ".Z" file. The kind is chosen
// from the path's suffix, compared with case (".RAR" is a plain file).
//
// The constructor opens; isOpen says whether that worked. Only gzip and ".Z" inputs log when
// they cannot be opened; the caller reports the others. An input is used by one thread at a
// time (a rar input runs its own producer thread behind the scenes).

#include <QString>

#include <cstdint>
#include <memory>

class CompressDecoder;
class GlobalParameters;
class MyReadFile;
class RarInput;
struct UnrarFunctions;

class ArchiveInputFile {
 public:
  enum Kind : int { Rar = 0, Gzip = 1, ZipEntry = 2, Compress = 3, Plain = 4 };

  // gp (not owned, may be null) is handed to the streams; shareWrite to a plain file's stream.
  ArchiveInputFile(GlobalParameters* gp, const QString& path, bool shareWrite);
  ~ArchiveInputFile();
  ArchiveInputFile(const ArchiveInputFile&) = delete;
  ArchiveInputFile& operator=(const ArchiveInputFile&) = delete;

  // A source is open and its size is known.
  bool isOpen();
  // The uncompressed size of a zip entry; the file's own size for every other kind (for
  // gzip, ".Z" and rar that is the compressed size). Negative when unknown. Cached.
  double size();
  // How far reading has come, from 0 to 1; -1 when nothing is open.
  float progress();
  // Up to n decoded bytes; fewer than n only at the end of the data; negative when the data
  // is damaged or cannot be read.
  int read(char* buffer, int n);
  // Positions the decoded data at position (re-reading from the start for the compressed
  // kinds). When the source cannot be opened again the input is left closed.
  void seek(int64_t position);
  // For an open zip entry: reads newPath's entry of the same archive instead, without
  // reopening the archive. False when newPath is empty, this is not a zip entry or newPath
  // names another archive (the input stays as it was), or when the entry cannot be opened
  // (the input is then closed). On false the caller makes a new input for newPath.
  bool switchZipEntry(const QString& newPath);

  // Closes the source of whichever kind is open, as the destructor does; isOpen is then false
  // and a second close does nothing.
  void close() { closeSource(); }

  Kind kind() const { return kind_; }

  // The rar components (see UnrarLoader.h): loadUnrar fills table, true on failure (logged);
  // ensureUnrarLoaded loads them once for the process. The run planner calls the latter
  // while it prepares a run and may ignore its result.
  static bool loadUnrar(UnrarFunctions* table);
  static bool ensureUnrarLoaded();

 private:
  void open(const QString& path, bool shareWrite);
  // Splits a zip path into archive and entry; false when path is not a zip path.
  static bool splitZipPath(const QString& path, QString* archive, QString* entry);
  // Makes entryName_ the current entry and opens it; false on failure (nothing is closed).
  bool openZipEntry();
  // Closes the zip archive and forgets it.
  void closeZip();
  bool openGzip();
  // Closes whatever source is open.
  void closeSource();

  Kind kind_ = Plain;
  QString archivePath_;
  QString entryName_;
  void* zip_ = nullptr;                  // unzFile of a zip input
  void* gzip_ = nullptr;                 // gzFile of a gzip input
  std::unique_ptr<RarInput> rar_;
  std::unique_ptr<CompressDecoder> compress_;
  MyReadFile* reader_ = nullptr;         // the stream of a plain file, owned
  bool hasSource_ = false;
  double totalSize_ = -2.0;              // -2: not yet known
  int64_t bytesRead_ = 0;
  // Check of a zip entry's bytes against its directory record: the reader itself checks
  // the CRC only when the entry is closed, too late for a caller that reads to the end.
  uint32_t zipCrc_ = 0;
  uint32_t zipExpectedCrc_ = 0;
  uint64_t zipDelivered_ = 0;
  uint64_t zipExpectedSize_ = 0;
  GlobalParameters* gp_;
};
