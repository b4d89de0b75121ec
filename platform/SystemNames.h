#pragma once
// Names of the machine, the user and the process, as the log table records them.

#include <QByteArray>

#include <cstdint>

namespace SystemNames {

// The host name (gethostname), at most maxBytes bytes; empty when it cannot be read.
QByteArray computerName(int maxBytes);

// The effective user's login name (getpwuid), or the numeric user id when the account has no
// entry; at most maxBytes bytes.
QByteArray userName(int maxBytes);

// The identifier of this process.
uint32_t processId();

}  // namespace SystemNames
