// Directory listings of YrimFileInfo: local folders and "directories" of the S3 drive.

#include <QFile>
#include <QSet>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fileaccess/MemoryInputSource.h"
#include "fileaccess/S3Path.h"
#include "fileaccess/S3Requests.h"
#include "fileaccess/XMLTreeBuilder.h"
#include "fileaccess/XMLTreeReader.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/MainUI.h"

namespace {

// Eight date digits, a space and eight characters of clock time make 17. No terminator is stored,
// so each of these texts has to travel with its length.
constexpr int kTimeTextLength = 17;
// The listing reply is read through a window of this size.
constexpr int kListingBufferBytes = 1048576;

// Fills the field from its last digit backwards and so pads with zeros: 7 in two digits gives 07.
// Digits that do not fit on the left are dropped, and value must not be negative.
void putDigits(char16_t* at, int value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = char16_t(u'0' + value % 10);
    value /= 10;
  }
}

// "YYYYMMDD hh:mm:ss" of a UTC time in the current time zone.
void localTimeText(int64_t seconds, char16_t* text) {
  const time_t t = time_t(seconds);
  struct tm local;
  // A time that cannot be converted leaves a zeroed record, which reads 19000100 00:00:00 instead
  // of whatever was on the stack.
  if (!localtime_r(&t, &local)) std::memset(&local, 0, sizeof(local));
  int year = local.tm_year + 1900;
  // The year is held to 0..9999 because putDigits writes exactly four digits: 12024 would
  // otherwise come out as 2024.
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  putDigits(text, year, 4);
  putDigits(text + 4, local.tm_mon + 1, 2);
  putDigits(text + 6, local.tm_mday, 2);
  text[8] = u' ';
  putDigits(text + 9, local.tm_hour, 2);
  text[11] = u':';
  putDigits(text + 12, local.tm_min, 2);
  text[14] = u':';
  putDigits(text + 15, local.tm_sec, 2);
}

// The time text of an ISO 8601 time as S3 gives it (2024-03-05T09:07:03.000Z), unconverted.
// False when the text is too short to hold one.
bool s3TimeText(const char16_t* iso, char16_t* text) {
  if (!iso) return false;
  size_t n = 0;
  while (n < 19 && iso[n]) ++n;
  // The first 19 characters reach through the seconds; a fraction and zone letter after them are
  // ignored.
  if (n < 19) return false;
  // For each output place, the index of the character to take from iso; -1 stands for the blank
  // and -2 for a colon. 2024-03-05T09:07:03 becomes 20240305 09:07:03.
  static const int kFrom[] = {0, 1, 2, 3, 5, 6, 8, 9, -1, 11, 12, -2, 14, 15, -2, 17, 18};
  for (int i = 0; i < kTimeTextLength; ++i) {
    const int from = kFrom[i];
    text[i] = from == -1 ? u' ' : from == -2 ? u':' : iso[from];
  }
  return true;
}

// One S3 item in one heap block: the record, its name and its time text (shared by modified
// and created). Null when the heap refuses.
YrimFSOneFileInfo* newS3Item(int32_t kind, const char16_t* name, int nameLength, const char16_t* time, int64_t size) {
  const int timeLength = time ? kTimeTextLength : 0;
  // The texts lie directly behind the record, so the spans set below live exactly as long as this
  // one block. Name and time are copied, which lets the item outlive the XML tree it was read
  // from.
  void* block = std::malloc(sizeof(YrimFSOneFileInfo) + size_t(nameLength + timeLength) * sizeof(char16_t));
  if (!block) return nullptr;
  YrimFSOneFileInfo* item = static_cast<YrimFSOneFileInfo*>(block);
  char16_t* texts = reinterpret_cast<char16_t*>(item + 1);
  std::memcpy(texts, name, size_t(nameLength) * sizeof(char16_t));
  if (timeLength) std::memcpy(texts + nameLength, time, size_t(timeLength) * sizeof(char16_t));
  item->kind = kind;
  // The name is not terminated: the time text, when there is one, follows its last character
  // directly.
  item->name = {texts, nameLength};
  item->modified = {texts + nameLength, timeLength};
  item->created = item->modified;
  item->size = size;
  item->permissions = 7;
  // An empty span at the very end of the block; its pointer must not be read through.
  item->lastAccessed = {texts + nameLength + timeLength, 0};
  item->next = nullptr;
  return item;
}

