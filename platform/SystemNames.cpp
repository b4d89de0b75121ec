/*
 * Asks the system for host name, user name and process id, and cuts the names to the caller's byte
 * count.
 */
#include "platform/SystemNames.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace SystemNames {

QByteArray computerName(int maxBytes) {
  // The last byte stays zero, so a name that fills the buffer is still terminated.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return QByteArray();
  return QByteArray(name, static_cast<int>(strnlen(name, sizeof(name)))).left(maxBytes);
}

QByteArray userName(int maxBytes) {
  const uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  struct passwd entry;
  struct passwd* found = nullptr;
  // pw_name points into buffer, so the name is copied out before buffer goes.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return QByteArray(found->pw_name).left(maxBytes);
  return QByteArray::number(static_cast<qulonglong>(uid)).left(maxBytes);
}

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

}  // namespace SystemNames
