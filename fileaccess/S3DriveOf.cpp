/*
 * Picks a caller's drive settings: the graph's record, or one read from the environment once and
 * kept in own.
 */
#include "fileaccess/S3DriveOf.h"

#include "engine/core/GlobalParameters.h"
#include "fileaccess/S3DriveConfig.h"

S3DriveConfig* s3DriveOf(GlobalParameters* gp) { return gp ? &gp->s3Drive : nullptr; }

S3DriveConfig* s3DriveOrEnvironment(GlobalParameters* gp, std::unique_ptr<S3DriveConfig>& own) {
  if (S3DriveConfig* drive = s3DriveOf(gp)) return drive;
  if (!own) {
    own = std::make_unique<S3DriveConfig>();
    own->loadFromEnvironment();
  }
  return own.get();
}
