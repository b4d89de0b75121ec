/*
 * Installs a terminate handler that tells an uncaught std::bad_alloc from other endings. For
 * bad_alloc it frees the reserve, writes the line to stderr and then to the optional writer, and
 * calls exitProcess; otherwise the handler found at install time runs.
 */
#include "platform/OutOfMemory.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "platform/ProcessExit.h"

namespace OutOfMemory {
namespace {

constexpr char kLine[] = "ERROR: not enough memory: the run cannot go on and the process ends.\n";
constexpr size_t kReserveBytes = 1 << 20;

std::atomic<LineWriter> lineWriter{nullptr};
std::atomic<void*> reserve{nullptr};
std::terminate_handler previous = nullptr;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put <= 0) return;
    p += put;
    n -= size_t(put);
  }
}

// Rethrowing reveals the type held by e; types derived from std::bad_alloc match as well.
bool isBadAlloc(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  return false;
}

[[noreturn]] void onTerminate() {
  // current_exception and rethrow_exception share the thrown object: neither allocates.
  const std::exception_ptr e = std::current_exception();
  if (e && isBadAlloc(e)) {
    // exchange lets only one thread take the pointer, so the reserve is freed once.
    std::free(reserve.exchange(nullptr));
    writeAll(STDERR_FILENO, kLine, sizeof kLine - 1);
    if (LineWriter w = lineWriter.load()) w(kLine, sizeof kLine - 1);
    ProcessExit::exitProcess(2);
  }
  if (previous) previous();
  std::abort();
}

}  // namespace

void install() {
  static std::atomic<bool> installed{false};
  // A second pass would store onTerminate as its own previous handler, which would then call
  // itself without end.
  if (installed.exchange(true)) return;
  reserve.store(std::malloc(kReserveBytes));
  previous = std::set_terminate(&onTerminate);
}

void setLineWriter(LineWriter writer) { lineWriter.store(writer); }

const char* line() { return kLine; }

}  // namespace OutOfMemory
