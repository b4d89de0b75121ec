/*
 * Lists a directory, and with recurse its sub-directories, as one row per entry. firstStep
 * describes the columns, compiles the filter and checks the directory, then points stepFunction at
 * rowStep, which emits the entries and fetches the next pending directory when they run out.
 * listCurrentDir fills entries with pointers into listing, so the two are always dropped together.
 * Directory paths are kept with a trailing "/", which lets names be appended directly.
 */
#include "actions/io/ActionListFiles2.h"

#include <algorithm>
#include <cstring>

#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// The order has to match kNames in firstStep. The flags follow the texts because the column types
// are chosen by comparing with IsDir, and Size is last because it is the one column that can be
// absent.
enum Column { FilePath, FileName, FileDir, Created, Modified, LastAccessed, IsDir, IsHidden, IsWritable, Size };

// The result refers to the characters of the listing without copying them, so it must not outlive
// the listing it came from. A length of 0 gives a null QString.
QString viewOf(const YrimFSText& t) {
  return t.length > 0 ? QString::fromRawData(reinterpret_cast<const QChar*>(t.data), t.length) : QString();
}

// The text of a listing field as an encoded cell; a missing time gives the empty text.
unsigned char* textCell(RowBuffer* arena, const QString& s) {
  return bytesFromQString(arena, s.isNull() ? QStringLiteral("") : s);
}

// Code-unit order of two listing texts (the time texts all have one length).
int compareTexts(const YrimFSText& a, const YrimFSText& b) {
  // When the common part is equal the shorter text comes first: "ab" against "abc" gives -1. An
  // empty text therefore precedes all others, and an entry without a modification time counts as
  // the oldest.
  const int n = std::min(a.length, b.length);
  for (int i = 0; i < n; ++i)
    if (a.data[i] != b.data[i]) return a.data[i] < b.data[i] ? -1 : 1;
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

// Used for the full sorts by name. Names that differ in case alone compare equal and keep their
// listing order.
int compareNamesFolded(const YrimFSOneFileInfo* a, const YrimFSOneFileInfo* b) {
  return QString::compare(viewOf(a->name), viewOf(b->name), Qt::CaseInsensitive);
}

}  // namespace

const AttributeTable& ActionListFiles2::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  static const AttributeTable table = {
      R::text("filter", QStringLiteral("*"))
          .field<&ActionListFiles2::filter>()
          .means("wildcard pattern of the names listed (* and ?, without regard to case)"),
      R::text("directory", QStringLiteral(":/"))
          .field<&ActionListFiles2::directory>()
          .means("the directory listed, local or s3:; may be a \">\" expression; \":/\" is the graph's folder"),
      R::enumeration("sort", 1, Read::WholeInt,
                     {{ListSort::NameUp, "by name, ascending, without regard to case"},
                      {ListSort::TimeUp, "by modification time, ascending"},
                      {ListSort::SizeUp, "by size, ascending"},
                      {ListSort::NameDown, "by name, descending, without regard to case"},
                      {ListSort::TimeDown, "by modification time, descending"},
                      {ListSort::SizeDown, "by size, descending"},
                      {ListSort::SmallestName, "only the entry of the smallest name"},
                      {ListSort::Oldest, "only the oldest entry"},
                      {ListSort::Smallest, "only the smallest entry"},
                      {ListSort::LargestName, "only the entry of the largest name"},
                      {ListSort::Newest, "only the newest entry"},
                      {ListSort::Largest, "only the largest entry"}})
          .field<&ActionListFiles2::sort>()
          .means("the order of the entries of one directory (not with recurse); other values: listing order"),
      R::enumeration("type", 0, Read::WholeInt, {{ListKind::Files, "files"}, {ListKind::Folders, "folders"}})
          .field<&ActionListFiles2::type>()
          .means("which entries are listed; other values: both"),
      R::enumeration("nothing", 1, Read::WholeInt,
                     {{ListNothing::Silent, "nothing is said"},
                      {ListNothing::Warning, "a warning"},
                      {ListNothing::Error, "an error"}})
          .field<&ActionListFiles2::nothing>()
          .means("what a missing or empty directory gives; other values are silent"),
      R::flag("getSize", false, Read::WholeInt)
          .field<&ActionListFiles2::getSize>()
          .means("a column \"size\" holds each entry's size in bytes"),
      R::flag("recurse", false, Read::WholeInt)
          .field<&ActionListFiles2::recurse>()
          .means("every sub-directory is listed too, breadth first, in listing order"),
  };
  return table;
}

