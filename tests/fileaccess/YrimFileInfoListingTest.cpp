// Directory listings of YrimFileInfo: local temporary trees, the S3 test server (with pages
// forced small) and canned replies for what the server cannot be made to answer.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

#include "engine/core/GlobalParameters.h"
#include "fileaccess/YrimFileInfo.h"
#include "tests/common/TestSupport.h"
#include "tests/fileaccess/CannedHttpServer.h"
#include "tests/common/S3DriveTest.h"

namespace {

using testsupport::CannedHttpServer;
using testsupport::LogCapture;
using testsupport::S3DriveTest;

// Literals are read as UTF-8, so the two bytes \xc3\xa9 in the names below become the one letter
// é.
QString q(const char* s) { return QString::fromUtf8(s); }

// Holds Qt values of its own, so a test can go on comparing after the listing it came from has
// been freed.
struct Entry {
  char kind;
  int64_t size;
  int permissions;
  QString modified;
  QString created;
  QString accessed;
};

// name -> entry, from a sorted listing (which is freed).
QMap<QString, Entry> entriesOf(ArrayFileInfo a) {
  // A failed listing has a count of -1, so the loop is skipped and the map comes back empty, just
  // as for an empty folder. Tests that must tell the two apart read count themselves.
  QMap<QString, Entry> out;
  for (int i = 0; i < a.count; ++i) {
    const YrimFSOneFileInfo* it = a.items[i];
    // insert keeps one entry per name, the later one, so the map's size counts distinct names
    // rather than items.
    out.insert(it->name.toString(), {char(it->kind), it->size, it->permissions, it->modified.toString(),
                                     it->created.toString(), it->lastAccessed.toString()});
  }
  // The caller hands its listing over: it must not clear it or read its items after this call.
  a.clear();
  return out;
}

// Keeps duplicates and order, which the map of entriesOf loses, and takes over the listing in the
// same way.
QStringList namesInOrder(ArrayFileInfo a) {
  QStringList out;
  for (int i = 0; i < a.count; ++i) out << a.items[i]->name.toString();
  a.clear();
  return out;
}

// Runs with TZ set to zone, then puts the test zone back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    // The text is copied into old_ before setenv runs, because the pointer from getenv may no
    // longer be valid once the variable is changed.
    old_ = old ? old : "";
    setenv("TZ", zone, 1);
    // tzset makes the C library read TZ again. It has to follow setenv, or local times could still
    // be worked out for the former zone.
    tzset();
  }
  ~ZoneScope() {
    setenv("TZ", old_.constData(), 1);
    tzset();
  }

 private:
  QByteArray old_;
};

// The two timevals are access time and modification time, in that order. A failing ASSERT leaves
// just this helper, which is why it returns void; the calling test goes on.
void setTimes(const QString& path, time_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(QFile::encodeName(path).constData(), tv), 0);
}

// Checks the shape and not the values: 8 digits, a blank and 8 characters of clock time make the
// 17 characters that TimesAreLocalTimeTexts expects.
const QRegularExpression kTimeText(QStringLiteral("^\\d{8} \\d\\d:\\d\\d:\\d\\d$"));

// ---- Local folders ----

