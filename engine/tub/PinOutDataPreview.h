#pragma once
// The live description of a pin's Tub file while it is written: its metadata, whether it is
// complete and where each block lies, for a viewer on another thread. The writer updates it
// under its mutex; the action that owns the pin owns the preview.

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <cstdint>

#include "engine/model/PinOutMetaData.h"

class ActionItem;

struct PreviewBlock {
  uint32_t length = 0;  // stored length of the block data; 0 for the end entry
  uint64_t firstRow = 0;
  uint64_t offset = 0;  // file offset of the block header
};

class PinOutDataPreview {
 public:
  // Empty metadata and lists, complete, no viewer.
  PinOutDataPreview(ActionItem* owner, int pin);
  // Asks the viewer, when there is one, to delete itself later.
  ~PinOutDataPreview();
  PinOutDataPreview(const PinOutDataPreview&) = delete;
  PinOutDataPreview& operator=(const PinOutDataPreview&) = delete;

  PinOutMetaData meta;
  QMutex mutex;  // guards every field below
  char complete = 1;
  char completeAtClose = 0;
  uint32_t magic = 0;
  char uncompressed = 0;
  QVector<QString> displayNames;
  QVector<PreviewBlock> blocks;
  QPointer<QObject> viewer;
  ActionItem* owner;
  int pin;
};
