#pragma once
// One row of a pin: an array of pointers to encoded column values (ValueEncoding.h) and the
// metadata those values follow.
//
// Ownership. A row owns only its own pointer array. It never owns the values (they belong
// to an arena, a packed-row buffer, a file block or the constant cells), nor its metadata,
// nor an array it borrowed. copyFrom borrows another row's array and current metadata: the
// lender keeps both unchanged until the consumer pulls its next row from the same input.
// The first column setter copies the borrowed pointers into the own array (only pointers,
// never values) and the first metadata setter copies the borrowed metadata into the own
// metadata, so changing a row never changes the row it borrowed from. Values reached
// through a row are read-only.
//
// Types. A row is typed when its current metadata holds at least one MetaInfo: then F
// columns hold floats, K columns keys and every other letter texts. In an untyped row (or
// one without current metadata) every column is a text. Readers do not check the column
// index against sz(); callers pass valid indexes.
//
// A row is used by one thread at a time.

#include <QString>
#include <QVector>

#include <cstdint>

#include "engine/model/MetaInfo.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/SortInfos.h"

class RowBuffer;

class OneRow {
 public:
  // Both the current and the own metadata are meta (which may be null for rows that only
  // carry bytes); meta must outlive the row. No columns yet.
  explicit OneRow(PinOutMetaData* meta);
  ~OneRow();

  // Forbidden: a copy would free the same own array twice. Use copyFrom to borrow.
  OneRow(const OneRow&) = delete;
  OneRow& operator=(const OneRow&) = delete;

  // ---- Structure and borrowing ----

  // Borrows other's value pointers, column count and current metadata. The own array, the
  // capacity and the own metadata stay. other must stay unchanged while this row uses them.
  void copyFrom(const OneRow* other);
  int sz() const { return nCol_; }
  const unsigned char* const* getAllColForRead() const { return cols_; }
  // The own array, after copying any borrowed pointers into it; the caller may set entries.
  unsigned char** getAllColForWrite();
  // nCol = n. Growing past the capacity makes a larger own array (keeping the own pointers),
  // takes over the current metadata into the own one and sizes its vectors to n. The row
  // then uses its own array; entries it borrowed are not copied and stay unset.
  void setNumberOfColumns(int n);
  // Makes the current metadata the own one, copying the borrowed vectors (still shared).
  void copyMeta();

  PinOutMetaData* currentMetaData() const { return currentMeta_; }
  // Reads the row through meta from now on, without copying anything (meta must outlive that
  // use); the own metadata stays. A pin hands its consumers one metadata pointer for all its
  // rows this way.
  void setCurrentMetaData(PinOutMetaData* meta) { currentMeta_ = meta; }
  PinOutMetaData* ownMetaData() const { return ownMeta_; }
  int capacity() const { return capacity_; }
  bool usesOwnArray() const { return cols_ == ownCols_; }

  // ---- Column setters: each first copies borrowed pointers; none checks the type ----

  // v must stay alive and unchanged while the row points at it.
  void setCol(int i, unsigned char* v);
  void setColAsDouble(int i, RowBuffer* rb, double d);
  void setColAsKey(int i, RowBuffer* rb, unsigned int k);
  void setColAsString(int i, RowBuffer* rb, const QString& s);
  // The decimal text of v.
  void setColAsString(int i, RowBuffer* rb, long long v);
  // The missing value of the column's type, a shared constant cell (nothing allocated).
  void setNull(int i);
  // Points columns first .. last - 1 (last < 0: sz()) at consecutive values of buf, each
  // value's size taken from its column type. buf must hold those values and outlive their
  // use. Returns the address after the last value.
  unsigned char* initFromBuffer(unsigned char* buf, int first, int last);
  // The same for bytes that come from a file: every value must lie wholly before end.
  // Returns null when a value (or the column range) runs past the bytes given; the row must
  // then not be used until it is filled again.
  unsigned char* initFromBufferChecked(unsigned char* buf, const unsigned char* end, int first,
                                       int last);

  // ---- Readers (the first five also work without current metadata) ----

  // Encoded size of value i: typed F 8, typed K 4, otherwise its text size.
  int totalLengthField(int i) const;
  int totalLengthRow() const;
  // Writes the row image (every value's bytes in column order) at out; returns the end.
  unsigned char* storeInBuffer(unsigned char* out) const;
  // The row image allocated in rb; returns its start.
  unsigned char* storeInBuffer(RowBuffer* rb) const;
  // The first MetaInfo of the current metadata; null without metadata or MetaInfo.
  const MetaInfo* vMetaData() const;