TEST(LocalListing, EntriesWithKindsSizesAndPermissions) {
  const QString dir = testsupport::makeTempDir(q("list"));
  ASSERT_TRUE(testsupport::writeFile(dir + q("/a.csv"), "12345"));
  ASSERT_TRUE(testsupport::writeFile(dir + q("/.hidden"), "xy"));
  ASSERT_TRUE(testsupport::writeFile(dir + q("/ro.txt"), "abc"));
  ASSERT_TRUE(testsupport::writeFile(dir + q("/.ro-hidden"), ""));
  ASSERT_TRUE(testsupport::writeFile(dir + q("/sp\xc3\xa9 cial &<.txt"), "1"));
  ASSERT_TRUE(QDir().mkpath(dir + q("/sub")));
  ASSERT_TRUE(QDir().mkpath(dir + q("/.hsub")));
  ASSERT_EQ(chmod(QFile::encodeName(dir + q("/ro.txt")).constData(), 0444), 0);
  ASSERT_EQ(chmod(QFile::encodeName(dir + q("/.ro-hidden")).constData(), 0444), 0);

  // The permissions add up: a plain file has 6, chmod 0444 takes 2 away, a directory has 7 and a
  // leading dot adds 8. So .ro-hidden is 6 - 2 + 8 = 12 and .hsub is 7 + 8 = 15. A directory's
  // size is 0.
  const struct {
    const char* name;
    char kind;
    int64_t size;
    int permissions;
  } expected[] = {
      {"a.csv", 'F', 5, 6},   {".hidden", 'F', 2, 14}, {"ro.txt", 'F', 3, 4}, {".ro-hidden", 'F', 0, 12},
      {"sp\xc3\xa9 cial &<.txt", 'F', 1, 6}, {"sub", 'D', 0, 7}, {".hsub", 'D', 0, 15},
  };
  // Both passes compare with the same table: for a local folder the sizes are right even when they
  // were not asked for.
  for (bool wantSizes : {true, false}) {
    YrimFileInfo f(nullptr, dir);
    const QMap<QString, Entry> got = entriesOf(f.sortedDirectory(wantSizes));
    ASSERT_EQ(got.size(), int(sizeof(expected) / sizeof(expected[0])));
    for (const auto& e : expected) {
      // Checked first because operator[] on a const map gives a default Entry for an unknown name,
      // which would show up as several misleading mismatches.
      ASSERT_TRUE(got.contains(q(e.name))) << e.name;
      const Entry& g = got[q(e.name)];
      EXPECT_EQ(g.kind, e.kind) << e.name;
      EXPECT_EQ(g.size, e.size) << e.name;
      EXPECT_EQ(g.permissions, e.permissions) << e.name;
      EXPECT_TRUE(kTimeText.match(g.modified).hasMatch()) << e.name;
      EXPECT_TRUE(kTimeText.match(g.created).hasMatch()) << e.name;
      EXPECT_TRUE(kTimeText.match(g.accessed).hasMatch()) << e.name;
    }
  }
}

TEST(LocalListing, TimesAreLocalTimeTexts) {
  const QString dir = testsupport::makeTempDir(q("times"));
  const QString file = dir + q("/f.csv");
  ASSERT_TRUE(testsupport::writeFile(file, "x"));
  const time_t t = 1709629623;  // 2024-03-05 09:07:03 UTC
  setTimes(file, t);
  // POSIX zone texts count westward, so the signs look reversed. XST-1 is one hour ahead of UTC
  // and gives 10:07:03; YST+10 is ten hours behind, and 09:07:03 less ten hours falls on the
  // evening before, 20240304 23:07:03.
  const struct {
    const char* zone;
    const char* text;
  } cases[] = {{"UTC", "20240305 09:07:03"}, {"XST-1", "20240305 10:07:03"}, {"YST+10", "20240304 23:07:03"}};
  for (const auto& c : cases) {
    // The zone must be set before the listing is made, since the entry already holds its times as
    // text.
    ZoneScope zone(c.zone);
    YrimFileInfo f(nullptr, dir);
    int count = 0;
    const YrimFSOneFileInfo* item = f.listDirectory(true, &count);
    ASSERT_NE(item, nullptr);
    // A local listing that could be opened reports -2 whatever it holds, here one entry and
    // further down none. The count therefore cannot serve as a loop limit; nextItem returning null
    // marks the end.
    EXPECT_EQ(count, -2);
    EXPECT_EQ(item->modified.toString(), q(c.text)) << c.zone;
    // The creation time is left out of the comparison because utimes cannot set it.
    EXPECT_EQ(item->lastAccessed.toString(), q(c.text)) << c.zone;
    EXPECT_EQ(item->modified.length, 17);
    EXPECT_EQ(f.nextItem(), nullptr);
  }
}