// Null counts as empty, so an element missing from the reply needs no check of its own.
int textLength(const char16_t* t) {
  int n = 0;
  if (t)
    while (t[n]) ++n;
  return n;
}

bool startsWith(const char16_t* text, int length, const char16_t* prefix, int prefixLength) {
  // A reply without a Prefix element gives a null prefix of length 0.
  return length >= prefixLength &&
         (prefixLength == 0 || std::memcmp(text, prefix, size_t(prefixLength) * sizeof(char16_t)) == 0);
}

}  // namespace

// Rebuilds the single item that is reused for all local entries. Its spans point into currentName_
// and the three text buffers of this object, so the result holds only until the next entry is
// fetched.
YrimFSOneFileInfo* YrimFileInfo::fillCurrentItem() {
  const DirectoryEntry& e = findData_;
  currentName_ = QFile::decodeName(e.name);
  uint16_t permissions = YrimFSOneFileInfo::kReadable;
  if (e.ownerWritable) permissions |= YrimFSOneFileInfo::kWritable;
  if (currentName_.startsWith(QLatin1Char('.'))) permissions |= YrimFSOneFileInfo::kHidden;
  // A folder is marked writable even when its owner may not write to it.
  if (e.isDirectory) permissions |= YrimFSOneFileInfo::kWritable | YrimFSOneFileInfo::kDirectoryBit;
  if (e.isLink) permissions |= YrimFSOneFileInfo::kLink;
  currentItem_.kind = e.isDirectory ? YrimFSOneFileInfo::kDirectory : YrimFSOneFileInfo::kFile;
  currentItem_.size = e.isDirectory ? 0 : e.size;
  currentItem_.permissions = permissions;
  currentItem_.name = {reinterpret_cast<const char16_t*>(currentName_.utf16()), int32_t(currentName_.size())};
  localTimeText(e.created, createdText_);
  localTimeText(e.accessed, accessedText_);
  localTimeText(e.modified, modifiedText_);
  currentItem_.created = {createdText_, kTimeTextLength};
  currentItem_.lastAccessed = {accessedText_, kTimeTextLength};
  currentItem_.modified = {modifiedText_, kTimeTextLength};
  currentItem_.next = nullptr;
  return &currentItem_;
}

// Returns the first item; nextItem() gives the others. The count is -1 on failure and the real
// number for S3. A local folder that opened gives -2, since its entries are not counted in
// advance; null with -2 means it is empty.
YrimFSOneFileInfo* YrimFileInfo::listDirectory(bool wantSizes, int* count) {
  (void)wantSizes;
  int ignored = 0;
  if (!count) count = &ignored;
  // Ends an earlier listing first, which frees its S3 items.
  closeListDirectory();
  if (isS3Path(path_)) return listS3(count);
  auto reader = std::make_unique<DirectoryReader>();
  if (!reader->open(QFile::encodeName(path_))) {
    *count = -1;
    return nullptr;
  }
  *count = -2;
  if (!reader->next(&findData_)) return nullptr;  // an empty folder
  // The reader is kept only once there is a first entry; after an empty folder findHandle_ stays
  // null and nextItem() returns null.
  findHandle_ = std::move(reader);
  return fillCurrentItem();
}

// At the end of an S3 listing the cursor stays null while the items remain owned here until
// closeListDirectory(). A local listing drops its reader at the end, so further calls return null
// too.
YrimFSOneFileInfo* YrimFileInfo::nextItem() {
  if (s3Items_) {
    if (s3Cursor_) s3Cursor_ = s3Cursor_->next;
    return s3Cursor_;
  }
  if (!findHandle_) return nullptr;
  if (!findHandle_->next(&findData_)) {
    findHandle_.reset();
    return nullptr;
  }
  return fillCurrentItem();
}

