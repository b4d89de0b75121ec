#pragma once
// The S3 drive settings of a graph, reached from its GlobalParameters*. Without a graph (a
// null gp) the S3 streams and the file-system facade use settings read from the environment.

#include <memory>

class GlobalParameters;
class S3DriveConfig;

// gp's drive settings; null when gp is null. The record belongs to gp and lives as long as it.
S3DriveConfig* s3DriveOf(GlobalParameters* gp);

// gp's drive settings or, without a graph, settings read from the environment into own
// (made on the first call, kept for later ones). Never null.
S3DriveConfig* s3DriveOrEnvironment(GlobalParameters* gp, std::unique_ptr<S3DriveConfig>& own);
