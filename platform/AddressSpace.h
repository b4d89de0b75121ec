#pragma once
// The room the process has left under its address-space limits: RLIMIT_AS ("ulimit -v"),
// against everything mapped (VmSize), and RLIMIT_DATA ("ulimit -d"), against the private
// writable mappings (VmData). Some libraries map large regions and crash when the system
// refuses one; their callers look here first.

#include <array>
#include <cstdint>

namespace AddressSpace {

constexpr uint64_t kUnlimited = UINT64_MAX;

struct Limit {
  const char* name;  // "ulimit -v" or "ulimit -d"
  uint64_t limit;    // the soft limit in bytes, kUnlimited when there is none
  uint64_t used;     // what the process counts against it now, in bytes (0 when unreadable)
};

// Both limits, "ulimit -v" first. Reads /proc/self/status.
std::array<Limit, 2> current();

// Records what the process uses now as the base of the growth that tightRoom counts. The
// first call counts; later ones change nothing.
void setGrowthBase();

// True when, under either limit, the room left is smaller than reserve plus what the process
// gained against that limit since the growth base: a heap that may grow in one step by as much
// as it already holds must still find that room. False when no limit applies. Sampled: the
// status is read again only after a number of calls that shrinks with the room last seen
// (every call once the room is within a MiB of what is needed). Any thread.
bool tightRoom(uint64_t reserve);

}  // namespace AddressSpace
