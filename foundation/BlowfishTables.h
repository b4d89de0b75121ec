#pragma once
// The initial state of the Blowfish cipher: the P-array and the four S-boxes.

#include <cstdint>

extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];