  // The value as text. The result does not own its characters: it views the value's bytes
  // or buffer (at least 24 units), so both must outlive it (or use detach). Floats print as
  // "%.16g" (0 as "0", "nan", "inf", "-inf"); keys as unsigned decimals; missing floats,
  // keys 0xFFFFFFFE and above and the null text give a null QString.
  QString col(int i, unsigned short* buffer) const;
  // Raw access to a text value: its number of units, *chars at its first unit (not aligned).
  // Null text: 0 and null; empty text: 0 and emptyText16; a float or key column: 0 and null.
  int col(int i, const unsigned short** chars) const;
  // A view of the value's bytes for hashing: a float as 4 units, a key as 2, a text as its
  // characters (null text: null QString).
  QString colForHash(int i) const;
  // ok is always written. Keys 0xFFFFFFFE and above and the null text give the missing
  // float with ok true; texts are parsed with parseDouble (colAsDoubleStrict: only blanks
  // may follow the number).
  double colAsDouble(int i, bool* ok) const;
  double colAsDoubleStrict(int i, bool* ok) const;
  // colAsDouble in two halves, for readers that convert values apart from the row (on other
  // threads): the type letter value i is read by, then the reading of a value of that letter.
  int32_t readingKind(int i) const { return kindOf(i); }
  static double valueAsDouble(const unsigned char* v, int32_t kind, bool* ok);
  // ok is always written. Floats: missing -> 0xFFFFFFFF ok; 0 <= d < 4294967294 truncated;
  // anything else (NaN included) 0xFFFFFFFF not ok. Keys unchanged. Texts: parseKey in a
  // typed row, QString::toUInt in an untyped one; the null text 0xFFFFFFFF ok.
  unsigned int colAsKey(int i, bool* ok) const;
  // Every value as an independent text (a null text stays null).
  QVector<QString> getRowDeep() const;

  // "C1", "C2" ... when the pin has no names.
  QString colName(int i) const;
  // ('U', 0) when the pin has no types.
  MetaInfo getMetaType(int i) const;
  // Null when the pin has no date formats.
  QString dateFormat(int i) const;
  // The first column named exactly name, else -1 (also for a pin without names).
  int getIndexOfColumn(const QString& name) const;
  QVector<QString> getColNamesDeep() const;
  QVector<QString> getDateFormatDeep() const;
  QVector<SortInfos> sortInfos() const;
  QVector<SortInfos> getSortInfosDeep() const { return sortInfos(); }
  QVector<MetaInfo> getMetaDataDeep() const;

  // ---- Metadata setters: each first calls copyMeta, then changes the own metadata ----
  // A row without own metadata has nothing of its own to change: these then do nothing,
  // so that a borrowed metadata object is never written.

  // Sizes the MetaInfo vector to sz() when it differs (new entries ('U', 0)), then sets i.
  void setMetaType(int i, MetaInfo m);
  // Sizes the name vector to sz() when it differs (new entries null), then sets i.
  void setColName(int i, const QString& s);
  void setDateFormat(int i, const QString& s);
  void setColName(const QVector<QString>& v);
  void setMetaData(const QVector<MetaInfo>& v);
  void setSortInfos(const QVector<SortInfos>& v);

 private:
  // The type letter that decides how value i is read: F, K, or U for every text.
  int32_t kindOf(int i) const {
    if (currentMeta_ == nullptr) return MetaInfo::Unknown;
    const QVector<MetaInfo>& m = currentMeta_->metaInfos;
    if (i < 0 || i >= m.size()) return MetaInfo::Unknown;
    const int32_t t = m.constData()[i].type;
    return (t == MetaInfo::Float || t == MetaInfo::Key) ? t : MetaInfo::Unknown;
  }
  bool isTyped() const { return currentMeta_ != nullptr && !currentMeta_->metaInfos.isEmpty(); }
  // Copy-on-write of the pointer array.
  void useOwnArray() {
    if (cols_ != ownCols_) takeOwnArray();
  }
  void takeOwnArray();
  // True when the metadata may be changed (after copyMeta).
  bool metaWritable();

  PinOutMetaData* currentMeta_;
  PinOutMetaData* ownMeta_;
  unsigned char** cols_ = nullptr;     // the array in use: own or borrowed
  unsigned char** ownCols_ = nullptr;  // capacity_ entries, malloc'd, never shrinks
  int32_t nCol_ = 0;
  int32_t capacity_ = 0;
};
