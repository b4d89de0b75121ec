/*
 * Checks where a drive gets its settings from and what it writes back. loadFromXML() takes them
 * from an s3 element marked local, and otherwise falls back to the "YrimS3FS" environment variable
 * that loadFromEnvironment() reads. Request fields such as login and password are kept apart from
 * the entered texts, and save() writes the latter, so settings from the environment never end up
 * in a graph. The variable is shared by the whole process, so tests that depend on it hold an
 * S3Environment while they run.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include <cstdlib>

#include "fileaccess/S3DriveConfig.h"
#include "foundation/EncryptedStream.h"
#include "foundation/XMLNode.h"

namespace {

// Sets "YrimS3FS" for one test and restores the previous state.
class S3Environment {
 public:
  // Null unsets the variable, which is a different case from setting it to an empty text.
  explicit S3Environment(const char* value) {
    const char* old = std::getenv("YrimS3FS");
    // Remembered separately from the text, because an empty old value and an unset variable would
    // otherwise look the same on restoring.
    had_ = old != nullptr;
    // Copied into a QByteArray, since the pointer from getenv() may no longer be valid after
    // setenv() or unsetenv().
    if (had_) old_ = old;
    if (value) setenv("YrimS3FS", value, 1);
    else unsetenv("YrimS3FS");
  }
  // Runs also when an ASSERT leaves the test early, so the next test finds the variable as it was.
  ~S3Environment() {
    if (had_) setenv("YrimS3FS", old_.constData(), 1);
    else unsetenv("YrimS3FS");
  }

 private:
  bool had_ = false;
  QByteArray old_;
};

XMLNode parseGlobalParameters(const QString& xml) {
  return XMLNode::parseString(reinterpret_cast<const char16_t*>(xml.utf16()), u"GlobalParameters");
}

// Gives a drive a password beforehand, so a test can tell a password that was kept from one that
// was emptied.
S3DriveConfig withPassword(const char* pw) {
  S3DriveConfig d;
  d.password = pw;
  return d;
}

TEST(S3DriveEnvironment, FourFieldsFillTheRequestFields) {
  // The leading "0" of the fourth field marks a plain password and is not part of it. "0se;cret"
  // is cut at the ";", so "0se" gives "se" and "cret" becomes a fifth field that is not used.
  S3Environment env("https://s3.example.com/data;eu-west-1;AKID;0se;cret");
  S3DriveConfig d;
  // Set to true so that the check below sees the load reset it.
  d.local = true;
  d.loadFromEnvironment();
  EXPECT_FALSE(d.local);
  EXPECT_EQ(d.baseUrl(), "https://s3.example.com/data/");
  EXPECT_EQ(d.region, "eu-west-1");
  EXPECT_EQ(d.login, "AKID");
  // Fields are split at every ";": the password field ends at the next one.
  EXPECT_EQ(d.password, "se");
  // The entered texts are what save() writes; they stay empty for settings that came from the
  // environment.
  EXPECT_TRUE(d.enteredUrl.isEmpty() && d.enteredLogin.isEmpty() && d.enteredPassword.isEmpty());
}

struct EnvCase {
  const char* name;
  const char* value;  // null: unset
  const char* host;
  const char* login;
  const char* password;  // the record starts with "old"
};

class S3DriveEnvironmentCases : public ::testing::TestWithParam<EnvCase> {};

// Each record starts with the password "old" and is otherwise empty, so the table can show which
// fields a value touches.
TEST_P(S3DriveEnvironmentCases, ReadsWhatIsThere) {
  const EnvCase& c = GetParam();
  S3Environment env(c.value);
  S3DriveConfig d = withPassword("old");
  d.loadFromEnvironment();
  EXPECT_FALSE(d.local);
  EXPECT_EQ(d.host, QByteArray(c.host));
  EXPECT_EQ(d.login, QByteArray(c.login));
  EXPECT_EQ(d.password, QByteArray(c.password));
}

INSTANTIATE_TEST_SUITE_P(
    Values, S3DriveEnvironmentCases,
    ::testing::Values(EnvCase{"Unset", nullptr, "", "", "old"},
                      EnvCase{"Empty", "", "", "", "old"},
                      EnvCase{"ThreeFields", "https://h/b;r;login", "", "", "old"},
                      EnvCase{"EmptyFourthField", "https://h/b;r;login;", "h", "login", "old"},
                      EnvCase{"PlainPassword", "https://h/b;r;login;0pass word", "h", "login", "pass word"},
                      EnvCase{"PlainEmptyPassword", "https://h/b;r;login;0", "h", "login", ""},
                      EnvCase{"UndecipherablePassword", "https://h/b;r;login;1notbase64!", "h", "login", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(S3DriveEnvironment, AnEncipheredPasswordIsDeciphered) {
  // A leading "1" marks the rest as the Base64 text of an enciphered password. The non-ASCII
  // letter shows that the deciphered text is stored as UTF-8.
  const QByteArray value = "http://127.0.0.1:9000/b;us-east-1;AK;1" + encryptText(QStringLiteral("sëcret")).toBase64();
  S3Environment env(value.constData());
  S3DriveConfig d;
  d.loadFromEnvironment();
  EXPECT_EQ(d.password, QStringLiteral("sëcret").toUtf8());
  EXPECT_EQ(d.scheme, "http://");
}

TEST(S3DriveXML, ALocalElementGivesTheGraphItsOwnDrive) {
  // Holds other values for every setting, so anything taken from the environment by mistake would
  // show in the checks.
  S3Environment env("https://env.example/envbucket;env-region;ENVKEY;0envsecret");
  const QString pw = QString::fromLatin1(encryptText(QStringLiteral("graph secret")).toBase64());
  // LOCAL and S3 are in upper case here and in lower case in the other tests; both spellings must
  // be found. ep='1' marks the password as enciphered.
  const XMLNode gp = parseGlobalParameters(
      "<GlobalParameters><S3 LOCAL='1' url='https://s3.graph.example/gb' region='r1' login='GK' ep='1' password='" +
      pw + "'/></GlobalParameters>");
  ASSERT_FALSE(gp.isEmpty());
  S3DriveConfig d;
  d.loadFromXML(gp);
  EXPECT_TRUE(d.local);
  EXPECT_EQ(d.baseUrl(), "https://s3.graph.example/gb/");
  EXPECT_EQ(d.bucket, "gb");
  EXPECT_EQ(d.region, "r1");
  EXPECT_EQ(d.login, "GK");
  EXPECT_EQ(d.password, "graph secret");
  // A local element fills the entered texts too, with the password deciphered, so a later save()
  // can write the element again.
  EXPECT_EQ(d.enteredUrl, QStringLiteral("https://s3.graph.example/gb"));
  EXPECT_EQ(d.enteredPassword, QStringLiteral("graph secret"));
}

TEST(S3DriveXML, APlainPasswordAndMissingAttributes) {
  // With the variable unset, an empty field below can only come from the missing attribute.
  S3Environment env(nullptr);
  S3DriveConfig d = withPassword("kept");
  d.loadFromXML(parseGlobalParameters("<GlobalParameters><s3 local='1' password='a&amp;b'/></GlobalParameters>"));
  EXPECT_TRUE(d.local);
  // The entity is decoded on parsing, so "a&amp;b" arrives as "a&b".
  EXPECT_EQ(d.password, "a&b");
  EXPECT_TRUE(d.region.isEmpty() && d.login.isEmpty() && d.host.isEmpty());
  // Without a password attribute the password stays as it was.
  d.loadFromXML(parseGlobalParameters("<GlobalParameters><s3 local='1' url='https://h/b'/></GlobalParameters>"));
  // The second load on the same record replaces the host but leaves the password of the first.
  EXPECT_EQ(d.password, "a&b");
  EXPECT_EQ(d.host, "h");
}

struct NotLocalCase {
  const char* name;
  const char* xml;
};

class S3DriveXMLNotLocal : public ::testing::TestWithParam<NotLocalCase> {};

// The record starts as a local drive with a stale entered URL. The load must drop both, or save()
// would write an s3 element for a drive that belongs to the environment.
TEST_P(S3DriveXMLNotLocal, ReadsTheEnvironmentAndKeepsNothingToWrite) {
  S3Environment env("https://env.example/envbucket;env-region;ENVKEY;0envsecret");
  S3DriveConfig d;
  d.enteredUrl = QStringLiteral("https://stale/x");
  d.local = true;
  // A null text stands for an empty node, the case of a graph without global parameters.
  d.loadFromXML(GetParam().xml ? parseGlobalParameters(QString::fromUtf8(GetParam().xml)) : XMLNode());
  EXPECT_FALSE(d.local);
  EXPECT_EQ(d.bucket, "envbucket");
  EXPECT_EQ(d.login, "ENVKEY");
  EXPECT_EQ(d.password, "envsecret");
  QString out;
  d.save(false, out);
  EXPECT_TRUE(out.isEmpty()) << out.toStdString();
}

// Presence of the element is not enough: without local, or with local='0', its url and login are
// passed over in favour of the environment.
INSTANTIATE_TEST_SUITE_P(
    Elements, S3DriveXMLNotLocal,
    ::testing::Values(NotLocalCase{"EmptyNode", nullptr},
                      NotLocalCase{"NoElement", "<GlobalParameters/>"},
                      NotLocalCase{"NotMarkedLocal",
                                   "<GlobalParameters><s3 url='https://g/b' login='G' password='p'/></GlobalParameters>"},
                      NotLocalCase{"LocalZero", "<GlobalParameters><s3 local='0' url='https://g/b'/></GlobalParameters>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills the entered texts alone and leaves the request fields empty, so the save tests show that
// save() does not depend on setUrl() having run.
S3DriveConfig entered(const char* url, const char* region, const char* login, const char* pw, bool local) {
  S3DriveConfig d;
  d.local = local;
  d.enteredUrl = QString::fromUtf8(url);
  d.enteredRegion = QString::fromUtf8(region);
  d.enteredLogin = QString::fromUtf8(login);
  d.enteredPassword = QString::fromUtf8(pw);
  return d;
}

struct SaveCase {
  const char* name;
  S3DriveConfig drive;
  bool plainPassword;
  const char* expected;
};

class S3DriveSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(S3DriveSave, WritesTheEnteredTexts) {
  // Starts with text already in place, because save() must append to it and not replace it.
  QString out = QStringLiteral("<GlobalParameters>\n");
  GetParam().drive.save(GetParam().plainPassword, out);
  EXPECT_EQ(out, QStringLiteral("<GlobalParameters>\n") + QString::fromUtf8(GetParam().expected));
}

// Empty texts leave out their attribute, and with nothing entered there is no element at all, even
// for a local drive. A drive that is not local but has an entered URL is still written, only
// without the local attribute.
INSTANTIATE_TEST_SUITE_P(
    Texts, S3DriveSave,
    ::testing::Values(
        SaveCase{"NothingEntered", entered("", "", "", "", true), false, ""},
        SaveCase{"AllButPassword", entered("https://h/b", "eu-west-1", "AK", "", true), false,
                 " <s3 local='1' url='https://h/b' region='eu-west-1' login='AK'/>\n"},
        SaveCase{"NotLocal", entered("https://h/b", "", "", "", false), false, " <s3 url='https://h/b'/>\n"},
        SaveCase{"Escaped", entered("https://h/a&b", "", "o'k<", "", true), false,
                 " <s3 local='1' url='https://h/a&amp;b' login='o&apos;k&lt;'/>\n"},
        SaveCase{"PlainPassword", entered("", "", "AK", "p&w", true), true,
                 " <s3 local='1' login='AK' password='p&amp;w'/>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(S3DriveSave, AnEncipheredPasswordReadsBackAndTheElementSurvivesASecondSave) {
  const S3DriveConfig d = entered("https://h.example/bk", "r", "AK", "my pässword", true);
  QString out;
  d.save(false, out);
  // Compares the part before the password value only; the enciphered text itself is checked by
  // reading it back below.
  ASSERT_TRUE(out.startsWith(" <s3 local='1' url='https://h.example/bk' region='r' login='AK' ep='1' password='"));
  EXPECT_FALSE(out.contains(QStringLiteral("pässword")));
  // Different values in the environment prove that the login and URL read back come from the saved
  // element.
  S3Environment env("https://env.example/e;er;EK;0es");
  S3DriveConfig back;
  back.loadFromXML(parseGlobalParameters("<GlobalParameters>" + out + "</GlobalParameters>"));
  EXPECT_EQ(back.password, QStringLiteral("my pässword").toUtf8());
  EXPECT_EQ(back.login, "AK");
  EXPECT_EQ(back.baseUrl(), "https://h.example/bk/");
  QString again;
  // Saves the drive that was read, not the one first entered. Asking for a plain password drops
  // ep='1' and writes the text itself.
  back.save(true, again);
  EXPECT_EQ(again, QStringLiteral(" <s3 local='1' url='https://h.example/bk' region='r' login='AK' password='my pässword'/>\n"));
}

}  // namespace
