/*
 * Destroying a preview schedules its viewer for deletion; deleteLater is thread-safe.
 */
#include "engine/tub/PinOutDataPreview.h"

PinOutDataPreview::PinOutDataPreview(ActionItem* owner, int pin) : owner(owner), pin(pin) {}

PinOutDataPreview::~PinOutDataPreview() {
  if (viewer) viewer->deleteLater();
}
