/*
 * Allocates and releases large memory regions, retrying a failed allocation after a pause. Both
 * allocators share one retry loop, which reaches the system through replaceable function pointers;
 * the sort variants run it under a mutex.
 */
#include "foundation/BigAlloc.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/MainUI.h"
#include "platform/VirtualMemory.h"

namespace {

// Together with the pause this makes a call that fails throughout wait about 5 seconds.
const int kAttempts = 50;
const int kPauseMs = 100;

void defaultSleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<BigAlloc::AllocateFn> allocateHook{&VirtualMemory::allocate};
std::atomic<BigAlloc::SleepFn> sleepHook{&defaultSleep};
std::atomic<BigAlloc::ReleaseFn> releaseHook{&VirtualMemory::release};

std::mutex sortMemoryLock;

void* allocateWithRetries(uint64_t size, const QString& warning) {
  // The hooks are read once per call, so replacing them does not affect a loop already running.
  const BigAlloc::AllocateFn allocate = allocateHook.load();
  const BigAlloc::SleepFn sleep = sleepHook.load();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (void* p = allocate(size)) return p;
    sleep(kPauseMs);
    MainUI::addLog(MainUI::Message, warning);
  }
  return nullptr;
}

}  // namespace

void* bigMalloc(uint64_t size) {
  return allocateWithRetries(size, QStringLiteral("Warning: Big Malloc() failed. Retrying..."));
}

void bigFree(void* p) {
  if (p) releaseHook.load()(p);
}

void* sortMalloc(int64_t size) {
  if (size < 0) return nullptr;
  // Held during the pauses as well, so another sort call can wait for the full retry time.
  std::lock_guard<std::mutex> lock(sortMemoryLock);
  return allocateWithRetries(static_cast<uint64_t>(size),
                             QStringLiteral("Warning: Malloc() for Sort failed. Retrying..."));
}

int sortFree(void* p) {
  std::lock_guard<std::mutex> lock(sortMemoryLock);
  return releaseHook.load()(p) ? 1 : 0;
}

void releaseSortMemory() { std::lock_guard<std::mutex> lock(sortMemoryLock); }

namespace BigAlloc {

// Two separate stores: an allocation starting between them sees the new allocator with the old
// sleep.
void setHooks(AllocateFn allocate, SleepFn sleep) {
  allocateHook = allocate ? allocate : &VirtualMemory::allocate;
  sleepHook = sleep ? sleep : &defaultSleep;
}

void setReleaseHook(ReleaseFn release) { releaseHook = release ? release : &VirtualMemory::release; }

}  // namespace BigAlloc
