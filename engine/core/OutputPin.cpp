#include "engine/core/OutputPin.h"

#include "engine/model/OneRow.h"
#include "engine/tub/CItemHDReader.h"

OutputPin::OutputPin(ActionItem* ownerAction, int pin)
    : pinIndex(pin), outputRow(nullptr), owner(ownerAction) {
  outputRow = new OneRow(&metadata);
}

OutputPin::~OutputPin() {
  for (CItemHDReader* r : readers) {
    r->closeHD();
    delete r;
  }
  readers.clear();
  delete outputRow;
  outputRow = nullptr;
  // The writer's destructor finishes a file still open as incomplete.
}

int OutputPin::addReader(ActionItem* consumer) {
  // Each reader keeps the metadata it reads from the file to itself: consumers of a shared
  // cache open their readers on their own threads.
  readers.append(new CItemHDReader(static_cast<PinOutMetaData*>(nullptr), false));
  consumers.append(consumer);
  readerStates.push_back(ReaderState());
  return readers.size() - 1;
}
