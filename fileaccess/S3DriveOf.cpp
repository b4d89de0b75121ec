#include "fileaccess/S3DriveOf.h"

#include "engine/core/GlobalParameters.h"

S3DriveConfig* s3DriveOf(GlobalParameters* gp) { return gp ? &gp->s3Drive : nullptr; }
