#pragma once
// YrimFileInfo: the one place where the engine, the actions and the scripts ask about files
// and directories, local or on the S3 drive ("s3:" in any letter case, then "/" and the
// object key). On the drive a directory is a key prefix ending with "/"; mkdir makes an
// empty marker object of that name.
//
// An object belongs to one thread at a time. It holds its graph's GlobalParameters (not
// owned, may be null: S3 requests then use the drive of the environment) and, from its first
// S3 request on, one HTTP session for all its requests. The queries answer rather than fail:
// a failure is logged at level 1 and gives the query's "no" (exists 0, size -1, isDir false
// with *ok false); changing operations return 0 on success and 1 on failure.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include "fileaccess/S3Session.h"
#include "fileaccess/S3Signer.h"
#include "fileaccess/YrimFSOneFileInfo.h"
#include "platform/DirectoryReader.h"

class GlobalParameters;
class S3DriveConfig;

class YrimFileInfo {
 public:
  // No request is sent yet.
  YrimFileInfo(GlobalParameters* gp, const QString& path);
  // Copies the path, the graph, the cached size and the signer; the copy makes its own HTTP
  // session when it needs one.
  YrimFileInfo(const YrimFileInfo& other);
  YrimFileInfo& operator=(const YrimFileInfo& other);
  ~YrimFileInfo();

  // A new path: the cached size is forgotten; the HTTP session stays.
  void setFile(const QString& path);
  const QString& filePath() const { return path_; }

  // ---- Paths ----

  // The absolute, normalised form of path: "\" become "/"; an "s3:" path and a path that
  // begins with "/" are absolute; any other path, after dropping a leading ":/", lies in the
  // folder of gp's graph file, or in the current directory when gp is null or has no graph
  // file. Empty for an empty path.
  static QString absoluteFilePath(GlobalParameters* gp, const QString& path);
  // Folds "//" after the first two characters into "/" and resolves "x/../" pairs, never
  // above the root ("/", "//" of a network path, or "s3:"). "./" and a final ".." stay.
  static QString normalizePath(const QString& path);
  // path begins with "s3:" in any letter case.
  static bool isNetDrive(const QString& path);
  // 1 for a local path, 0 for an S3 path (objects are not renamed in place).
  static char canRename(const QString& path);
  char canRename() const { return canRename(path_); }
  // The folder of the path (a final "/" ignored): "/" for an entry of the root, "s3:/" for
  // an object at the drive's top; empty when the path names no folder.
  QString getParentDir() const;

  // ---- Queries ----

  // 0 missing, 1 a file (an S3 object of exactly that key), 2 something else (a local
  // directory). An S3 prefix without an object of its own does not exist for this test.
  char exists();
  // Whether the path is a directory: the empty path and the drive's root are; an S3 path is
  // when anything lies below its key + "/" (objects or sub-prefixes). *ok (may be null)
  // becomes false when the question could not be answered (logged).
  bool isDir(bool* ok = nullptr);
  // Size in bytes; -1 when missing, a directory or unreadable. An S3 size is asked once per
  // path (a failed request is asked again).
  int64_t size();
  // 0 for the empty path, 7 for an S3 path, else the local entry's QFile::Permissions flags.
  int permissions() const;

  // ---- Changes ----

  // Makes the directory dirPath (not this object's path): locally with every missing parent,
  // on S3 its marker object. 0 made (or already there), 1 failed.
  char mkdir(const QString& dirPath);
  // Renames the entry oldName of the directory of this object's path (a "/" is appended to
  // the path when missing) to newName. 0 done; 1 for equal names, for an S3 path (without a
  // message and without a request) and when the local rename failed ("Cannot rename").
  char rename(const QString& oldName, const QString& newName);

  // ---- Directory listings ----
  //
  // An object has at most one open listing; listDirectory, setFile, closeListDirectory,
  // sortedDirectory and the destructor end it. A local entry is the object's own record: its
  // texts stay valid until the next nextItem, closeListDirectory, setFile or the destruction.
  // The entries of an S3 listing stay valid until the listing is closed.

