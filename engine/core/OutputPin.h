#pragma once
// One output pin of an action: its metadata, the row the action fills for it, its cache
// file writer and one reader (a cursor) per consumer.
//
// Owned by the action's private part. The pin owns its output row, its readers and its
// writer; consumers and the owner are not owned. The output row is built on the pin's own
// metadata, so the pin must not be moved.

#include <QVector>

#include <vector>

#include <cstdint>

#include "engine/model/PinOutMetaData.h"
#include "engine/tub/CItemHDWriter.h"

class ActionItem;
class CItemHDReader;
class OneRow;

class OutputPin {
 public:
  // What the pull protocol keeps per consumer besides its reader.
  struct ReaderState {
    const OneRow* current = nullptr;  // the row last handed to that consumer
    bool reusing = false;             // the reader serves a reused cache file
  };

  // Empty metadata, no reader, a closed writer and a new output row on the metadata.
  OutputPin(ActionItem* owner, int pin);
  // Closes and frees the readers, frees the row; an open writer is closed as incomplete.
  ~OutputPin();
  OutputPin(const OutputPin&) = delete;
  OutputPin& operator=(const OutputPin&) = delete;

  // Registers consumer with a new reader (on its own metadata); returns the reader index.
  int addReader(ActionItem* consumer);

  // The reader of that index, null outside the list.
  CItemHDReader* reader(int index) const {
    return index >= 0 && index < readers.size() ? readers[index] : nullptr;
  }
  // Sets the row last handed to that consumer (no-op outside the list).
  void setCurrent(int index, const OneRow* row) {
    if (index >= 0 && size_t(index) < readerStates.size()) readerStates[size_t(index)].current = row;
  }

  PinOutMetaData metadata;
  bool cacheThisPin = false;
  QVector<CItemHDReader*> readers;    // owned, one per consumer
  QVector<ActionItem*> consumers;     // the consumer of each reader
  std::vector<ReaderState> readerStates;  // one per reader
  int pinIndex;
  OneRow* outputRow;                  // owned
  bool rowReady = false;
  CItemHDWriter writer;
  // Rows produced on the pin: served when streaming, written to the cache file, or read from
  // a reused file; counted also when no file is written.
  uint64_t rowCount = 0;
  PinOutMetaData* metaForConsumers = nullptr;  // from the first served row
  ActionItem* owner;
};