// The lister starts with an empty path; firstStep and listCurrentDir give it the directory before
// they query it.
ActionListFiles2::ActionListFiles2(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters), lister(globalParameters, QString()) {
  readAttributes(attributeTable());
  nPinIn = 0;
  shape = 3;
}

ActionListFiles2::~ActionListFiles2() { listing.clear(); }

void ActionListFiles2::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 3.49);
  saveAttributes(out, attributeTable());
  out += QStringLiteral("/>\n");
}

// Clears the queue, so directories left from a run that stopped early are not walked in the next
// one.
char ActionListFiles2::init() {
  if (ActionItem::init()) return true;
  pendingDirs.clear();
  return false;
}

// Besides the engine's use, rowStep calls this at the end of the walk, so it has to work with an
// already empty listing.
char ActionListFiles2::close() {
  ActionItem::close();
  rowArena.deepReset(0);
  pendingDirs.clear();
  dropListing();
  return false;
}

void ActionListFiles2::resetStepFunction() { stepFunction = &ActionListFiles2::firstStep; }

ActionItem* ActionListFiles2::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionListFiles2(elementNode, globalParameters);
}

// entries holds pointers to items of listing, so it is emptied before the items go away, and
// nextEntry returns to 0 for the next directory.
void ActionListFiles2::dropListing() {
  entries.clear();
  listing.clear();
  nextEntry = 0;
}

// Makes two passes over one listing: the first queues folders to walk, the second picks the
// entries to emit. Kept apart, they let the walk enter folders that the filter or the type
// excludes: with "*.txt" and files only, a folder "old" gives no row but its files are still
// found.
void ActionListFiles2::listCurrentDir() {
  dropListing();
  lister.setFile(currentDir);
  listing = lister.sortedDirectory(getSize);
  for (int i = 0; i < listing.count; ++i) {
    YrimFSOneFileInfo* item = listing.items[i];
    const bool isFolder = item->kind == YrimFSOneFileInfo::kDirectory;
    // A linked folder is listed but not walked: a link to an ancestor would never end.
    if (recurse && isFolder && (item->permissions & YrimFSOneFileInfo::kLink) == 0)
      pendingDirs.append(currentDir + viewOf(item->name) + QLatin1Char('/'));
  }
  for (int i = 0; i < listing.count; ++i) {
    YrimFSOneFileInfo* item = listing.items[i];
    const bool isFolder = item->kind == YrimFSOneFileInfo::kDirectory;
    // Just the two named kinds filter; with another value both tests fail and files and folders
    // both pass.
    const ListKind kind = listKind(type);
    if (kind == ListKind::Files && isFolder) continue;
    if (kind == ListKind::Folders && !isFolder) continue;
    // The expression made from a wildcard is anchored, so it has to match the whole name: "a*"
    // takes "abc" but not "cab".
    if (!matcher.match(viewOf(item->name)).hasMatch()) continue;
    entries.append(item);
  }
  // The emptiness test protects applySort, which reads the first entry. With recurse the listing
  // order stays.
  if (!entries.isEmpty() && !recurse) applySort();
}