TEST(LocalListing, EmptyMissingAndWalkedListings) {
  const QString dir = testsupport::makeTempDir(q("walk"));
  YrimFileInfo empty(nullptr, dir);
  // Must run while the folder is still empty; the files are written further down. An empty folder
  // gives count 0 and a missing one -1, both with null items, so count is what tells them apart.
  ArrayFileInfo a = empty.sortedDirectory(true);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.items, nullptr);
  int count = 0;
  // Null alone does not mean failure: count is -2 for the empty folder here and -1 for the missing
  // one below.
  EXPECT_EQ(empty.listDirectory(true, &count), nullptr);
  EXPECT_EQ(count, -2);

  YrimFileInfo missing(nullptr, dir + q("/none"));
  a = missing.sortedDirectory(true);
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(a.items, nullptr);
  EXPECT_EQ(missing.listDirectory(true, &count), nullptr);
  EXPECT_EQ(count, -1);

  // More entries than the first array holds; every one handed out once, "." and ".." never.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(testsupport::writeFile(dir + QStringLiteral("/f%1").arg(i), "x"));
  YrimFileInfo f(nullptr, dir);
  QStringList walked;
  for (YrimFSOneFileInfo* it = f.listDirectory(false, &count); it; it = f.nextItem()) walked << it->name.toString();
  EXPECT_EQ(f.nextItem(), nullptr);
  EXPECT_EQ(walked.size(), 300);
  EXPECT_FALSE(walked.contains(q(".")));
  EXPECT_FALSE(walked.contains(q("..")));
  QStringList sorted = namesInOrder(f.sortedDirectory(true));
  // Compared before removeDuplicates, so that order and repeats both matter. The folder is not
  // changed between the two passes.
  EXPECT_EQ(sorted, walked) << "the array keeps the order of the listing";
  // 300 names before and 300 after removing duplicates means that no name came twice and none was
  // lost.
  walked.removeDuplicates();
  EXPECT_EQ(walked.size(), 300);

  // A listing closed early, or replaced by setFile, hands out nothing more.
  ASSERT_NE(f.listDirectory(true, &count), nullptr);
  f.closeListDirectory();
  EXPECT_EQ(f.nextItem(), nullptr);
  ASSERT_NE(f.listDirectory(true, &count), nullptr);
  // The new path exists, so the null that follows comes from the listing being dropped and not
  // from a bad path.
  f.setFile(dir + q("/f1"));
  EXPECT_EQ(f.nextItem(), nullptr);
}

TEST(LocalListing, PackedItemsAreIndependentCopies) {
  const QString dir = testsupport::makeTempDir(q("pack"));
  ASSERT_TRUE(testsupport::writeFile(dir + q("/long name.csv"), "abc"));
  YrimFileInfo f(nullptr, dir);
  // The count pointer may be null when the caller has no use for it.
  YrimFSOneFileInfo* item = f.listDirectory(true, nullptr);
  ASSERT_NE(item, nullptr);
  // An empty name keeps the item's own name; any other text replaces it, while size and times are
  // carried over.
  YrimFSOneFileInfo* same = packFileInfo(item, QString());
  YrimFSOneFileInfo* renamed = packFileInfo(item, q("other"));
  // The listing is closed before the copies are read, which shows that they do not lean on its
  // memory.
  f.closeListDirectory();
  EXPECT_EQ(same->name.toString(), q("long name.csv"));
  EXPECT_EQ(renamed->name.toString(), q("other"));
  EXPECT_EQ(renamed->size, 3);
  EXPECT_EQ(renamed->modified.toString(), same->modified.toString());
  EXPECT_EQ(renamed->next, nullptr);
  // Packed items belong to the caller and are freed one by one. The item they were made from
  // belongs to the listing and is not freed here.
  freeFileInfo(same);
  freeFileInfo(renamed);
}

// ---- The S3 drive ----

class S3Listing : public S3DriveTest {
 protected:
  void put(const QString& key, const QByteArray& data = "x") { ASSERT_TRUE(server().putObject(bucket(), key, data)); }
  // The YrimFileInfo is gone when this returns, so the array has to stay valid without it. The
  // caller frees the array.
  ArrayFileInfo list(const char* path) {
    YrimFileInfo f(&gp, q(path));
    return f.sortedDirectory(true);
  }
};

