#include "fileaccess/S3DriveOf.h"

#include <atomic>

namespace {
std::atomic<S3DriveAccessor> registered{nullptr};
}

void setS3DriveAccessor(S3DriveAccessor accessor) { registered = accessor; }

S3DriveConfig* s3DriveOf(GlobalParameters* gp) {
  if (!gp) return nullptr;
  const S3DriveAccessor a = registered.load();
  return a ? a(gp) : nullptr;
}
