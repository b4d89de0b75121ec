// The aggregate action's work on one group: adding a row to an accumulator, writing the
// group's output values, and the group store's callbacks.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "actions/transform/ActionAggregate.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/NumberRules.h"

namespace {

uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Compared as bits, because == is false for a NaN even against itself and so could not recognise a
// NaN pattern.
bool isMarker(double d) {
  const uint64_t b = bitsOf(d);
  return b == GroupAccumulator::kUnsetBits || b == GroupAccumulator::kNanSeenBits;
}

double fromBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// A min or max slot after seeing x, for a slot that holds a marker.
double firstExtreme(double x) {
  // A NaN is kept as a marker, so the next number replaces it: NaN, 5, 3 gives a minimum of 3.
  // Stored as itself it would stay, since every ordered comparison with NaN is false.
  return bitsOf(x) == kNanFloatBits ? fromBits(GroupAccumulator::kNanSeenBits) : x;
}

unsigned char* doubleCell(RowBuffer* arena, double d) {
  unsigned char* p = arena->alloc(8);
  writeDouble(p, d);
  return p;
}

unsigned char* keyCell(RowBuffer* arena, uint32_t k) {
  unsigned char* p = arena->alloc(4);
  writeKey(p, k);
  return p;
}

unsigned char* textCell(RowBuffer* arena, const QString& s) { return bytesFromQString(arena, s); }

}  // namespace

namespace {

// The numbers of the row added, read from the row itself.
struct ReadFromRow {
  // Offers the same variable and weight calls as the readings made ahead, so accumulate takes
  // either. The index i counts the definition's variables, not the row's columns.
  const OneRow* row;
  const OneAggregate* def;
  double variable(int i, bool* ok) const { return row->colAsDouble(def->variables[i].column, ok); }
  double weight(bool* ok) const { return row->colAsDouble(def->weightColumn, ok); }
};

// Adds one input row to acc, its numbers from in (the row's texts from row): one body for the
// row road and the block road, whose numbers were read ahead.
template <class Numbers>
void accumulate(GroupAccumulator* acc, const OneRow* row, const OneAggregate* def, const Numbers& in) {
  double w = 1;
  if (def->weightColumn >= 0) {
    bool ok = false;
    w = in.weight(&ok);
    // A row of negative weight adds 0 to the weighted sums and counts, yet still takes part in the
    // extremes, first and last.
    if (w < 0) w = 0;
    // A blank or non-numeric weight counts 1; a missing one stays the missing value, so that
    // every weighted sum it enters becomes missing.
    if (!ok) w = 1;
  }
  const int nv = def->variables.size();
  if (nv == 0) {
    acc->count += w;
    return;
  }
  unsigned short buf[32];
  for (int i = 0; i < nv; ++i) {
    const OutputVar& v = def->variables[i];
    if (v.numeric) {
      bool ok = false;
      const double x = in.variable(i, &ok);
      if (isMissingFloat(x)) {
        // Nothing numeric for a missing value.
      } else if (ok) {
        if (v.op[OpImin]) {
          if (isMarker(acc->min()[i]))
            acc->min()[i] = firstExtreme(x);
          else if (acc->min()[i] > x)
            acc->min()[i] = x;
        }
        if (v.op[OpImax]) {
          if (isMarker(acc->max()[i]))
            acc->max()[i] = firstExtreme(x);
          else if (x > acc->max()[i])
            acc->max()[i] = x;
        }
        if (v.op[OpStdDev]) {
          acc->nonEmpty()[i] += w;
          // A first value of weight 0 would divide 0 by 0 and leave the mean NaN for good.
          if (acc->nonEmpty()[i] != 0) {
            // Updates the mean and the squared deviations in one pass: d uses the old mean and m2
            // the new one, so the order matters. Values 2 and 4 of weight 1 give mean 2 and m2 0,
            // then d = 2, mean 3 and m2 = (4 - 3) * 2 = 2.
            const double d = (x - acc->mean()[i]) * w;
            acc->mean()[i] += d / acc->nonEmpty()[i];
            acc->m2()[i] += (x - acc->mean()[i]) * d;
          }
          if (v.needsSum) acc->sum()[i] += x * w;
        } else if (v.needsSum) {
          // The branches exclude each other so that nonEmpty grows once per number even when
          // stdDev, mean and countNonEmpty are all chosen; they share it.
          acc->sum()[i] += x * w;
          acc->nonEmpty()[i] += w;
        } else if (v.op[OpCountNonEmpty]) {
          acc->nonEmpty()[i] += w;
        }
      } else if (v.op[OpCountNonEmpty] && x != TextNumbers::blankDouble) {
        acc->nonEmpty()[i] += w;
      }
    }
    if (v.textual) {
      const QString s = row->col(v.column, buf);
      // Leaves only this variable: the row still enters count below. A null text is skipped, an
      // empty one is not.
      if (s.isNull()) continue;
      if (v.op[OpCountNonNull]) acc->nonNull()[i] += w;
      // Texts compare by character code, so "10" comes before "9". A null slot means nothing was
      // seen yet, and what is kept is detached from buf, which the next variable reuses.
      if (v.op[OpSmin] && (acc->smin()[i].isNull() || s < acc->smin()[i])) acc->smin()[i] = detach(s);
      if (v.op[OpSmax] && (acc->smax()[i].isNull() || acc->smax()[i] < s)) acc->smax()[i] = detach(s);
      if (v.op[OpFirst] && acc->first()[i].isNull()) acc->first()[i] = detach(s);
      if (v.op[OpLast]) acc->last()[i] = detach(s);
      if (v.needsModalities) acc->modalities()[i].add(s, w);
    }
  }
  acc->count += w;
}

}  // namespace

