#pragma once
// The installation's key material: the key words of the encrypted-text codec and the bcrypt
// salt. Each is taken from the environment, else from the settings; when neither has it, the
// first use generates a random value and stores it in the settings file (mode 0600, under a
// lock, so that processes starting together agree). Values are read once per process.
// Every function may be called from any thread.

#include <cstdint>

namespace KeyMaterial {

// Two installation words of a codec variant, as they enter the cipher key.
struct KeyWords {
  uint32_t first;
  uint32_t second;
};

// TARVELIN_GENERAL_KEY_WORDS or the setting "generalKeyWords": 16 hexadecimal digits.
KeyWords generalKeyWords();
// TARVELIN_SCRIPT_KEY_WORDS or the setting "scriptKeyWords": 16 hexadecimal digits.
KeyWords scriptKeyWords();
// TARVELIN_BCRYPT_SALT or the setting "bcryptSalt": 32 hexadecimal digits, 16 bytes.
const unsigned char* bcryptSalt();

}  // namespace KeyMaterial
