/*
 * Exercises the byte streams for local files and S3 objects through the factory functions, which
 * pick the class from the path. A local file that cannot be opened gives a null stream, while an
 * S3 stream is created first and reports trouble later. Write, seek, flush and close answer 0 for
 * success. The local tests compare the bytes on disk after close; the durability tests replace the
 * sync calls with counting hooks, which are shared by the process.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "fileaccess/MyReadFile.h"
#include "fileaccess/MyReadFileS3.h"
#include "fileaccess/MyWriteFile.h"
#include "fileaccess/MyWriteFileLocal.h"
#include "fileaccess/MyWriteFileS3.h"
#include "fileaccess/S3Path.h"
#include "tests/common/TestSupport.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

QString tempFile(const QString& name) { return testsupport::makeTempDir(QStringLiteral("s")) + QLatin1Char('/') + name; }

TEST(LocalReader, ReadsSeeksAndReportsSize) {
  const QString path = tempFile(QStringLiteral("r.bin"));
  ASSERT_TRUE(writeFile(path, "0123456789abcdef"));
  std::unique_ptr<MyReadFile> r(MyReadFile::newMyReadFile(nullptr, path, true, false));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isOpen());
  EXPECT_EQ(r->size(), 16);
  char b[32];
  EXPECT_EQ(r->read(b, 4), 4u);
  EXPECT_EQ(QByteArray(b, 4), QByteArray("0123"));
  EXPECT_EQ(r->pos(), 4u);
  // From 10 only six of the sixteen bytes are left, so the read of 32 is cut to 6 and the next one
  // gives 0, which marks the end.
  EXPECT_EQ(r->seek(10), 0);
  EXPECT_EQ(r->read(b, 32), 6u);  // cut at the end
  EXPECT_EQ(QByteArray(b, 6), QByteArray("abcdef"));
  EXPECT_EQ(r->read(b, 32), 0u);
  // A position of all one bits is refused. pos() returns this same value for a closed stream, so
  // it can never be a real position.
  EXPECT_EQ(r->seek(~uint64_t(0)), 1);
  EXPECT_EQ(r->seek(2), 0);
  // readAll starts at the current position but wants size() bytes. From 2 only 14 of 16 are left,
  // and it returns nothing rather than a part, so callers go back to 0 first.
  EXPECT_EQ(r->readAll(), QByteArray());  // fewer than size() bytes remain
  EXPECT_EQ(r->seek(0), 0);
  EXPECT_EQ(r->readAll(), QByteArray("0123456789abcdef"));
  r->close();
  EXPECT_FALSE(r->isOpen());
  // A closed stream still answers: -1 for the size, all one bits for the position and 0 bytes for
  // a read.
  EXPECT_EQ(r->size(), -1);
  EXPECT_EQ(r->pos(), ~uint64_t(0));
  EXPECT_EQ(r->read(b, 4), 0u);
}

TEST(LocalReader, RefusesWhatIsNotAReadableFile) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("nf"));
  // A missing file, a folder with and without its slash, and an empty path all give null.
  for (const QString& p : {dir + QStringLiteral("/missing.csv"), dir, dir + QLatin1Char('/'), QString()}) {
    testsupport::LogCapture log;
    EXPECT_EQ(MyReadFile::newMyReadFile(nullptr, p, false, true), nullptr) << p.toStdString();
    EXPECT_TRUE(log.lines().empty()) << "callers report local failures themselves";
  }
}

TEST(LocalReader, ReadAllOfAnEmptyFileIsEmpty) {
  const QString path = tempFile(QStringLiteral("e.bin"));
  ASSERT_TRUE(writeFile(path, ""));
  std::unique_ptr<MyReadFile> r(MyReadFile::newMyReadFile(nullptr, path, true, false));
  ASSERT_TRUE(r);
  // An empty file opens normally. As readAll also returns an empty array when it fails, size() is
  // what tells the two apart.
  EXPECT_EQ(r->size(), 0);
  EXPECT_TRUE(r->readAll().isEmpty());
}

// A stream that delivers at most a few bytes per read, as a network stream may.
class TrickleReader : public MyReadFile {
 public:
  TrickleReader(QByteArray bytes, uint32_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  bool isOpen() override { return true; }
  uint64_t pos() override { return at_; }
  int64_t size() override { return bytes_.size(); }
  char seek(uint64_t position) override {
    at_ = position;
    return 0;
  }
  uint64_t read(void* buffer, uint32_t count) override {
    // The smallest of what is asked for, the piece and what is left. At the end nothing is left
    // and the result is 0, which is the sign for readFully to stop.
    const uint64_t n = std::min<uint64_t>({count, piece_, uint64_t(bytes_.size()) - at_});
    std::memcpy(buffer, bytes_.constData() + at_, n);
    at_ += n;
    return n;
  }

 private:
  QByteArray bytes_;
  uint64_t piece_;
  uint64_t at_ = 0;
};

// The text is 1000 bytes. With pieces of 7 the first readFully needs 47 full reads and one of 4 to
// reach 333. The second asks for 2000 and stops at the end after 667, so the two parts join
// without a gap. Pieces of 4096 cover the case where one read is enough.
TEST(ReadFully, ShortReadsAreReadOnUntilTheCountOrTheEnd) {
  const QByteArray bytes = QByteArray("0123456789abcdefghij").repeated(50);
  for (uint32_t piece : {1u, 7u, 4096u}) {
    SCOPED_TRACE(piece);
    TrickleReader all(bytes, piece);
    EXPECT_EQ(all.readAll(), bytes);
    TrickleReader part(bytes, piece);
    QByteArray buffer(2 * bytes.size(), '\0');
    EXPECT_EQ(part.readFully(buffer.data(), 333), 333u);
    EXPECT_EQ(part.readFully(buffer.data() + 333, uint64_t(buffer.size())), uint64_t(bytes.size()) - 333);
    EXPECT_EQ(buffer.left(bytes.size()), bytes);
  }
}

TEST(LocalWriter, TruncatesOrAppends) {
  struct Case {
    bool append;
    // Without append the old content is gone even though the new text is shorter; with it the
    // three bytes follow the old eleven.
    QByteArray expected;
  } cases[] = {{false, "new"}, {true, "old-contentnew"}};
  for (const Case& c : cases) {
    const QString path = tempFile(QStringLiteral("w.txt"));
    ASSERT_TRUE(writeFile(path, "old-content"));
    std::unique_ptr<MyWriteFile> w(MyWriteFile::newMyWriteFile(nullptr, path, c.append));
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->canSeek);
    EXPECT_EQ(w->write(QByteArray("new")), 0);
    EXPECT_EQ(w->close(nullptr, 0), 0);
    EXPECT_EQ(readFile(path), c.expected) << c.append;
  }
}

TEST(LocalWriter, SeekPosAndCloseWithTheLastPiece) {
  const QString path = tempFile(QStringLiteral("w.bin"));
  std::unique_ptr<MyWriteFile> w(MyWriteFile::newMyWriteFile(nullptr, path, false));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->write("header--body", 12), 0);
  EXPECT_EQ(w->pos(), 12u);
  // "header" fills 0 to 5, so "!!" lands on the two dashes at 6 and 7. Without the seek back to
  // 12, the last piece would overwrite "body" from 8 on.
  EXPECT_EQ(w->seek(6), 0);
  EXPECT_EQ(w->write("!!", 2), 0);
  EXPECT_EQ(w->seek(12), 0);
  EXPECT_EQ(w->flush(), 0);
  // close takes a last piece and writes it at the current position before closing.
  EXPECT_EQ(w->close("-end", 4), 0);
  EXPECT_FALSE(w->isOpen());
  EXPECT_EQ(w->close("more", 4), 0);  // a closed writer does nothing
  EXPECT_EQ(readFile(path), QByteArray("header!!body-end"));
}

TEST(LocalWriter, FailuresAreReported) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wf"));
  // A folder, a path whose folders do not exist and an empty path cannot be opened for writing,
  // and the missing folders are not created.
  EXPECT_EQ(MyWriteFile::newMyWriteFile(nullptr, dir, false), nullptr);
  EXPECT_EQ(MyWriteFile::newMyWriteFile(nullptr, dir + QStringLiteral("/no/such/folder/x"), false), nullptr);
  EXPECT_EQ(MyWriteFile::newMyWriteFile(nullptr, QString(), false), nullptr);

  // A full device: the write and a close that still has bytes to write both fail.
  if (!QFileInfo::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  std::unique_ptr<MyWriteFile> w(MyWriteFile::newMyWriteFile(nullptr, QStringLiteral("/dev/full"), false));
  ASSERT_TRUE(w);
  // The error must come from write itself. A stream that kept the byte back until close would
  // return 0 here.
  EXPECT_NE(w->write("x", 1), 0);
  EXPECT_NE(w->close("y", 1), 0);
}

// Counts the syncs and write-back starts of local streams; each answers with the errno set
// here (0: the real call is made).
struct SyncCounter {
  static std::atomic<int> syncs, writeBacks;
  // 0 lets the real call run; another value makes the hook fail with that errno without touching
  // the disk.
  static int syncErrno, writeBackErrno;
  static int sync(int fd) {
    ++syncs;
    if (syncErrno == 0) return fsync(fd);
    errno = syncErrno;
    return -1;
  }
  static int writeBack(int fd) {
    ++writeBacks;
    // Offset and length 0 cover the file from its start to its end. The flag starts writing the
    // changed pages without waiting for them, so a result of 0 does not mean the data is on disk.
    if (writeBackErrno == 0) return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    errno = writeBackErrno;
    return -1;
  }
  // The hooks are plain functions that get just a descriptor, so their state has to be static. The
  // constructor resets it and installs the hooks, which means two counters must not be alive at
  // once.
  SyncCounter(int syncFails = 0, int writeBackFails = 0) {
    syncs = writeBacks = 0;
    syncErrno = syncFails;
    writeBackErrno = writeBackFails;
    MyWriteFileLocal::setSyncHooks(&sync, &writeBack);
  }
  // Null takes the hooks out again, so later tests do not run through the counters.
  ~SyncCounter() { MyWriteFileLocal::setSyncHooks(nullptr, nullptr); }
};
std::atomic<int> SyncCounter::syncs{0};
std::atomic<int> SyncCounter::writeBacks{0};
int SyncCounter::syncErrno = 0;
int SyncCounter::writeBackErrno = 0;

// A flush only starts the write-back; the one sync is at close, and a scratch file (a sort
// tape) has neither.
TEST(LocalWriterDurability, FlushStartsTheWriteBackAndOnlyTheCloseSyncs) {
  struct Case {
    bool fresh;
    bool scratch;
    int syncs;
    // Three flushes start three write-backs, and the one sync belongs to close. A fresh file
    // behaves like an ordinary one, and marking it as scratch brings both counts to 0.
    int writeBacks;
  } cases[] = {{false, false, 1, 3}, {true, false, 1, 3}, {true, true, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fresh " << c.fresh << " scratch " << c.scratch);
    const QString path = tempFile(QStringLiteral("d.bin"));
    SyncCounter counter;
    std::unique_ptr<MyWriteFile> w(c.fresh ? MyWriteFile::newMyWriteFileFresh(nullptr, path, true)
                                           : MyWriteFile::newMyWriteFile(nullptr, path, false));
    ASSERT_TRUE(w);
    // Marked before the first write, so that none of the flushes counts.
    if (c.scratch) w->markScratch();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(w->write("block", 5), 0);
      EXPECT_EQ(w->flush(), 0);
    }
    // Checked before close, because a sync made by one of the flushes could not be told from the
    // closing one afterwards.
    EXPECT_EQ(SyncCounter::syncs.load(), 0);
    EXPECT_EQ(w->close("end", 3), 0);
    EXPECT_EQ(SyncCounter::syncs.load(), c.syncs);
    EXPECT_EQ(SyncCounter::writeBacks.load(), c.writeBacks);
    EXPECT_EQ(readFile(path), QByteArray("blockblockblockend"));
  }
}

// A sync that fails at close fails the close, except where the file cannot be synced at all
// (a terminal or pipe: EINVAL, a read-only file system: EROFS); a scratch file is not synced.
// A write-back start fails the flush only when the bytes cannot reach the disk.
TEST(LocalWriterDurability, AFailedSyncFailsTheClose) {
  // The two errors are kept apart: a write-back that fails with EIO or ENOSPC fails the flush, yet
  // the close after it succeeds, because its own sync works. ESPIPE and ENOMEM from the write-back
  // do not fail the flush. With a scratch file even EIO has no effect, as neither hook is called.
  struct Case {
    int syncErrno;
    int writeBackErrno;
    bool scratch;
    char flushResult;
    char closeResult;
  } cases[] = {
      {EIO, 0, false, 0, 1},         {ENOSPC, 0, false, 0, 1},  {EINVAL, 0, false, 0, 0},
      {EROFS, 0, false, 0, 0},       {EIO, 0, true, 0, 0},      {0, EIO, false, 1, 0},
      {0, ENOSPC, false, 1, 0},      {0, ESPIPE, false, 0, 0},  {0, ENOMEM, false, 0, 0},
      {0, EIO, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sync errno " << c.syncErrno << " write-back errno " << c.writeBackErrno
                                    << " scratch " << c.scratch);
    const QString path = tempFile(QStringLiteral("f.bin"));
    SyncCounter counter(c.syncErrno, c.writeBackErrno);
    std::unique_ptr<MyWriteFile> w(MyWriteFile::newMyWriteFile(nullptr, path, false));
    ASSERT_TRUE(w);
    if (c.scratch) w->markScratch();
    EXPECT_EQ(w->write("x", 1), 0);
    EXPECT_EQ(w->flush(), c.flushResult);
    EXPECT_EQ(w->close(nullptr, 0), c.closeResult);
    // The stream is closed even when close reports an error, so the caller has no second try.
    EXPECT_FALSE(w->isOpen());
  }
}

// The name is a link to another file. Opening it in the ordinary way would follow the link and
// overwrite victim.txt; a fresh file has to take the link's place and leave its target alone.
TEST(LocalWriter, FreshFileReplacesAPlantedLink) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("fresh"));
  const QString victim = dir + QStringLiteral("/victim.txt");
  const QString name = dir + QStringLiteral("/cache.tub_tarvelin");
  ASSERT_TRUE(writeFile(victim, "keep me"));
  ASSERT_TRUE(QFile::link(victim, name));
  // The mask can be read only by setting it, so it is changed and put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  // With a mask of 022 the second mode is 0666 & ~022 = 0644. That round finds the 0600 file of
  // the first one under the name, so the right mode shows that the file was made anew and not
  // reused.
  struct Case {
    bool ownerOnly;
    mode_t mode;
  } cases[] = {{true, 0600}, {false, mode_t(0666 & ~mask)}};
  for (const Case& c : cases) {
    std::unique_ptr<MyWriteFile> w(MyWriteFile::newMyWriteFileFresh(nullptr, name, c.ownerOnly));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->close("fresh", 5), 0);
    EXPECT_EQ(readFile(victim), QByteArray("keep me"));
    EXPECT_EQ(readFile(name), QByteArray("fresh"));
    EXPECT_FALSE(QFileInfo(name).isSymLink());
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(name).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST(S3Paths, PrefixInAnyCaseAndObjectKey) {
  struct Case {
    const char* path;
    bool s3;
    const char* key;
  } cases[] = {
      {"s3:/bucket/data.csv", true, "bucket/data.csv"},
      {"S3:/Bucket/Data.csv", true, "Bucket/Data.csv"},
      {"s3:data.csv", true, "data.csv"},  // the "d" belongs to the key
      {"S3://x", true, "/x"},
      {"s3:", true, ""},
      {"/s3:/x", false, ""},
      {"s3/x", false, ""},
      {"data.csv", false, ""},
  };
  for (const Case& c : cases) {
    const QString p = QString::fromLatin1(c.path);
    EXPECT_EQ(isS3Path(p), c.s3) << c.path;
    EXPECT_EQ(s3ObjectKey(p), QString::fromLatin1(c.key)) << c.path;
  }
}

TEST(S3Paths, S3PathsGetObjectStreamsAndNeverTouchLocalFiles) {
  // A local file that a misread "s3:" path would open.
  const QString dir = testsupport::makeTempDir(QStringLiteral("s3"));
  const QString old = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir));
  // A colon is legal in a file name here, so code that missed the prefix would find this file, and
  // a writer would overwrite it.
  ASSERT_TRUE(writeFile(dir + QStringLiteral("/s3:data.csv"), "local"));
  unsetenv("YrimS3FS");
  for (const char* path : {"s3:/bucket/k.csv", "S3:/bucket/k.csv", "s3:data.csv", "S3:data.csv"}) {
    const QString p = QString::fromLatin1(path);
    testsupport::LogCapture log;
    std::unique_ptr<MyReadFile> r(MyReadFile::newMyReadFile(nullptr, p, true, false));
    // The reader exists although there is no drive. A non-null result therefore does not mean that
    // an S3 object was opened, unlike with a local file.
    EXPECT_TRUE(dynamic_cast<MyReadFileS3*>(r.get())) << path;
    std::unique_ptr<MyWriteFile> w(MyWriteFile::newMyWriteFile(nullptr, p, false));
    ASSERT_TRUE(dynamic_cast<MyWriteFileS3*>(w.get())) << path;
    // No drive is configured: the object cannot be written, and nothing says otherwise.
    EXPECT_EQ(w->close("s3", 2), 1) << path;
    // The log must hold at least one line and nothing milder than an error, so the failed write
    // cannot go unnoticed.
    ASSERT_FALSE(log.lines().empty()) << path;
    for (const auto& l : log.lines()) EXPECT_EQ(l.level, MainUI::Error);
  }
  EXPECT_EQ(readFile(dir + QStringLiteral("/s3:data.csv")), QByteArray("local"));
  QDir::setCurrent(old);
}

// The refusal is a null stream and exactly one error line, in either case of the prefix. A second
// line would mean that the factory had gone on after refusing.
TEST(S3Paths, AppendingIsRefusedBeforeAnythingElse) {
  for (const char* path : {"s3:/bucket/k.csv", "S3:k.csv"}) {
    testsupport::LogCapture log;
    EXPECT_EQ(MyWriteFile::newMyWriteFile(nullptr, QString::fromLatin1(path), true), nullptr);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.all().toStdString();
    EXPECT_EQ(lines[0].level, MainUI::Error);
    EXPECT_EQ(lines[0].text, QStringLiteral("Cannot append to a File on S3.\n"));
  }
}

}  // namespace
