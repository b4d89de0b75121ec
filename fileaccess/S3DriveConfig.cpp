#include "fileaccess/S3DriveConfig.h"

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
  const int slash = u.indexOf('/', searchFrom);
  QByteArray path = slash < 0 ? QByteArray() : u.mid(slash + 1);
  // A trailing "/" would double the separator in every object path ("bucket//key").
  while (path.endsWith('/')) path.chop(1);
  if (path.isEmpty()) {
    // The host names the bucket: its first label.
    host = slash < 0 ? u.mid(hostStart) : u.mid(hostStart, slash - hostStart);
    prefix.clear();
    const int dot = host.indexOf('.');
    bucket = dot < 0 ? QByteArray() : host.left(dot);
    return;
  }
  host = u.mid(hostStart, slash - hostStart);
  bucket = path;
  prefix = bucket + '/';
}

QByteArray S3DriveConfig::baseUrl() const { return scheme + host + '/' + prefix; }
