#pragma once
// The decoded bytes of the first file of a rar archive. A producer thread decodes the file
// through the rar layer into a RarRing while the owner reads from it; closing (destroying)
// stops the producer and waits until it has let go of everything it uses.

#include <QByteArray>

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "fileaccess/RarRing.h"
#include "fileaccess/UnrarLoader.h"

class RarInput {
 public:
  // Loads the rar components, opens the archive at path (8-bit form), reads its first header
  // and starts the producer. Null when any step fails; only the loading logs.
  static RarInput* open(const QByteArray& path);
  // Cancels the producer and waits for it to end.
  ~RarInput();
  RarInput(const RarInput&) = delete;
  RarInput& operator=(const RarInput&) = delete;

  // As RarRing::read.
  int read(char* buffer, int n) { return ring_.read(buffer, n); }
  // The first file's unpacked size from its header.
  int64_t unpackedSize() const { return unpackedSize_; }

 private:
  explicit RarInput(const UnrarFunctions& f);
  static void* producerMain(void* self);
  static int dataCallback(unsigned message, intptr_t userData, intptr_t p1, intptr_t p2);

  const UnrarFunctions& f_;
  RarRing ring_;
  UnrarHandle handle_ = nullptr;  // owned by the producer once it runs
  int64_t unpackedSize_ = -1;
  bool producerRunning_ = false;
  bool producerDone_ = false;
  pthread_mutex_t doneMutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t doneCond_ = PTHREAD_COND_INITIALIZER;
};
