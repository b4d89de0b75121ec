#pragma once
// Whether a Tub file is there, asked before a reader opens it. Local paths are asked of the
// file system directly; an "s3:" path is opened and its size asked. This stands in for the
// file-system facade's "exists" until the facade exists, and is the one place to switch.

#include <QString>

class GlobalParameters;

namespace tub {

bool fileExists(GlobalParameters* gp, const QString& path);

}  // namespace tub
