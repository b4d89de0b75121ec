#pragma once
// The enciphered form of secrets and protected texts (EncryptedStream), little-endian:
//   0  int32   total length T = 12 + payload length
//   4  uint32  key word A (the clock word at encryption)
//   8  uint32  key word B (the rolling word)
//  12  T - 12  NOEKEON (direct key [A, installation word 1, B, installation word 2], ECB) of
//              qCompress(UTF-8 of the text, 9) padded with zero bytes to a multiple of 16
// Two variants differ by their installation words: general and script (KeyMaterial).
// Every function may be called from any thread.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>

#include "foundation/KeyMaterial.h"

// The stream of text under the general variant; empty for an empty text.
QByteArray encryptText(const QString& text);
QByteArray encryptText(const std::wstring& text);
// The same under the script variant.
QByteArray encryptScriptText(const QString& text);

// Decrypts size bytes (general variant) into *out. Result codes: 0 success (fewer than 4
// bytes give an empty text), 2 a total length below 28 or beyond the bytes given, 3 out of
// memory, 4 not a stream of this key. On codes 2-4 *out is unchanged.
char decryptText(const char* bytes, int size, QString* out);
// The same under the script variant.
char decryptScriptText(const char* bytes, int size, QString* out);

// The message of a result code; the empty text for 0 and for unknown codes.
const char* encryptionErrorText(char code);

// Milliseconds of the current time in the low 16 bits, the time-zone offset in minutes west
// of UTC in the high 16 bits.
uint32_t ftimeMillisWord();

// The B word of the next message. Seeded when the library is loaded, replaced after every
// encryption and by refreshRollingKeyWord (start-up and MainUI::get).
uint32_t rollingKeyWord();
void refreshRollingKeyWord();

namespace EncryptedStream {

// The codec under explicit installation words (both variants use these).
QByteArray encrypt(const QString& text, KeyMaterial::KeyWords words);
char decrypt(const char* bytes, int size, QString* out, KeyMaterial::KeyWords words);

// Replaces the clock behind ftimeMillisWord (for tests); null restores the real clock.
using ClockWordFn = uint32_t (*)();
void setClockWordSource(ClockWordFn fn);

}  // namespace EncryptedStream
