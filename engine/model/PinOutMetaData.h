#pragma once
// The metadata of an output pin: four implicitly shared vectors. Each per-column vector is
// either empty (the pin has no names, date formats or types) or at least as long as the
// pin's rows. Copies share the vectors until one side changes them, so a copy may be kept
// cheaply or handed to another thread.

#include <QString>
#include <QVector>

#include "engine/model/MetaInfo.h"
#include "engine/model/SortInfos.h"

class PinOutMetaData {
 public:
  PinOutMetaData() = default;
  PinOutMetaData(const PinOutMetaData&) = default;
  PinOutMetaData& operator=(const PinOutMetaData&) = default;
  ~PinOutMetaData() = default;

  // Empties all four vectors.
  void clear();
  // Assigns all four vectors from other (shared until changed).
  void copyFrom(const PinOutMetaData* other);

  QVector<SortInfos> sortInfos;  // most significant first
  QVector<QString> colNames;
  QVector<QString> dateFormats;
  QVector<MetaInfo> metaInfos;
};