TEST_F(S3Listing, DirectoriesAreCommonPrefixesAndTheMarkerIsNotListed) {
  // This key equals the prefix that is asked for, so S3 returns it among the contents. Its name
  // below the folder would be empty, hence it must be left out.
  put(q("a/"), "");
  put(q("a/x.csv"), "12345");
  put(q("a/sub/y.csv"));
  // Begins with "a" but not with "a/": it would turn up under s3:/a if the prefix were sent
  // without its slash.
  put(q("ab.csv"));
  // A closing slash or a capital S changes nothing: the three spellings lead to the same request.
  for (const char* path : {"s3:/a", "s3:/a/", "S3:/a"}) {
    server().clearRequests();
    ArrayFileInfo a = list(path);
    ASSERT_EQ(a.count, 2) << path;
    // The reply holds x.csv among its contents and sub among its common prefixes. Entries come out
    // last first, which puts the directory in front.
    const YrimFSOneFileInfo* d = a.items[0];
    const YrimFSOneFileInfo* f = a.items[1];
    EXPECT_EQ(d->name.toString(), q("sub"));
    EXPECT_EQ(d->kind, 'D');
    EXPECT_EQ(d->size, 0);
    EXPECT_EQ(d->permissions, 7);
    // A common prefix carries no time in an S3 reply, so the text stays empty.
    EXPECT_EQ(d->modified.length, 0);
    EXPECT_EQ(f->name.toString(), q("x.csv"));
    EXPECT_EQ(f->kind, 'F');
    EXPECT_EQ(f->size, 5);
    EXPECT_EQ(f->permissions, 7);
    EXPECT_TRUE(kTimeText.match(f->modified.toString()).hasMatch()) << f->modified.toString().toStdString();
    // S3 gives one time per object, its last change, which serves as the creation time too; there
    // is no access time to report.
    EXPECT_EQ(f->created.toString(), f->modified.toString());
    EXPECT_EQ(f->lastAccessed.length, 0);
    a.clear();
    const auto reqs = server().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].url, q("/") + bucket() + q("?delimiter=%2F&list-type=2&prefix=a%2F"));
    EXPECT_TRUE(reqs[0].refused.isEmpty());
  }
  ArrayFileInfo root = list("s3:/");
  EXPECT_EQ(namesInOrder(root), (QStringList{q("a"), q("ab.csv")}));
}

TEST_F(S3Listing, PagingReturnsEveryKeyOnceInReverseOrder) {
  // With two keys to a page, seven keys take 2 + 2 + 2 + 1, hence the four requests checked below.
  ASSERT_TRUE(server().setListMaxKeys(2));
  QStringList expected;
  for (int i = 0; i < 7; ++i) {
    put(QStringLiteral("d/p%1").arg(i));
    expected.prepend(QStringLiteral("p%1").arg(i));
  }
  YrimFileInfo f(&gp, q("s3:/d"));
  int count = 0;
  QStringList walked;
  for (YrimFSOneFileInfo* it = f.listDirectory(true, &count); it; it = f.nextItem()) walked << it->name.toString();
  // Unlike a local listing, S3 reports the real number. The last key also comes out first, so the
  // four pages must have been read before the first item is handed out.
  EXPECT_EQ(count, 7);
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(f.nextItem(), nullptr);
  EXPECT_EQ(f.nextItem(), nullptr);
  // Taken before the second listing at the end, which sends requests of its own.
  const auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].url.contains(q("continuation-token")));
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_TRUE(reqs[i].url.startsWith(q("/") + bucket() + q("?continuation-token="))) << reqs[i].url.toStdString();
    // Cuts out the text between "continuation-token=" and the next "&". A bare "+", "/" or "=" in
    // it would mean that the token was not percent-encoded.
    const QString token = reqs[i].url.section(q("continuation-token="), 1).section(q("&"), 0, 0);
    EXPECT_FALSE(token.contains(QLatin1Char('+')) || token.contains(QLatin1Char('/')) || token.contains(QLatin1Char('=')))
        << token.toStdString();
    EXPECT_TRUE(reqs[i].refused.isEmpty()) << reqs[i].refused.toStdString();
  }
  EXPECT_EQ(namesInOrder(f.sortedDirectory(false)), expected);
}

