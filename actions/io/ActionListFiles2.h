#pragma once
// ListFiles2: lists a directory (local or "s3:") and emits one row per entry chosen by a
// wildcard filter and by kind, optionally through every sub-directory (breadth first), sorted
// or reduced to the one smallest or largest entry by name, time or size. No input pin, one
// output pin.
//
// Columns: filePath, fileName, fileDir, created, modified, lastAccessed (texts; times are the
// listing's "YYYYMMDD hh:mm:ss"), isDir, isHidden, isWritable (keys 0 or 1), and with getSize
// the float "size".
//
// Ownership. The text cells of the output row live in rowArena and the key and float cells
// are the action's own value fields; both stay valid until the next step, init or close.

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/RowBuffer.h"
#include "fileaccess/YrimFileInfo.h"

// "sort": how the entries of one directory are ordered or reduced; any other number keeps the
// listing order.
enum class ListSort {
  NameUp = 1, TimeUp, SizeUp, NameDown, TimeDown, SizeDown,
  SmallestName, Oldest, Smallest, LargestName, Newest, Largest, Listing
};
// "type": which entries are listed; any other number lists both.
enum class ListKind { Files = 0, Folders = 1, Both };
// "nothing": what a missing or empty directory gives; any other number is silent.
enum class ListNothing { Silent = 0, Warning = 1, Error = 2 };
inline ListSort listSort(int n) { return n >= 1 && n <= 12 ? ListSort(n) : ListSort::Listing; }
inline ListKind listKind(int n) { return n == 0 || n == 1 ? ListKind(n) : ListKind::Both; }
inline ListNothing listNothing(int n) { return n == 1 || n == 2 ? ListNothing(n) : ListNothing::Silent; }

class ActionListFiles2 : public ActionItem {
 public:
  // Reads the attributes of attributeTable().
  ActionListFiles2(XMLNode element, GlobalParameters* gp);
  ~ActionListFiles2() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::ListFiles2); }
  void save(QString& out, const QString& extraAttributes) override;
  // Empties the queue of directories; never an error.
  char init() override;
  // Frees the arena, the queue and the listing; never an error.
  char close() override;
  void resetStepFunction() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // Columns, filter, directory check and first listing, then the first row.
  static bool firstStep(ActionItem* action);
  // One entry per call; true once every directory is done.
  static bool rowStep(ActionItem* action);

  QString filter;
  QString directory;
  int32_t sort = 1;     // a ListSort, kept as read
  int32_t type = 0;     // a ListKind, kept as read
  int32_t nothing = 1;  // a ListNothing, kept as read
  bool getSize = false;
  bool recurse = false;
  YrimFileInfo lister;
  ArrayFileInfo listing;
  QVector<YrimFSOneFileInfo*> entries;  // into listing, in emission order
  QRegularExpression matcher;
  QString currentDir;
  QStringList pendingDirs;  // first in, first out
  RowBuffer rowArena;
  int32_t nextEntry = 0;
  uint32_t isDirValue = 0;
  uint32_t isHiddenValue = 0;
  uint32_t isWritableValue = 0;
  double sizeValue = 0;
  int64_t rowsEmitted = 0;

 private:
  // Lists currentDir into listing and entries (queueing its folders with recurse).
  void listCurrentDir();
  // Orders or reduces entries by sort.
  void applySort();
  // Clears the listing and the selection.
  void dropListing();
  // The reaction of "nothing" to message (logged as it stands, or after "Error: ").
  void reactToNothing(const QString& message);
  bool emitNext();
};
