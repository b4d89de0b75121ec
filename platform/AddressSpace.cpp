#include "platform/AddressSpace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace AddressSpace {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The most calls between two samples of the status.
constexpr int64_t kMaxCallsBetweenSamples = 1024;

uint64_t softLimit(int resource) {
  struct rlimit lim;
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return uint64_t(lim.rlim_cur);
}

// The value in bytes of a "Name:   123 kB" line of the status text, 0 when absent.
uint64_t statusField(const char* text, const char* name) {
  const char* at = std::strstr(text, name);
  if (at == nullptr) return 0;
  at += std::strlen(name);
  while (*at == ' ' || *at == '\t') ++at;
  uint64_t kb = 0;
  while (*at >= '0' && *at <= '9') kb = kb * 10 + uint64_t(*at++ - '0');
  return kb * 1024;
}

std::atomic<bool> baseSet{false};
std::atomic<uint64_t> base[2] = {{0}, {0}};
std::atomic<int64_t> callsUntilSample{0};

}  // namespace

std::array<Limit, 2> current() {
  std::array<Limit, 2> limits = {{{"ulimit -v", softLimit(RLIMIT_AS), 0}, {"ulimit -d", softLimit(RLIMIT_DATA), 0}}};
  char text[8192];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return limits;
  size_t n = 0;
  for (;;) {
    const ssize_t got = read(fd, text + n, sizeof text - 1 - n);
    if (got <= 0) break;
    n += size_t(got);
    if (n == sizeof text - 1) break;
  }
  close(fd);
  text[n] = '\0';
  limits[0].used = statusField(text, "\nVmSize:");
  limits[1].used = statusField(text, "\nVmData:");
  return limits;
}

void setGrowthBase() {
  if (baseSet.load()) return;
  const std::array<Limit, 2> now = current();
  for (int i = 0; i < 2; ++i) base[i].store(now[size_t(i)].used);
  baseSet.store(true);
}

bool tightRoom(uint64_t reserve) {
  if (callsUntilSample.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
  const std::array<Limit, 2> now = current();
  bool limited = false;
  uint64_t spare = kUnlimited;  // the least room beyond what is needed
  for (int i = 0; i < 2; ++i) {
    const Limit& l = now[size_t(i)];
    if (l.limit == kUnlimited) continue;
    limited = true;
    const uint64_t from = baseSet.load() ? base[i].load() : l.used;
    const uint64_t needed = reserve + (l.used > from ? l.used - from : 0);
    const uint64_t left = l.limit > l.used ? l.limit - l.used : 0;
    if (left < needed) {
      callsUntilSample.store(0, std::memory_order_relaxed);
      return true;
    }
    spare = std::min(spare, left - needed);
  }
  // No limit: looked at again now and then, a limit may be set from outside. Otherwise one
  // call per MiB of room beyond what is needed.
  callsUntilSample.store(limited ? int64_t(std::min<uint64_t>(spare / kMiB, kMaxCallsBetweenSamples))
                                 : kMaxCallsBetweenSamples,
                         std::memory_order_relaxed);
  return false;
}

}  // namespace AddressSpace