void ActionListFiles2::applySort() {
  using Item = YrimFSOneFileInfo*;
  // The stable sort leaves equal entries in listing order, in the descending sorts too, since
  // these swap the comparison instead of reversing the result.
  auto sortBy = [this](auto less) { std::stable_sort(entries.begin(), entries.end(), less); };
  // The first entry in listing order wins among equals.
  auto keepBest = [this](auto better) {
    // Needs at least one entry. Only a strictly better one replaces the current best, so sizes 5,
    // 3, 3 under Smallest keep the second entry.
    Item best = entries.first();
    for (Item e : entries)
      if (better(e, best)) best = e;
    entries = {best};
  };
  // The first six cases reorder the entries and the next six cut them down to one.
  switch (listSort(sort)) {
    case ListSort::NameUp:
      sortBy([](Item a, Item b) { return compareNamesFolded(a, b) < 0; });
      break;
    case ListSort::TimeUp:
      sortBy([](Item a, Item b) { return compareTexts(a->modified, b->modified) < 0; });
      break;
    case ListSort::SizeUp:
      sortBy([](Item a, Item b) { return a->size < b->size; });
      break;
    case ListSort::NameDown:
      sortBy([](Item a, Item b) { return compareNamesFolded(a, b) > 0; });
      break;
    case ListSort::TimeDown:
      sortBy([](Item a, Item b) { return compareTexts(a->modified, b->modified) > 0; });
      break;
    case ListSort::SizeDown:
      sortBy([](Item a, Item b) { return a->size > b->size; });
      break;
    case ListSort::SmallestName:
      // The single-name choices compare code units, unlike the full sorts by name: of "a" and "B"
      // this keeps "B", as 0x42 is below 0x61, while NameUp would put "a" first.
      keepBest([](Item a, Item b) { return compareTexts(a->name, b->name) < 0; });
      break;
    case ListSort::Oldest:
      keepBest([](Item a, Item b) { return compareTexts(a->modified, b->modified) < 0; });
      break;
    case ListSort::Smallest:
      keepBest([](Item a, Item b) { return a->size < b->size; });
      break;
    case ListSort::LargestName:
      keepBest([](Item a, Item b) { return compareTexts(a->name, b->name) > 0; });
      break;
    case ListSort::Newest:
      keepBest([](Item a, Item b) { return compareTexts(a->modified, b->modified) > 0; });
      break;
    case ListSort::Largest:
      keepBest([](Item a, Item b) { return a->size > b->size; });
      break;
    case ListSort::Listing:
      break;
  }
}

// A warning sets warningFlag and lets the run go on, an error goes through fail, and other values
// do nothing. The callers end the action in all cases.
void ActionListFiles2::reactToNothing(const QString& message) {
  const ListNothing reaction = listNothing(nothing);
  if (reaction == ListNothing::Warning) {
    MainUI::addLog(MainUI::Warning, message);
    warningFlag = true;
  } else if (reaction == ListNothing::Error) {
    fail(QStringLiteral("Error: ") + message);
  }
}

// Runs once per run: it prepares all that stays the same for the rows, then emits the first row in
// the same call by going on into rowStep.
bool ActionListFiles2::firstStep(ActionItem* action) {
  ActionListFiles2* self = static_cast<ActionListFiles2*>(action);
  OneRow* row = self->getOutputRowForOutputPin(0);
  static const char* const kNames[] = {"filePath", "fileName", "fileDir",    "created", "modified",
                                       "lastAccessed", "isDir", "isHidden", "isWritable", "size"};
  // Without getSize the last name and the last cell are left out, so the other column numbers
  // don't shift.
  const int nCols = self->getSize ? 10 : 9;
  row->setNumberOfColumns(nCols);
  for (int i = 0; i < nCols; ++i) {
    row->setColName(i, QLatin1String(kNames[i]));
    // Column 9 is a Float, columns 6 to 8 are Keys, and columns 0 to 5 stay unknown, as texts.
    const MetaInfo m = i == Size ? MetaInfo(MetaInfo::Float, -1) : i >= IsDir ? MetaInfo(MetaInfo::Key, -1) : MetaInfo::unknownInfo();
    row->setMetaType(i, m);
  }
  // These cells point at members of the action, so they are set once and rowStep just changes the
  // values behind them. A consumer has to read a row before the next step overwrites them.
  row->setCol(IsDir, reinterpret_cast<unsigned char*>(&self->isDirValue));
  row->setCol(IsHidden, reinterpret_cast<unsigned char*>(&self->isHiddenValue));
  row->setCol(IsWritable, reinterpret_cast<unsigned char*>(&self->isWritableValue));
  if (self->getSize) row->setCol(Size, reinterpret_cast<unsigned char*>(&self->sizeValue));

  // The filter is expanded and compiled once, and the same matcher serves each directory of the
  // walk.
  QString pattern = self->expandString(self->filter);
  pattern.replace(QStringLiteral("**"), QStringLiteral("*"));
  self->matcher = QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                     QRegularExpression::CaseInsensitiveOption);

  QString dir = self->expandFile(self->directory);
  // Brings the path to one form before it is used as a prefix: "C:\data" becomes "C:/data/".
  dir.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
  self->currentDir = dir;
  self->lister.setFile(dir);
  bool ok = true;
  // A false result has two meanings, told apart by ok: the query failed, or it worked and the path
  // is no directory. Just the second is subject to the nothing attribute.
  if (!self->lister.isDir(&ok)) {
    if (!ok) {
      // The failed request has been logged by the file layer.
      self->failLogged();
    } else {
      self->reactToNothing(QStringLiteral("Not a directory '%1'").arg(dir));
    }
    return true;
  }
  self->listCurrentDir();
  // From here on the engine calls rowStep directly; resetStepFunction points back to firstStep.
  self->stepFunction = &ActionListFiles2::rowStep;
  self->rowsEmitted = 0;
  return rowStep(action);
}

