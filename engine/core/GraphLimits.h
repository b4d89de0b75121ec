#pragma once
// The largest counts and indexes a graph may give its actions. An attribute of an action's
// element is a count or an index that sizes memory or is shifted by one (pins, columns,
// identifiers, threads); past these limits it would abort the process in an
// allocation or overflow an int. The limits are far beyond what any drawn graph uses, so that
// only a damaged or hostile graph meets them. Graph loading checks every action's element
// against them before the action is built.

#include <QString>

#include <cstdint>

#include "engine/tub/CItemHDWriter.h"
#include "foundation/XMLNode.h"

namespace graphlimits {

// Input or output pins of one action, and so the highest pin index + 1.
constexpr int64_t kMaxPins = int64_t(1) << 20;
// Columns an action is told it has.
constexpr int64_t kMaxColumns = int64_t(1) << 20;
// Action identifiers ("idx"): the one after the largest must still be an int.
constexpr int64_t kMaxActionIndex = (int64_t(1) << 31) - 2;
// Threads an action may start for one job.
constexpr int64_t kMaxThreads = kMaxWriterThreads;

// One checked attribute: its name and the range its value must lie in. Values below
// `lowest` are refused too; where any negative value means "none" or "default", lowest is
// the lowest int.
struct AttributeLimit {
  const char16_t* name;
  int64_t lowest;
  int64_t highest;
};

// Every attribute that graph loading checks.
const AttributeLimit* attributeLimits(int* count);

// Child elements whose children are counted: a list of column names.
constexpr int64_t kMaxListedColumns = kMaxColumns;

// True when element (an action of a graph) has a count or index beyond its limit; *reason
// then says which one, for the loader's error line ("its attribute 'nPinIn' (2000000000) is
// outside 0 to 1048576").
bool beyondLimits(const XMLNode& element, QString* reason);

}  // namespace graphlimits
