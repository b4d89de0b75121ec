#pragma once
// Fixed-size byte kernels for the short copies and comparisons of packed values.
// No argument needs any alignment. Sources and destinations must not overlap.
//
// Callers choose by size: a comparison of n < 32 bytes goes to leadingMatchKernels[n], a longer
// one to matchLength; a copy of n < 64 bytes to copyKernels[n], a longer one to copyBytes.
// matchLength and copyBytes touch their first block unconditionally, so they must never be
// called below their minimum size.

#include <array>

namespace bytekernels {

// (a, b) -> number of equal leading bytes among the first k bytes (0 .. k).
using LeadingMatchKernel = int (*)(const unsigned char* a, const unsigned char* b);
// (dst, src): copies exactly k bytes.
using CopyKernel = void (*)(unsigned char* dst, const unsigned char* src);

}  // namespace bytekernels

// Entry k compares k bytes; entry 0 always answers 0.
extern const std::array<bytekernels::LeadingMatchKernel, 32> leadingMatchKernels;
// Entry k copies k bytes; entry 0 copies nothing.
extern const std::array<bytekernels::CopyKernel, 64> copyKernels;

// n >= 32: the number of equal leading bytes among the first n bytes of a and b.
int matchLength(const unsigned char* a, const unsigned char* b, int n);
// n >= 64: copies n bytes from src to dst.
void copyBytes(unsigned char* dst, const unsigned char* src, int n);

// The same kernels without vector instructions. The tables above use them on processors
// without SSE2; they are exported so that both forms are checked everywhere.
namespace bytekernels {
extern const std::array<LeadingMatchKernel, 32> portableLeadingMatchKernels;
extern const std::array<CopyKernel, 64> portableCopyKernels;
int portableMatchLength(const unsigned char* a, const unsigned char* b, int n);
void portableCopyBytes(unsigned char* dst, const unsigned char* src, int n);
}  // namespace bytekernels
