#pragma once
// One connected input pin: where its rows come from. Owned by the consuming action's
// private part; the source action is not owned.

class ActionItem;

struct InputPinLink {
  ActionItem* source = nullptr;
  int outputPin = 0;  // output pin of the source
  int reader = 0;     // the consumer's reader index on that pin
  // How the consumer takes the rows, settled by its first block pull: not yet, blocks, rows.
  enum class Pull : unsigned char { Undecided, Blocks, Rows };
  Pull pull = Pull::Undecided;
};
