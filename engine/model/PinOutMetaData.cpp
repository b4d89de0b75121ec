/*
 * Clears or assigns the four metadata vectors as one set, so none keeps entries from an earlier
 * state.
 */
#include "engine/model/PinOutMetaData.h"

void PinOutMetaData::clear() {
  sortInfos.clear();
  colNames.clear();
  dateFormats.clear();
  metaInfos.clear();
}

void PinOutMetaData::copyFrom(const PinOutMetaData* other) {
  if (other == this) return;
  sortInfos = other->sortInfos;
  colNames = other->colNames;
  dateFormats = other->dateFormats;
  metaInfos = other->metaInfos;
}
