#pragma once
// One arrow of a graph: from an output pin of one action to an input pin of another. A plain
// value; the actions are not owned.

class ActionItem;

struct GraphConnector {
  GraphConnector() = default;
  GraphConnector(int outPin, ActionItem* from, int inPin, ActionItem* to)
      : source(from), destination(to), idxPinOut(outPin), idxPinIn(inPin) {}

  ActionItem* source = nullptr;       // the action the arrow leaves
  ActionItem* destination = nullptr;  // the action the arrow enters
  int idxPinOut = -1;                 // output pin on the source
  int idxPinIn = -1;                  // input pin on the destination
};