  // Opens the listing of the directory path and gives its first entry, or null. *count (may
  // be null) receives the number of entries of an S3 listing, -2 for a local one (not counted
  // ahead) or -1 when the listing failed. Local entries come in the file system's order and
  // carry local times; S3 entries (directories are the common prefixes below the key, files
  // the objects; the folder's own marker is not listed) come in the reverse of the server's
  // order, with the UTC times of the server. wantSizes changes nothing: sizes are always there.
  YrimFSOneFileInfo* listDirectory(bool wantSizes, int* count);
  // The next entry of the open listing; null at its end and without a listing.
  YrimFSOneFileInfo* nextItem();
  // Ends the listing and frees what it holds.
  void closeListDirectory();
  // The whole listing as packed items that the caller owns (ArrayFileInfo::clear), in the
  // order of listDirectory: (-1, null) when it failed, (0, null) for an empty directory.
  ArrayFileInfo sortedDirectory(bool wantSizes);

  // ---- Delete, move and copy ----
  //
  // Each works on its arguments (remove on this object's path) and answers 0 when everything
  // asked was done, 1 otherwise. Wildcards ("*", "?") are expanded in the last element of a
  // local source only, to the plain files directly in its folder (no hidden files). force
  // allows overwriting, clearing read-only files and whole-folder operations. Symbolic links
  // are handled as links: nothing is deleted, moved or copied through a linked folder.

  // Deletes local files (read-only ones only with force), empty local folders (a folder with
  // contents only with force) and S3 objects, in the order given; stops at the first failure,
  // leaving done what was done. The S3 objects go last, in requests of at most 1000 keys,
  // only after every local entry succeeded. A missing file or a wildcard that matches nothing
  // is no failure.
  char deleteFiles(const QStringList& paths, bool force);
  // deleteFiles of this object's path alone.
  char remove(bool force);
  // Test seam for the waits on a locked file: the next n calls of remove fail (1) without
  // touching anything. Linux removes open files, so a lock cannot be made otherwise.
  static void failNextRemovesForTest(int n);
  // Moves local files or a local folder to destination (a folder to move into, or the new
  // name). A single file replaces an existing target; wildcard moves replace only with force
  // and answer 1 only when the folder is missing or nothing matches (each file that could not
  // be moved is logged). S3 paths are not moved: 1.
  char moveFiles(const QString& destination, const QString& source, bool force);
  // Copies between local and S3 paths in every direction. A local target is written under a
  // temporary name and put in place only when complete, so a failed copy never leaves a
  // partial file; an S3 object appears only when its upload succeeded. Wildcard copies answer
  // 1 only when the folder is missing or nothing matches (each failed file is logged).
  char copyFiles(const QString& destination, const QString& source, bool force);

  // Objects of at least this size are copied on the drive in server-side parts of this size
  // (1 GiB); tests lower it.
  static void setPartCopySize(int64_t bytes);
  static int64_t partCopySize();

 private:
  // Fills currentItem_ from findData_.
  YrimFSOneFileInfo* fillCurrentItem();
  YrimFSOneFileInfo* listS3(int* count);
  char copyS3ToS3(const QString& destination, const QString& source);
  char copyS3ToLocal(const QString& destination, const QString& source);
  char copyLocalToS3(const QString& destination, const QString& source);
  char copyLocalToLocal(const QString& destination, const QString& source, bool force);

  // Puts the signer on the drive settings of the graph (or of the environment) and makes the
  // session ready; false, logged, when the HTTP client cannot be loaded.
  bool prepareS3();

  QString path_;
  GlobalParameters* globalParameters_;  // not owned
  std::unique_ptr<S3DriveConfig> ownDrive_;  // the environment's drive when gp has none
  S3Signer signer_;
  S3Session session_;
  int64_t cachedSize_ = -2;  // -2 not asked, -1 missing, else the size of the S3 object
  QByteArray reply_;         // the content type from the last size request

  // The open listing: a local folder (findHandle_ with its current entry) or an S3 chain.
  std::unique_ptr<DirectoryReader> findHandle_;
  DirectoryEntry findData_;
  QString currentName_;
  char16_t createdText_[17] = {};
  char16_t accessedText_[17] = {};
  char16_t modifiedText_[17] = {};
  YrimFSOneFileInfo currentItem_ = {};
  YrimFSOneFileInfo* s3Items_ = nullptr;   // first item of the chain
  YrimFSOneFileInfo* s3Cursor_ = nullptr;  // the item last handed out
};