// Emits one entry per call. The end is reported by a further call that finds no entry and no
// pending directory.
bool ActionListFiles2::rowStep(ActionItem* action) {
  ActionListFiles2* self = static_cast<ActionListFiles2*>(action);
  // A loop and not a single test, because a directory may have no matching entry; such directories
  // are passed over until one gives a row or the queue is empty.
  while (self->nextEntry >= self->entries.size()) {
    self->dropListing();
    if (self->pendingDirs.isEmpty()) {
      const QString lastDir = self->currentDir;
      self->close();
      // Emptiness is judged over the whole walk, so one row anywhere prevents the message. A
      // directory whose entries were all filtered out counts as empty too, and the text names the
      // directory listed last.
      if (self->rowsEmitted == 0) self->reactToNothing(QStringLiteral("Empty directory '%1'").arg(lastDir));
      return true;
    }
    // Taken from the front: with folders a and b at the top and c inside a, the order is a, b, c.
    self->currentDir = self->pendingDirs.takeFirst();
    self->listCurrentDir();
    // A listing that put the action out of the Running state ends it here, before its entries are
    // used or further directories are asked for.
    if (self->runState() != GlobalParameters::Running) return true;
  }
  const YrimFSOneFileInfo* e = self->entries[self->nextEntry++];
  // Frees the texts of the previous row, so its cells must have been read by now.
  self->rowArena.reset();
  OneRow* row = self->getOutputRowForOutputPin(0);
  // The name is a view into the listing, but textCell encodes it into the arena, so the row itself
  // does not depend on the listing.
  const QString name = viewOf(e->name);
  row->setCol(FilePath, textCell(&self->rowArena, self->currentDir + name));
  row->setCol(FileName, textCell(&self->rowArena, name));
  row->setCol(FileDir, textCell(&self->rowArena, self->currentDir));
  row->setCol(Created, textCell(&self->rowArena, viewOf(e->created)));
  row->setCol(Modified, textCell(&self->rowArena, viewOf(e->modified)));
  row->setCol(LastAccessed, textCell(&self->rowArena, viewOf(e->lastAccessed)));
  // The assignments from here on fill the members that the flag and size cells have pointed at
  // since firstStep. The size is written even without its column, where no cell refers to it.
  self->isDirValue = e->kind == YrimFSOneFileInfo::kDirectory ? 1 : 0;
  self->isWritableValue = (e->permissions & YrimFSOneFileInfo::kWritable) ? 1 : 0;
  self->isHiddenValue = (e->permissions & YrimFSOneFileInfo::kHidden) ? 1 : 0;
  // The column is a Float, so the size is held as a double, which is exact for whole numbers up to
  // 2 to the power 53.
  self->sizeValue = static_cast<double>(e->size);
  ++self->rowsEmitted;
  self->setRowReadyForOutput(0);
  return false;
}
