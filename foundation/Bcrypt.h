#pragma once
// bcrypt password hashes in the "$2a$" form at cost 10, salted with the installation's
// bcryptSalt, so that the same key always gives the same hash on one installation.
// Callers that hash a text pass its bytes followed by one zero byte. Only the first 72 key
// bytes take part. May be called from any thread.

#include <cstdint>

// Writes the 60-character hash and a zero byte into out (61 bytes).
void bcryptHash(const unsigned char* key, uint16_t keyLength, char out[61]);
