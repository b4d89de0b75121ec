#pragma once
// One connected input pin: where its rows come from. Owned by the consuming action's
// private part; the source action is not owned.

class ActionItem;

struct InputPinLink {
  ActionItem* source = nullptr;
  int outputPin = 0;  // output pin of the source
  int reader = 0;     // the consumer's reader index on that pin
};
