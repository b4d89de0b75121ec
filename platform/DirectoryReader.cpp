/*
 * Walks one folder entry by entry: open starts the walk, next fills in one described entry per
 * call until it returns false, and close ends it. They share the stream in dir_, and each entry is
 * looked up relative to its descriptor, so the path is not needed after open.
 */
#include "platform/DirectoryReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace {

bool describe(int dirFd, const char* name, DirectoryEntry* e) {
  struct statx sx;
  // The entry's target for a link, so that a link to a file shows the file; a dangling link
  // is described as itself.
  int rc = statx(dirFd, name, AT_STATX_SYNC_AS_STAT,
                 STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx);
  if (rc != 0) {
    rc = statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
               STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx);
  }
  if (rc != 0) return false;
  e->isDirectory = S_ISDIR(sx.stx_mode);
  e->ownerWritable = (sx.stx_mode & S_IWUSR) != 0;
  e->size = e->isDirectory ? 0 : int64_t(sx.stx_size);
  e->modified = sx.stx_mtime.tv_sec;
  e->accessed = sx.stx_atime.tv_sec;
  // Not every file system reports a birth time; without the mask bit the field holds none, so the
  // inode change time stands in.
  e->created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  // The lookup above followed links, so its mode cannot reveal one.
  struct stat own;
  e->isLink = fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
  return true;
}

}  // namespace

bool DirectoryReader::open(const QByteArray& path) {
  // Reopening releases the previous stream, even when the new path fails.
  close();
  if (path.isEmpty()) return false;
  dir_ = opendir(path.constData());
  return dir_ != nullptr;
}

bool DirectoryReader::next(DirectoryEntry* entry) {
  if (!dir_) return false;
  DIR* d = static_cast<DIR*>(dir_);
  for (;;) {
    const dirent* de = readdir(d);
    // Null means the end or a read error; both end the walk.
    if (!de) return false;
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    *entry = DirectoryEntry();
    entry->name = QByteArray(de->d_name);
    // An entry removed since the folder was read is skipped.
    if (!describe(dirfd(d), de->d_name, entry)) continue;
    return true;
  }
}

void DirectoryReader::close() {
  if (dir_) closedir(static_cast<DIR*>(dir_));
  // Makes a repeated close, or next after close, do nothing.
  dir_ = nullptr;
}
