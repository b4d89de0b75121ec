#pragma once
// A block of the sort's sorted records for the block pull: row r is unpacked straight from
// the r-th record through the sort's row writer, nothing being copied.
//
// Ownership. The records, their rows and the writer belong to the sort action and stay
// unchanged until its next pull. rowAt only reads them: any number of threads may call it at
// once.

#include "engine/core/RowBlock.h"
#include "engine/model/BufferWriter.h"
#include "sort/SortKeyRecord.h"

class SortedRecordBlock : public RowBlock {
 public:
  SortedRecordBlock() = default;
  // Rows records[0 .. rows - 1], packed by packer (every column of the sort's rows).
  void set(SortKeyRecord* const* records, int rows, const BufferWriter* packer, PinOutMetaData* meta) {
    records_ = records;
    packer_ = packer;
    rows_ = rows;
    columns_ = packer->ncol();
    meta_ = meta;
  }
  void rowAt(int r, const unsigned char** cols) const override {
    (void)packer_->readFromBuffer(const_cast<unsigned char**>(cols),
                                  static_cast<unsigned char*>(const_cast<void*>(records_[r]->row)));
  }

 private:
  SortKeyRecord* const* records_ = nullptr;
  const BufferWriter* packer_ = nullptr;
};
