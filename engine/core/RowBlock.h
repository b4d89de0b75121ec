#pragma once
// A batch of rows of one output pin, handed to its consumer at once (the block pull) instead
// of row by row, so that the consumer can spread the rows over its own threads.
//
// Ownership. The producer owns the block and every value its rows point at; both stay valid
// and unchanged until the consumer's next pull on the same input. A block holds at least one
// row; every row has columnCount() columns read through metaData() (the pin's metadata for
// its consumers, as the rows of the row pull).
//
// Threads. rowAt only reads the block: several threads may call it at once.

#include "engine/model/PinOutMetaData.h"

class RowBlock {
 public:
  virtual ~RowBlock() = default;

  int rowCount() const { return rows_; }
  int columnCount() const { return columns_; }
  PinOutMetaData* metaData() const { return meta_; }

  // Writes the value pointers of row r (0 <= r < rowCount()), columnCount() of them, at cols.
  virtual void rowAt(int r, const unsigned char** cols) const = 0;

 protected:
  RowBlock() = default;
  RowBlock(const RowBlock&) = delete;
  RowBlock& operator=(const RowBlock&) = delete;

  int rows_ = 0;
  int columns_ = 0;
  PinOutMetaData* meta_ = nullptr;
};

// Rows laid out one after the other as arrays of value pointers: row r's values start at
// cells[r * columns]. The producer fills the arrays (and the values) before handing it out.
class CellRowBlock : public RowBlock {
 public:
  CellRowBlock() = default;
  void set(const unsigned char* const* cells, int rows, int columns, PinOutMetaData* meta) {
    cells_ = cells;
    rows_ = rows;
    columns_ = columns;
    meta_ = meta;
  }
  void rowAt(int r, const unsigned char** cols) const override {
    const unsigned char* const* from = cells_ + size_t(r) * size_t(columns_);
    for (int c = 0; c < columns_; ++c) cols[c] = from[c];
  }

 private:
  const unsigned char* const* cells_ = nullptr;
};
