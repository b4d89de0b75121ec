#pragma once
// The settings of the S3 drive: the one bucket that paths beginning with "s3:" name. Each
// GlobalParameters holds one record; the S3 streams and the file-system facade read it while
// a graph runs, and it changes only while a graph is loaded.
//
// The request fields (scheme to bucket) are what requests use. The four entered texts are the
// graph's own settings as written in its "s3" element: they are what the XML writer writes, so
// a graph saved again keeps its element, and settings taken from the environment never reach
// a graph file.

#include <QByteArray>
#include <QString>

class XMLNode;

class S3DriveConfig {
 public:
  S3DriveConfig() = default;  // local false, every text empty

  // Back to the state of a new record.
  void clear();
  void copyFrom(const S3DriveConfig& other);

  // Fills scheme, host, prefix and bucket from a URL "scheme://host[/bucket]". Only an
  // explicit "http://" is plain; "https://" or no scheme at all gives "https://".
  void setUrl(const QString& url);
  // scheme + host + "/" + prefix: a request for object key K goes to baseUrl() + K, and its
  // canonical path is "/" + prefix + K.
  QByteArray baseUrl() const;

  // Appends the element "s3" of the entered texts to out (the GlobalParameters writer's
  // UTF-16 text), or nothing when all four are empty. plainPassword: the graph file is
  // enciphered as a whole, so the password is written as it is; otherwise it is written
  // enciphered, as the Base64 of its EncryptedStream, with ep='1'.
  void save(bool plainPassword, QString& out) const;
  // Reads the child "s3" of a GlobalParameters element when it is marked local='1': the
  // request fields and the entered texts (an ep='1' password is deciphered; a missing password
  // attribute leaves the password as it was). Otherwise the entered texts are emptied and the
  // settings come from the environment (loadFromEnvironment). An empty node reads the
  // environment.
  void loadFromXML(const XMLNode& globalParameters);
  // Reads "YrimS3FS" = "url;region;login;password": local := false; with fewer than four
  // fields nothing else changes; an empty fourth field keeps the password; a fourth field
  // "0" + text is a plain password, any other first character is followed by the Base64 of
  // an EncryptedStream. The entered texts are left alone, so that the environment's
  // credentials are never written into a graph.
  void loadFromEnvironment();

  bool local = false;     // the graph carries its own drive settings
  QByteArray scheme;      // "https://" or "http://"
  QByteArray host;        // host name, and port when the URL gives one
  QByteArray prefix;      // bucket + "/" for a path-style URL; empty when the host names the bucket
  QByteArray region;      // signing region, UTF-8
  QByteArray login;       // access key id, UTF-8
  QByteArray password;    // secret access key, UTF-8; plain in memory, never logged
  QByteArray bucket;      // the URL's path, or the host name's first label

  // The settings as entered in the graph's "s3" element.
  QString enteredUrl;
  QString enteredRegion;
  QString enteredLogin;
  QString enteredPassword;  // plain; never logged
};
