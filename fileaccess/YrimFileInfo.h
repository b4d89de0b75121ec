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

#include <cstdint>
#include <memory>

#include "fileaccess/S3Session.h"
#include "fileaccess/S3Signer.h"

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

 private:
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
};