void YrimFileInfo::closeListDirectory() {
  while (s3Items_) {
    // The link lies inside the block about to be freed, so it is read first.
    YrimFSOneFileInfo* next = s3Items_->next;
    freeFileInfo(s3Items_);
    s3Items_ = next;
  }
  s3Cursor_ = nullptr;
  findHandle_.reset();
}

// Long because the pages of a listing, its folders and its objects are gathered in one walk.
YrimFSOneFileInfo* YrimFileInfo::listS3(int* count) {
  QString key = s3ObjectKey(path_);
  if (key.endsWith(QLatin1Char('/'))) key.chop(1);
  if (!prepareS3()) {
    *count = -1;
    return nullptr;
  }
  int items = 0;
  QByteArray token;
  QSet<QByteArray> tokensSeen;
  for (;;) {
    QByteArray page;
    // A listing is all or nothing: a page that fails also discards the items of the pages before
    // it.
    if (listObjectsPage(session_, signer_, key, token, &page)) {
      closeListDirectory();
      *count = -1;
      return nullptr;
    }
    QByteArray nextToken;
    bool outOfMemory = false;
    // Puts a new entry in front of the listing; false (out of memory) when there is none.
    auto keep = [&](YrimFSOneFileInfo* item) {
      if (!item) {
        outOfMemory = true;
        return false;
      }
      // Adding in front needs no tail pointer but leaves the items in the reverse of the order in
      // which they were read.
      item->next = s3Items_;
      s3Items_ = item;
      ++items;
      return true;
    };
    {
      MemoryInputSource source(page.constData(), page.constData() + page.size());
      XMLTreeReader reader(&source, kListingBufferBytes);
      reader.setDetectEncoding(false);
      reader.setEncoding(XMLPullReader::kUtf8);
      XMLTreeBuilder builder;
      // A key is a name: blanks around it, or a key of blanks only, belong to it.
      builder.setVerbatimElements({QStringLiteral("Key"), QStringLiteral("Prefix")});
      XMLTreeError error;
      const XMLNode root = builder.parse(reader, &error);
      // The names kept are what follows this prefix: with a/b/ (p = 4) the key a/b/c.txt gives
      // c.txt, 9 - 4 = 5 characters.
      const char16_t* prefix = root.getChildNode(u"Prefix").getText();
      const int p = textLength(prefix);
      int index = 0;
      for (XMLNode c = XMLTreeBuilder::childNamed(root, u"Contents", &index); !c.isEmpty() && !outOfMemory;
           c = XMLTreeBuilder::childNamed(root, u"Contents", &index)) {
        const char16_t* k = c.getChildNode(u"Key").getText();
        const int n = textLength(k);
        // Only what lies below the echoed prefix; the folder's own marker leaves nothing.
        if (n <= p || !startsWith(k, n, prefix, p)) continue;
        char16_t time[kTimeTextLength];
        const bool hasTime = s3TimeText(c.getChildNode(u"LastModified").getText(), time);
        if (!keep(newS3Item(YrimFSOneFileInfo::kFile, k + p, n - p, hasTime ? time : nullptr,
                            xmltol(c.getChildNode(u"Size").getText(), -1))))
          break;
      }
      // The search index moved on during the walk over the objects; the folders are looked for
      // from the first child again.
      index = 0;
      for (XMLNode c = XMLTreeBuilder::childNamed(root, u"CommonPrefixes", &index); !c.isEmpty() && !outOfMemory;
           c = XMLTreeBuilder::childNamed(root, u"CommonPrefixes", &index)) {
        const char16_t* sub = c.getChildNode(u"Prefix").getText();
        int n = textLength(sub);
        if (n == 0) break;
        if (!startsWith(sub, n, prefix, p)) continue;
        // A folder is named without its closing slash: a/b/c/ below a/b/ goes from 6 to 5
        // characters and gives c. If nothing is left after the prefix, the entry is skipped.
        if (n > p && sub[n - 1] == u'/') --n;
        if (n <= p) continue;
        if (!keep(newS3Item(YrimFSOneFileInfo::kDirectory, sub + p, n - p, nullptr, 0))) break;
      }
      const char16_t* t = root.getChildNode(u"NextContinuationToken").getText();
      if (t && *t) nextToken = QString::fromUtf16(t).toUtf8();
    }
    // The breaks above leave only their own loop, so the failure is dealt with here, once the tree
    // and reader are gone.
    if (outOfMemory) {
      MainUI::addLog(MainUI::Error, QStringLiteral("ERROR S3: not enough memory for the listing of ") + path_);
      closeListDirectory();
      *count = -1;
      return nullptr;
    }
    if (nextToken.isEmpty()) break;
    // A server that hands back a token it gave before (at once or after a few pages) would be
    // asked for ever.
    if (tokensSeen.contains(nextToken)) {
      MainUI::addLog(MainUI::Error, QStringLiteral("ERROR S3: the listing of %1 repeats its continuation token").arg(path_));
      closeListDirectory();
      *count = -1;
      return nullptr;
    }
    tokensSeen.insert(nextToken);
    token = nextToken;
  }
  *count = items;
  // No items at all gives null with a count of 0, which sortedDirectory() takes as empty and not
  // as failed.
  s3Cursor_ = s3Items_;
  return s3Items_;
}

