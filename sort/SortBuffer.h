#pragma once
// The memory buffer of the sort action: it packs the input rows with their key records and,
// each time it fills up, sorts them and writes them as the next tape.
//
// Layout: key records and their packed rows grow upwards from the start, each record on an
// 8-byte boundary (the padding after a row counts when a row is tested for room); the record
// pointers grow downwards from the end (the first row's is the last 8 bytes). The radix
// workspace lives in the gap between them.
//
// It runs on the pulling thread of its action and reads the action's settings and tape state.

#include <cstdint>
#include <memory>
#include <vector>

class ActionSort;
class OneRow;
class RowBlock;
class WorkerTeam;
struct SortKeyRecord;

class SortBuffer {
 public:
  explicit SortBuffer(ActionSort& sort) : sort(sort) {}
  ~SortBuffer();
  SortBuffer(const SortBuffer&) = delete;
  SortBuffer& operator=(const SortBuffer&) = delete;

  // Allocates bytes (none when not positive); false when there is no buffer afterwards.
  bool allocate(int64_t bytes);
  // Frees the buffer; may run any number of times.
  void release();

  // Packs in and every further row of input pin 0 (only in unless the action must compute
  // them all), spilling each full buffer as a tape; workspacePerRow is the radix workspace
  // of a row (0: quicksort). True on failure (logged).
  bool fill(const OneRow* in, int64_t workspacePerRow);
  // The same for rows that come as blocks: block is the first one and first a view of its
  // row 0. The rows of a block are sized, packed and their keys extracted on up to threads
  // threads; where each row lies, where the buffer spills and which row fails are those of
  // fill, so the tapes, the sorted order and the messages are too.
  bool fillFromBlocks(const OneRow* first, const RowBlock* block, int64_t workspacePerRow, int threads);
  // The pointers of the rows packed since the last spill, in reverse input order.
  SortKeyRecord** records() const { return lowest; }
  int64_t recordCount() const;
  // The 16-byte aligned start of the gap above the records.
  unsigned char* workspace() const;

  // Sorts, verifies or deduplicates pointers[0 .. count - 1] and writes the rows as the next
  // tape; true on failure (logged).
  bool writeTape(SortKeyRecord** pointers, int64_t count, unsigned char* workspace, bool useRadix);

  unsigned char* base = nullptr;
  int64_t size = 0;

 private:
  ActionSort& sort;
  unsigned char* recordsEnd = nullptr;
  SortKeyRecord** lowest = nullptr;
  int32_t bufferLargestRow = 0;  // the largest packed row since the last spill

  // Makes room for a row of rowBytes that does not fit: refuses a row no empty buffer holds,
  // checks the tape limit and writes the count rows packed so far as the next tape, leaving the
  // buffer empty. True on failure (logged).
  bool spillBefore(int64_t rowBytes, int64_t recordBytes, int64_t workspacePerRow, int64_t count);
  // The bytes left for the next packed row after its record and what the buffer keeps free.
  int64_t roomForRow(int64_t recordBytes, int64_t workspacePerRow) const;
  // Packs rows [from, to) of block at their places and extracts their keys: the index of the
  // first row whose key cannot be extracted, or to.
  int packPlaced(WorkerTeam& team, const RowBlock* block, int from, int to);
  std::vector<int32_t> blockSizes_;               // the packed size of each row of the block
  std::vector<SortKeyRecord*> blockPlaces_;       // where each row's record goes
  std::vector<const unsigned char*> threadCols_;  // a column array per thread
  std::vector<std::unique_ptr<OneRow>> keyViews_;  // a key view per thread (fill's keyRow)
  std::vector<unsigned char**> viewCols_;          // each view's own column array
};