void ActionAggregate::accumulateRow(GroupAccumulator* acc, const OneRow* row, const OneAggregate* def) {
  accumulate(acc, row, def, ReadFromRow{row, def});
}

void ActionAggregate::accumulateAhead(GroupAccumulator* acc, const OneRow* row, const OneAggregate* def,
                                      const AggregateBlockNumbers::RowReadings& numbers) {
  accumulate(acc, row, def, numbers);
}

void ActionAggregate::accumulateCurrent(GroupAccumulator* acc, const OneAggregate* def) {
  // The store's callbacks get only the definition, so the row comes through its owner: currentRow
  // and aheadReadings_ must be set for the row before it is inserted.
  const ActionAggregate* self = def->owner;
  if (self->aheadReadings_ != nullptr)
    accumulateAhead(acc, self->currentRow, def, *self->aheadReadings_);
  else
    accumulateRow(acc, self->currentRow, def);
}

// Long because every output operation of a group has its own cell, and they share the count.
bool ActionAggregate::writeGroupRow(GroupAccumulator* acc, bool counts, unsigned char** out, OneAggregate* def,
                                    RowBuffer* arena) {
  ActionAggregate* self = def->owner;
  const bool weighted = def->weightColumn >= 0;
  bool failed = false;
  // Forms one count cell in the type computeOutputMeta declared. It cannot leave the outer
  // function itself, so on a count too large for a key it sets failed, which is tested after the
  // cell is stored.
  auto countCell = [&](double c) -> unsigned char* {
    if (weighted) return doubleCell(arena, c);
    if (self->keyCount) {
      if (c >= TextNumbers::keyLimit) {
        failed = true;
        return missingKeyCell;
      }
      // Through a 64-bit integer, so that the -1 of an empty map becomes 0xFFFFFFFF.
      return keyCell(arena, static_cast<uint32_t>(static_cast<int64_t>(c)));
    }
    return bytesFromInt64(arena, static_cast<long long>(c));
  };

  int p = 0;
  if (counts) {
    out[p++] = countCell(acc->count);
    if (failed) goto fail;
  }
  for (int i = 0; i < def->variables.size(); ++i) {
    const OutputVar& v = def->variables[i];
    for (int k = 0; k < kAggregateOpCount; ++k) {
      if (!v.op[k]) continue;
      unsigned char* cell = nullptr;
      switch (k) {
        case OpCountNonNull:
          cell = countCell(acc->nonNull()[i]);
          break;
        case OpCountNonEmpty:
          cell = countCell(acc->nonEmpty()[i]);
          break;
        case OpImin:
        case OpImax: {
          // A slot that saw no number gives a missing cell, and one that saw only NaN gives NaN; a
          // key column gives the missing key for both.
          const double m = k == OpImin ? acc->min()[i] : acc->max()[i];
          const uint64_t b = bitsOf(m);
          if (v.notKey) {
            cell = b == GroupAccumulator::kUnsetBits    ? missingFloatCell
                   : b == GroupAccumulator::kNanSeenBits ? nanFloatCell
                                                         : doubleCell(arena, m);
          } else {
            cell = isMarker(m) ? missingKeyCell : keyCell(arena, static_cast<uint32_t>(static_cast<int64_t>(m)));
          }
          break;
        }
        case OpSmin:
          cell = textCell(arena, acc->smin()[i]);
          break;
        case OpSmax:
          cell = textCell(arena, acc->smax()[i]);
          break;
        case OpFirst:
          cell = textCell(arena, acc->first()[i]);
          break;
        case OpLast:
          cell = textCell(arena, acc->last()[i]);
          break;
        case OpSum:
          cell = doubleCell(arena, acc->sum()[i]);
          break;
        case OpMean:
          cell = acc->nonEmpty()[i] == 0 ? missingFloatCell : doubleCell(arena, acc->sum()[i] / acc->nonEmpty()[i]);
          break;
        case OpStdDev:
          // The sample form divides by the total weight less 1, so a total of 1 or less gives a
          // missing value. With m2 = 2 and a weight of 2 the result is sqrt(2 / 1), about 1.414.
          cell = acc->nonEmpty()[i] > 1 ? doubleCell(arena, std::sqrt(acc->m2()[i] / (acc->nonEmpty()[i] - 1)))
                                      : missingFloatCell;
          break;
        case OpCountDistinct:
          // Counts distinct texts whatever their weight, and ignores keyCount, as the three equal
          // letters in kAggregateOps declare.
          cell = bytesFromInt64(arena, acc->modalities()[i].size());
          break;
        case OpMostCommonModality:
        case OpCountMostCommonModality: {
          const ModalityCounts& m = acc->modalities()[i];
          // Starts below 0 so that a text of total weight 0 can still win. The strict comparison
          // keeps the first of equals: counts 3, 5, 5 choose index 1. An empty map leaves -1,
          // giving a null text or a count of -1.
          double best = -1.0;
          int bestAt = -1;
          for (int j = 0; j < m.size(); ++j)
            if (m.counts[j] > best) {
              best = m.counts[j];
              bestAt = j;
            }
          if (k == OpMostCommonModality)
            cell = bestAt < 0 ? nullTextCell : textCell(arena, m.texts[bestAt]);
          else
            cell = countCell(best);
          break;
        }
        default:
          break;
      }
      out[p++] = cell;
      if (failed) goto fail;
    }
  }
  return false;

fail:
  return self->fail(
      QStringLiteral("ERROR: The count is larger than 4294967294: it can be stored inside a 'Key' type column."));
}

void ActionAggregate::createAccumulator(const unsigned char* const*, unsigned char* valueSlot, void* context) {
  OneAggregate* def = static_cast<OneAggregate*>(context);
  // The store put the address of the group's side block in the slot.
  void* place;
  std::memcpy(&place, valueSlot, sizeof place);
  // Built at the address already in the slot, so the slot needs no change to serve as the
  // accumulator pointer the other two callbacks read. The group's first row is added here as well.
  GroupAccumulator* acc = GroupAccumulator::buildIn(place, def->variables.size(), def->combined);
  accumulateCurrent(acc, def);
}

void ActionAggregate::updateAccumulator(const unsigned char* const*, unsigned char* valueSlot, void* context) {
  OneAggregate* def = static_cast<OneAggregate*>(context);
  GroupAccumulator* acc;
  std::memcpy(&acc, valueSlot, sizeof acc);
  accumulateCurrent(acc, def);
}

void ActionAggregate::deleteAccumulator(unsigned char* valueSlot, void*, const unsigned char*) {
  GroupAccumulator* acc;
  std::memcpy(&acc, valueSlot, sizeof acc);
  // The texts and modality maps inside own memory beyond the block, so the destructor must run
  // even though the block is not freed here.
  acc->~GroupAccumulator();
}
