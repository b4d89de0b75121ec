#pragma once
// Packs chosen columns of a row into one contiguous run of bytes, the packed row, and
// points a row's column pointers back into such a run without copying.
//
// Packed row: every key value (4 bytes), then every float value (8 bytes), then every text
// value (its whole encoding), byte copies of the encoded values with nothing between them
// and no alignment. The key and float part has the fixed size (nKey + 2 * nFloat) * 4.
// Within each group the values follow the selection order: ascending column index for the
// plain init, list order for the list variants. Which group a column joins is decided by
// its type in the row given to init (F floats, K keys, anything else texts).
//
// Packing, reading and sizing only read the writer, so a set-up writer may be shared by
// threads as long as none of them sets it up again.
// Copies (construction and assignment) are deep: each writer owns its own index arrays.

#include <QStringList>
#include <QVector>

#include <cstdint>

class OneRow;

class BufferWriter {
 public:
  BufferWriter() = default;
  ~BufferWriter() { close(); }
  BufferWriter(const BufferWriter& other) { copyFrom(&other); }
  BufferWriter& operator=(const BufferWriter& other) {
    copyFrom(&other);
    return *this;
  }

  // Every column of row, ascending; reading sets each column's own pointer.
  void init(const OneRow* row);
  // The listed columns in list order; reading sets each column's own pointer.
  // 0 on success; 1 (logged) when a listed index is not a column of row.
  char init(const OneRow* row, const QVector<int>& cols);
  // The listed columns in list order; reading sets pointer p for the p-th listed column.
  // 0 on success; 1 (logged) when a listed index is not a column of row.
  char initForAggr(const OneRow* row, const QVector<int>& cols);
  // Every column except skip, ascending; reading sets pointer r for the r-th packed column.
  // map (when given) receives the packed columns' indices.
  void init(const OneRow* row, int skip, QVector<int>* map);
  // The columns named (first column of each name), in list order; reading sets pointer p for
  // the p-th name. map (when given) receives their indices. 0 on success; 1 when a name is
  // not found (logged "cannot find column '<name>'"); the writer must then not be used.
  char init(const OneRow* row, const QStringList& names, QVector<int>* map);

  // Packs the selected values of the row whose value pointers are cols at out, which must
  // hold memRowSize(cols) bytes. Returns the end.
  unsigned char* writeInBuffer(const unsigned char* const* cols, unsigned char* out) const;
  unsigned char* writeInBufferDefault(const unsigned char* const* cols, unsigned char* out) const {
    return writeInBuffer(cols, out);
  }
  // The same into [out, end): null when the packed row does not fit, the bytes before end
  // then being scratch. One pass instead of memRowSize followed by writeInBuffer.
  unsigned char* writeInBufferBounded(const unsigned char* const* cols, unsigned char* out,
                                      const unsigned char* end) const;
  // The same; dst[c] becomes the address of the packed copy of column c.
  unsigned char* writeInBuffer(const unsigned char* const* cols, unsigned char** dst,
                               unsigned char* out) const;
  // The same; dest[p] becomes the address of the packed value of slot position p.
  unsigned char* writeInBufferForTimeTravel(const unsigned char* const* cols,
                                            unsigned char** dest, unsigned char* out) const;

  // Points cols[read index] of every slot at its value inside the packed row at in; nothing
  // is copied. Returns the end of that packed row. The bytes are trusted: rows from a file
  // go through readFromBufferChecked.
  unsigned char* readFromBuffer(unsigned char** cols, unsigned char* in) const;
  // The same for bytes from a file: null when the packed row would run past end (a damaged
  // text prefix or a short buffer); cols must then not be used.
  unsigned char* readFromBufferChecked(unsigned char** cols, unsigned char* in,
                                       const unsigned char* end) const;
  // The end of the packed row at in.
  unsigned char* skipBuffer(unsigned char* in) const;
  // The same for bytes from a file: null when the packed row would run past end.
  unsigned char* skipBufferChecked(unsigned char* in, const unsigned char* end) const;
  // Bytes the row would take packed.
  int memRowSize(const unsigned char* const* cols) const;

  int ncol() const { return nKey_ + nFloat_ + nText_; }
  int nKey() const { return nKey_; }
  int nFloat() const { return nFloat_; }
  int nText() const { return nText_; }
  int fixedSize() const { return fixedSize_; }
  // The slot position whose source column is column (searched from the last down), or -1.
  // Key slots come first, then float slots, then text slots; slot 0 of each group holds
  // the last selected column of that group.
  int indexOf(int column) const;
  // The source column of slot position p.
  int columnOfSlot(int p) const { return write_[p]; }

  // Deep copy of other's layout.
  void copyFrom(const BufferWriter* other);
  // Releases the arrays; the writer then packs nothing.
  void close();

 private:
  // Sets up from a selection: columns in selection order and the read index of each (null:
  // the column itself). Returns false (after logging) when a column is not one of row's.
  bool setUp(const OneRow* row, const int* columns, int count, const int* readIndex);
  // The packing loop of every writeInBuffer variant (defined in the .cpp, its only user).
  template <bool Bounded, class Placed>
  unsigned char* pack(const unsigned char* const* cols, unsigned char* out, const unsigned char* end,
                      Placed placed) const;
  // The reading loop of readFromBuffer and readFromBufferChecked.
  template <bool Checked>
  unsigned char* unpack(unsigned char** cols, unsigned char* in, const unsigned char* end) const;

  int32_t nKey_ = 0;
  int32_t nFloat_ = 0;
  int32_t nText_ = 0;
  int32_t* write_ = nullptr;  // keys, floats, texts: the source column of each slot
  int32_t* read_ = nullptr;   // the same array, or the read indices right after it
  int32_t fixedSize_ = 0;
};