TEST_F(S3Listing, KeysKeepTheirBlanksAndSpecialCharacters) {
  // The name of blanks only and those with a blank at either end would be lost or changed if the
  // texts of the XML reply were trimmed.
  const QStringList names = {q("my file.csv"), q("caf\xc3\xa9.csv"), q("a&b<c>.csv"), q("   "), q(" lead"), q("trail ")};
  for (const QString& n : names) put(q("k/") + n);
  put(q("k/sub dir/x"));
  const QMap<QString, Entry> got = entriesOf(list("s3:/k"));
  ASSERT_EQ(got.size(), names.size() + 1) << QStringList(got.keys()).join(q("|")).toStdString();
  for (const QString& n : names) EXPECT_TRUE(got.contains(n)) << n.toStdString();
  EXPECT_EQ(got.value(q("sub dir")).kind, 'D');
}

TEST_F(S3Listing, EmptyAndFailedListings) {
  // A prefix without keys is a good reply with nothing in it: count 0, where the refused listing
  // below gives -1.
  ArrayFileInfo a = list("s3:/nothing");
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.items, nullptr);
  put(q("d/x"));
  // Changed after the object is stored, so that what fails below is the request of the listing.
  drive.password = "wrong";
  LogCapture log;
  YrimFileInfo f(&gp, q("s3:/d"));
  int count = 0;
  EXPECT_EQ(f.listDirectory(true, &count), nullptr);
  EXPECT_EQ(count, -1);
  a = f.sortedDirectory(true);
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(a.items, nullptr);
  EXPECT_TRUE(log.contains(q("ERROR S3"))) << log.all().toStdString();
}

// The length is taken from the body as given. A body cut short by a test is thus still a complete
// HTTP reply, and the damage lies in the XML alone.
QByteArray canned(const QByteArray& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/xml\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The prefix is fixed at d/, so the tests list s3:/d. This outer Prefix uses the same tag as those
// inside CommonPrefixes, yet it must not turn into an entry.
QByteArray page(const QByteArray& inside) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<Name>b</Name><Prefix>d/</Prefix>" +
         inside + "</ListBucketResult>";
}

// The key goes into the XML unescaped, so it must not hold "&" or "<".
QByteArray contents(const char* key, const char* time = "2024-03-05T09:07:03.000Z") {
  return QByteArray("<Contents><Key>") + key + "</Key><LastModified>" + time + "</LastModified><Size>3</Size></Contents>";
}

class CannedListing : public ::testing::Test {
 protected:
  // loadCurl returns something true on failure, hence ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(loadCurl(curlFunctions())); }
  void useServer(const CannedHttpServer& s) {
    testsupport::useCannedDrive(gp.s3Drive, s);
  }
  GlobalParameters gp;
};

TEST_F(CannedListing, PagesComeLastFirstAndTheTokenIsEncoded) {
  // The replies are used in order, one per request: p1 and p2, then q1 and the prefix s. Read
  // backwards over both pages this gives s, q1, p2, p1.
  CannedHttpServer s({canned(page(contents("d/p1") + contents("d/p2") +
                                  "<NextContinuationToken>a+b/c=</NextContinuationToken><IsTruncated>true</IsTruncated>")),
                      canned(page(contents("d/q1") + "<CommonPrefixes><Prefix>d/s/</Prefix></CommonPrefixes>"))});
  useServer(s);
  YrimFileInfo f(&gp, q("s3:/d/"));
  EXPECT_EQ(namesInOrder(f.sortedDirectory(true)), (QStringList{q("s"), q("q1"), q("p2"), q("p1")}));
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].startsWith("GET /b?delimiter=%2F&list-type=2&prefix=d%2F HTTP/1.1\r\n")) << reqs[0].constData();
  // The token a+b/c= has to travel as a%2Bb%2Fc%3D; a bare "+" could be read as a blank.
  EXPECT_TRUE(reqs[1].startsWith("GET /b?continuation-token=a%2Bb%2Fc%3D&delimiter=%2F&list-type=2&prefix=d%2F HTTP/1.1"))
      << reqs[1].constData();
}