// Gathers the whole listing into one array in the order of the walk. S3 items are handed over as
// they are, local entries are packed one by one; a failure gives a count of -1.
ArrayFileInfo YrimFileInfo::sortedDirectory(bool wantSizes) {
  int count = 0;
  YrimFSOneFileInfo* item = listDirectory(wantSizes, &count);
  if (!item) return (count == 0 || count == -2) ? ArrayFileInfo() : ArrayFileInfo(-1, nullptr);
  if (s3Items_) {
    auto** items = static_cast<YrimFSOneFileInfo**>(std::malloc(size_t(count) * sizeof(YrimFSOneFileInfo*)));
    if (!items) {
      closeListDirectory();
      return ArrayFileInfo(-1, nullptr);
    }
    int n = 0;
    // Null here keeps closeListDirectory() from freeing items that the array holds.
    for (YrimFSOneFileInfo* i = s3Items_; i && n < count; i = i->next) items[n++] = i;
    // The items now belong to the array.
    s3Items_ = nullptr;
    s3Cursor_ = nullptr;
    return ArrayFileInfo(n, items);
  }
  size_t capacity = 256;
  int n = 0;
  auto** items = static_cast<YrimFSOneFileInfo**>(std::malloc(capacity * sizeof(YrimFSOneFileInfo*)));
  bool failed = items == nullptr;
  for (; item && !failed; item = nextItem()) {
    if (size_t(n) == capacity) {
      // The result goes to its own variable because a refused realloc leaves the old block valid,
      // and it is still needed for the cleanup below.
      auto** grown = static_cast<YrimFSOneFileInfo**>(std::realloc(items, capacity * 2 * sizeof(YrimFSOneFileInfo*)));
      if (!grown) {
        failed = true;
        break;
      }
      items = grown;
      capacity *= 2;
    }
    // nextItem() overwrites the shared current item, so each entry needs a packed one of its own.
    YrimFSOneFileInfo* packed = packFileInfo(item, QString());
    if (!packed) {
      failed = true;
      break;
    }
    items[n++] = packed;
  }
  closeListDirectory();
  if (failed) {
    // The entries packed before the failure are handed to an array so that clear() can dispose of
    // them.
    ArrayFileInfo partial(n, items);
    partial.clear();
    return ArrayFileInfo(-1, nullptr);
  }
  if (n == 0) {
    std::free(items);
    return ArrayFileInfo();
  }
  // Gives back the unused tail; if that is refused, the larger block is still valid and is used.
  auto** trimmed = static_cast<YrimFSOneFileInfo**>(std::realloc(items, size_t(n) * sizeof(YrimFSOneFileInfo*)));
  return ArrayFileInfo(n, trimmed ? trimmed : items);
}
