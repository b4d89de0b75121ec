/*
 * Decodes the first file of a rar archive on its own thread and passes the bytes to the reader
 * through the ring. open does the steps that can fail on the caller's thread, then leaves the
 * archive handle to producerMain, which closes it. The thread is detached and cannot be joined, so
 * the destructor cancels the ring and waits for producerDone_ instead.
 */
#include "fileaccess/RarInput.h"

RarInput::RarInput(const UnrarFunctions& f) : f_(f), ring_(f.threads) {}

RarInput* RarInput::open(const QByteArray& path) {
  if (ensureUnrarLoaded()) return nullptr;
  std::unique_ptr<RarInput> in(new RarInput(unrarFunctions()));
  if (!in->ring_.valid() || path.isEmpty()) return nullptr;
  RAROpenArchiveData data;
  data.ArcName = path.constData();
  data.OpenMode = 1;
  in->handle_ = in->f_.openArchive(&data);
  if (!in->handle_) return nullptr;
  in->f_.setCallback(in->handle_, &RarInput::dataCallback, reinterpret_cast<intptr_t>(in.get()));
  RARHeaderDataEx header;
  if (in->f_.readHeaderEx(in->handle_, &header) != RarSuccess) {
    in->f_.closeArchive(in->handle_);
    in->handle_ = nullptr;
    return nullptr;
  }
  // The header splits the size into two 32-bit halves: high 1 and low 5 give 4294967301.
  in->unpackedSize_ = int64_t(header.UnpSize) + (int64_t(header.UnpSizeHigh) << 32);
  pthread_t thread;
  if (in->f_.threads.create(&thread, nullptr, &RarInput::producerMain, in.get()) != 0) {
    in->f_.closeArchive(in->handle_);
    in->handle_ = nullptr;
    return nullptr;
  }
  // Set only once the thread exists; on the earlier failure paths the destructor must not wait for
  // it.
  in->producerRunning_ = true;
  in->f_.threads.detach(thread);
  return in.release();
}

RarInput::~RarInput() {
  if (producerRunning_) {
    ring_.cancel();
    f_.threads.mutexLock(&doneMutex_);
    while (!producerDone_) f_.threads.condWait(&doneCond_, &doneMutex_);
    f_.threads.mutexUnlock(&doneMutex_);
  }
  f_.threads.mutexDestroy(&doneMutex_);
  f_.threads.condDestroy(&doneCond_);
}

void* RarInput::producerMain(void* self) {
  auto* in = static_cast<RarInput*>(self);
  const int r = in->f_.processFile(in->handle_, RarTest, nullptr, nullptr);
  in->f_.closeArchive(in->handle_);
  in->handle_ = nullptr;
  in->ring_.finish(r != RarSuccess);
  // Flag and signal change under the mutex, so the destructor either sees the flag or is already
  // waiting.
  in->f_.threads.mutexLock(&in->doneMutex_);
  in->producerDone_ = true;
  in->f_.threads.condSignal(&in->doneCond_);
  in->f_.threads.mutexUnlock(&in->doneMutex_);
  // From here on the closer may free everything: touch nothing of in.
  return nullptr;
}

int RarInput::dataCallback(unsigned message, intptr_t userData, intptr_t p1, intptr_t p2) {
  if (message != RarProcessData) return 1;
  auto* in = reinterpret_cast<RarInput*>(userData);
  // After a cancel produce returns -1, which makes processFile stop early.
  return in->ring_.produce(reinterpret_cast<const char*>(p1), int64_t(p2));
}