TEST_F(CannedListing, ServerTimesAreKeptAsUtcWhateverTheZone) {
  // One reply for each zone of the loop, since each pass makes one request.
  CannedHttpServer s({canned(page(contents("d/a") + contents("d/short", "2024-03"))),
                      canned(page(contents("d/a") + contents("d/short", "2024-03")))});
  useServer(s);
  for (const char* zone : {"UTC", "XST-5"}) {
    ZoneScope z(zone);
    YrimFileInfo f(&gp, q("s3:/d"));
    ArrayFileInfo a = f.sortedDirectory(true);
    ASSERT_EQ(a.count, 2) << zone;
    EXPECT_EQ(a.items[1]->name.toString(), q("a"));
    // Differs from local files, whose times follow the zone: converted to XST-5 this would read
    // 14:07:03. The digits of the server's text are kept, and the milliseconds are dropped.
    EXPECT_EQ(a.items[1]->modified.toString(), q("20240305 09:07:03")) << zone;
    EXPECT_EQ(a.items[0]->modified.length, 0) << "a time too short to read is left empty";
    a.clear();
  }
}

TEST_F(CannedListing, ACutReplyGivesWhatItHolds) {
  QByteArray cut = page(contents("d/a") + contents("d/b"));
  // Keeps the "d" of the second key and nothing after it. The first entry is whole and the second
  // is never closed, so one name remains, and the listing still counts as a success.
  cut.truncate(cut.indexOf("d/b") + 1);
  CannedHttpServer s({canned(cut)});
  useServer(s);
  YrimFileInfo f(&gp, q("s3:/d"));
  EXPECT_EQ(namesInOrder(f.sortedDirectory(true)), (QStringList{q("a")}));
}

TEST_F(CannedListing, ARepeatedTokenEndsTheListingAsAFailure) {
  const QByteArray same = canned(page(contents("d/a") + "<NextContinuationToken>t</NextContinuationToken>"));
  // The first reply brings t, and the request made with t brings t again, so it stops after two.
  // The third reply is there so that one request too many would be answered and counted.
  CannedHttpServer s({same, same, same});
  useServer(s);
  LogCapture log;
  YrimFileInfo f(&gp, q("s3:/d"));
  ArrayFileInfo a = f.sortedDirectory(true);
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(s.requests().size(), 2u);
  EXPECT_TRUE(log.contains(q("repeats its continuation token")));
}

TEST_F(CannedListing, TokensGoingRoundInACircleEndTheListingAsAFailure) {
  const QByteArray one = canned(page(contents("d/a") + "<NextContinuationToken>t1</NextContinuationToken>"));
  const QByteArray two = canned(page(contents("d/b") + "<NextContinuationToken>t2</NextContinuationToken>"));
  // The third reply brings t1 again after t2. Comparing with the previous token alone would miss
  // this, so earlier tokens have to be remembered as well.
  CannedHttpServer s({one, two, one, two, one});
  useServer(s);
  LogCapture log;
  YrimFileInfo f(&gp, q("s3:/d"));
  ArrayFileInfo a = f.sortedDirectory(true);
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(s.requests().size(), 3u);
  EXPECT_TRUE(log.contains(q("repeats its continuation token")));
}

TEST_F(CannedListing, AReplyFarLargerThanAnyPageIsNotCollected) {
  // 40 MiB of keys: no listing page holds that much.
  QByteArray keys;
  const QByteArray one = contents("d/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  while (keys.size() < (40 << 20)) keys += one;
  CannedHttpServer s({canned(page(keys))});
  useServer(s);
  LogCapture log;
  YrimFileInfo f(&gp, q("s3:/d"));
  ArrayFileInfo a = f.sortedDirectory(true);
  // An oversized reply fails as a whole, whereas a cut one gives the entries it holds.
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(a.items, nullptr);
  EXPECT_TRUE(log.contains(q("the reply is larger than"))) << log.all().toStdString();
}

}  // namespace
