#pragma once
// The S3 drive settings of a graph, reached from its GlobalParameters*. The engine core owns
// the record and registers the accessor; until one is registered (or for a null gp) the S3
// streams and the file-system facade fall back to settings read from the environment.

class GlobalParameters;
class S3DriveConfig;

using S3DriveAccessor = S3DriveConfig* (*)(GlobalParameters* gp);

// Registers the function that gives gp's drive settings; null unregisters.
void setS3DriveAccessor(S3DriveAccessor accessor);

// gp's drive settings; null when gp is null or no accessor is registered. The record belongs
// to gp and lives as long as it.
S3DriveConfig* s3DriveOf(GlobalParameters* gp);
