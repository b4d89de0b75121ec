/*
 * Turns drive settings, from a graph's XML or from an environment variable, into the fields that
 * requests use, and writes the graph's own settings back. Both loaders pass the address through
 * setUrl, which splits it into scheme, host, prefix and bucket. loadFromXML falls back to
 * loadFromEnvironment when the graph has no drive marked as local. Only loadFromXML fills the
 * entered texts, and save writes from those alone.
 */
#include "fileaccess/S3DriveConfig.h"

#include <QStringList>

#include "foundation/EncryptedStream.h"
#include "foundation/ToXMLStringTool.h"
#include "foundation/XMLAttributes.h"
#include "foundation/XMLParserBase64Tool.h"

namespace {

// The text of an EncryptedStream kept as Base64; empty when it cannot be deciphered.
QString decipherBase64(const QString& base64) {
  XMLParserBase64Tool tool;
  int size = 0;
  const unsigned char* bytes = tool.decode(xmlText(base64), &size);
  QString text;
  if (bytes && size > 0) decryptText(reinterpret_cast<const char*>(bytes), size, &text);
  return text;
}

void appendAttribute(QString& out, const char* name, const QString& value, ToXMLStringTool& tool) {
  out += QLatin1Char(' ');
  out += QLatin1String(name);
  out += QLatin1String("='");
  const XMLSTR escaped = tool.toXML(xmlText(value));
  out += escaped ? QString::fromUtf16(escaped) : QString();
  out += QLatin1Char('\'');
}

}  // namespace

void S3DriveConfig::clear() { *this = S3DriveConfig(); }

void S3DriveConfig::copyFrom(const S3DriveConfig& other) { *this = other; }

void S3DriveConfig::setUrl(const QString& url) {
  const QByteArray u = url.toUtf8();
  int hostStart;
  int searchFrom;
  if (u.left(7).toLower() == "http://") {
    scheme = "http://";
    hostStart = 7;
    searchFrom = 8;
  } else if (u.left(8).toLower() == "https://") {
    scheme = "https://";
    hostStart = 8;
    searchFrom = 8;
  } else {
    // No scheme: the text is all host and path, and the connection stays encrypted.
    scheme = "https://";
    hostStart = 0;
    searchFrom = 0;
  }
  // The text "host/b//" has its slash at 4 and gives host "host", bucket "b" and prefix "b/".
  const int slash = u.indexOf('/', searchFrom);
  QByteArray path = slash < 0 ? QByteArray() : u.mid(slash + 1);
  // A trailing "/" would double the separator in every object path ("bucket//key").
  while (path.endsWith('/')) path.chop(1);
  if (path.isEmpty()) {
    // The host names the bucket: its first label.
    host = slash < 0 ? u.mid(hostStart) : u.mid(hostStart, slash - hostStart);
    prefix.clear();
    // Host "b.host" gives bucket "b"; a host without a dot leaves the bucket empty.
    const int dot = host.indexOf('.');
    bucket = dot < 0 ? QByteArray() : host.left(dot);
    return;
  }
  host = u.mid(hostStart, slash - hostStart);
  bucket = path;
  prefix = bucket + '/';
}

QByteArray S3DriveConfig::baseUrl() const { return scheme + host + '/' + prefix; }

void S3DriveConfig::save(bool plainPassword, QString& out) const {
  if (enteredUrl.isEmpty() && enteredRegion.isEmpty() && enteredLogin.isEmpty() && enteredPassword.isEmpty()) {
    return;
  }
  ToXMLStringTool tool;
  out += QLatin1String(" <s3");
  // Without this mark loadFromXML ignores the element and turns to the environment.
  if (local) out += QLatin1String(" local='1'");
  if (!enteredUrl.isEmpty()) appendAttribute(out, "url", enteredUrl, tool);
  if (!enteredRegion.isEmpty()) appendAttribute(out, "region", enteredRegion, tool);
  if (!enteredLogin.isEmpty()) appendAttribute(out, "login", enteredLogin, tool);
  if (enteredPassword.isEmpty()) {
    out += QLatin1String("/>\n");
  } else if (plainPassword) {
    appendAttribute(out, "password", enteredPassword, tool);
    out += QLatin1String("/>\n");
  } else {
    out += QLatin1String(" ep='1' password='");
    // Base64 has no character that needs escaping, so the text goes between the quotes directly.
    out += QString::fromLatin1(encryptText(enteredPassword).toBase64());
    out += QLatin1String("'/>\n");
  }
}

void S3DriveConfig::loadFromXML(const XMLNode& globalParameters) {
  const XMLNode s3 = globalParameters.getChildNode(u"s3");
  if (s3.isEmpty() || !xmltob(s3.getAttribute(u"local"), 0)) {
    // The graph has no drive of its own: nothing of it is kept to be written back.
    enteredUrl.clear();
    enteredRegion.clear();
    enteredLogin.clear();
    enteredPassword.clear();
    loadFromEnvironment();
    return;
  }
  local = true;
  enteredUrl = attributeText(s3, u"url");
  enteredRegion = attributeText(s3, u"region");
  enteredLogin = attributeText(s3, u"login");
  // An empty url is passed on too and leaves host empty, which listObjectsPage checks for before
  // it sends anything.
  setUrl(enteredUrl);
  region = enteredRegion.toUtf8();
  login = enteredLogin.toUtf8();
  const QString pw = attributeText(s3, u"password");
  // Region and login are replaced even when their attributes are missing; the password only when
  // its attribute is there.
  if (!pw.isNull()) {
    enteredPassword = xmltob(s3.getAttribute(u"ep"), 0) ? decipherBase64(pw) : pw;
    password = enteredPassword.toUtf8();
  }
}

void S3DriveConfig::loadFromEnvironment() {
  local = false;
  const QString value = qEnvironmentVariable("YrimS3FS");
  // Returning here leaves the request fields as they were; only local has changed.
  if (value.isEmpty()) return;
  const QStringList fields = value.split(QLatin1Char(';'));
  if (fields.size() < 4) return;
  setUrl(fields[0]);
  region = fields[1].toUtf8();
  login = fields[2].toUtf8();
  const QString& pw = fields[3];
  if (pw.isEmpty()) return;
  // The first character is a marker and not part of the password: "0abc" gives "abc".
  if (pw.at(0) == QLatin1Char('0')) {
    password = pw.mid(1).toUtf8();
  } else {
    password = decipherBase64(pw.mid(1)).toUtf8();
  }
}
