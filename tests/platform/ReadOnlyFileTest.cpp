// Opening local files for reading: what each check lets through, and that a FIFO planted
// under a predictable name is refused at once instead of waited on.

#include <gtest/gtest.h>

#include <QFile>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ReadOnlyFile.h"
#include "tests/common/TestSupport.h"

namespace {

enum class Entry { Regular, Folder, LinkToRegular, DanglingLink, Fifo, Missing };

// One row of the table: the entry to create, the check to open it with, and the errno expected
// from a refusal.
struct OpenCase {
  const char* name;
  Entry entry;
  ReadOpenCheck check;
  int error;  // 0: opens
};

std::ostream& operator<<(std::ostream& os, const OpenCase& c) { return os << c.name; }

class ReadOnlyFile : public testing::TestWithParam<OpenCase> {};

TEST_P(ReadOnlyFile, OpensOrRefuses) {
  const OpenCase& c = GetParam();
  const QString dir = testsupport::makeTempDir(QStringLiteral("open"));
  const QByteArray regular = QFile::encodeName(dir + QStringLiteral("/regular"));
  const QByteArray path = QFile::encodeName(dir + QStringLiteral("/entry"));
  ASSERT_TRUE(testsupport::writeFile(dir + QStringLiteral("/regular"), QByteArray("rows")));
  int keepFifoOpen = -1;
  switch (c.entry) {
    // A hard link makes the entry a second name of the same regular file, so it holds the four
    // bytes "rows" and is no symbolic link.
    case Entry::Regular: ASSERT_EQ(::link(regular.constData(), path.constData()), 0); break;
    case Entry::Folder: ASSERT_EQ(::mkdir(path.constData(), 0700), 0); break;
    case Entry::LinkToRegular: ASSERT_EQ(::symlink(regular.constData(), path.constData()), 0); break;
    case Entry::DanglingLink: ASSERT_EQ(::symlink("nowhere", path.constData()), 0); break;
    case Entry::Fifo:
      ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
      // A writer end held by the test: a helper that waited for one would not hang the test.
      keepFifoOpen = ::open(path.constData(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(keepFifoOpen, 0);
      break;
    case Entry::Missing: break;
  }
  // Cleared so that a value left by the setup calls cannot pass for the one set by openReadOnly;
  // it is copied right after the call, before an assertion or close can overwrite it.
  errno = 0;
  const int fd = openReadOnly(path.constData(), c.check);
  const int error = errno;
  if (c.error == 0) {
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    // Four is the length of "rows"; the buffer has room for eight, so a longer file would show.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
    // The descriptor has to come back in blocking mode, whatever flags the open itself needed.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec keeps the descriptor out of programs started later.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
  } else {
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, c.error);
    if (fd >= 0) ::close(fd);
  }
  if (keepFifoOpen >= 0) ::close(keepFifoOpen);
}

constexpr ReadOpenCheck kAny = ReadOpenCheck::AnyFile;
constexpr ReadOpenCheck kRegular = ReadOpenCheck::RegularOnly;

// The check decides the result only for links to a file: link_any follows to the target and reads
// it, link_checked ends in ELOOP. A folder is refused under both checks. The dangling link gives
// ELOOP, not ENOENT, so the link itself is refused before its target matters.
INSTANTIATE_TEST_SUITE_P(
    Entries, ReadOnlyFile,
    testing::Values(OpenCase{"regular_any", Entry::Regular, kAny, 0},
                    OpenCase{"regular_checked", Entry::Regular, kRegular, 0},
                    OpenCase{"folder_any", Entry::Folder, kAny, EISDIR},
                    OpenCase{"folder_checked", Entry::Folder, kRegular, EISDIR},
                    OpenCase{"link_any", Entry::LinkToRegular, kAny, 0},
                    OpenCase{"link_checked", Entry::LinkToRegular, kRegular, ELOOP},
                    OpenCase{"dangling_link_checked", Entry::DanglingLink, kRegular, ELOOP},
                    OpenCase{"fifo_checked", Entry::Fifo, kRegular, EINVAL},
                    OpenCase{"missing_any", Entry::Missing, kAny, ENOENT},
                    OpenCase{"missing_checked", Entry::Missing, kRegular, ENOENT}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

}  // namespace
