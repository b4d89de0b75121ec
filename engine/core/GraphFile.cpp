/*
 * Turns the bytes of a graph file into an XML tree, and a body text back into a file. Reading runs
 * from readGraphFile through parseGraphFileContent to decodeGraphFileText; an encrypted root sends
 * the original bytes on to decipherGraphFileBody, and its result is parsed a second time. Writing
 * takes two calls: writeGraphFileHeader hands out an open file, and writeGraphFileTrailer finishes
 * and deletes it. Both work out the encoding from gp by themselves, so gp->crypted and
 * gp->fileEncoding must not change in between.
 */
#include "engine/core/GraphFile.h"

#include <QtEndian>

#include <climits>
#include <memory>

#include "engine/core/GlobalParameters.h"
#include "fileaccess/MyReadFileLocal.h"
#include "fileaccess/MyWriteFile.h"
#include "fileaccess/ReplacingWriteFile.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/Digests.h"
#include "foundation/EncryptedStream.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// The encrypted header is 80 units long with a four-character version; a longer version
// only moves the zero unit that ends it.
constexpr int kFirstUnitOfCipherSearch = 80;

// UTF-16 little-endian units from byte start, up to the first zero unit or the last whole
// unit of the bytes.
QString decodeUtf16LE(const QByteArray& bytes, int start) {
  // The division drops half a unit. With the two zero bytes decodeGraphFileText adds, FF FE 41 00
  // 42 becomes seven bytes, so (7 - 2) / 2 = 2 units and the odd last byte still reads as 0x0042:
  // "AB".
  const int units = (bytes.size() - start) / 2;
  const uchar* p = reinterpret_cast<const uchar*>(bytes.constData()) + start;
  int length = 0;
  while (length < units && (p[2 * length] | p[2 * length + 1]) != 0) ++length;
  QString out(length, Qt::Uninitialized);
  QChar* q = out.data();
  // Joining the bytes by hand, low byte first, gives the same text whatever the byte order or
  // alignment of the machine.
  for (int i = 0; i < length; ++i) q[i] = QChar(char16_t(p[2 * i] | (p[2 * i + 1] << 8)));
  return out;
}

// UTF-8 from byte start up to the first zero byte.
QString decodeUtf8(const QByteArray& bytes, int start) {
  const int n = bytes.size() - start;
  if (n <= 0) return QString();
  const char* p = bytes.constData() + start;
  // The scan is bounded by n, so text without a zero byte is not read past its end.
  return QString::fromUtf8(p, int(qstrnlen(p, uint(n))));
}

// Surrogate pairs pass through as two units; neither a mark nor an ending zero is added.
QByteArray utf16LEBytes(const QString& s) {
  QByteArray out(s.size() * 2, Qt::Uninitialized);
  uchar* p = reinterpret_cast<uchar*>(out.data());
  for (int i = 0; i < s.size(); ++i) qToLittleEndian<quint16>(s.at(i).unicode(), p + 2 * i);
  return out;
}

void logParseError(const QString& fileName, const XMLResults& r, bool withPlace) {
  QString line = QStringLiteral("ERROR: xml-parsing-error in file '") + fileName + QStringLiteral("': ") +
                 QString::fromUtf16(XMLNode::getError(r.error));
  if (withPlace) line += QStringLiteral(" at Line %1, Column %2").arg(r.line).arg(r.column);
  MainUI::addLog(MainUI::Error, line + QLatin1Char('\n'));
}

// Parses text asking for the element tag; the empty node when the parse failed.
XMLNode parseAs(const QString& text, const char16_t* tag, XMLResults* r) {
  // One XMLResults serves both parses of an encrypted graph, so what the first left must be
  // cleared before the second.
  r->error = eXMLErrorNone;
  r->line = 0;
  r->column = 0;
  XMLNode node = XMLNode::parseString(xmlText(text), tag, r);
  // A parse without error that yields no node gets a code of its own, so that the log line has a
  // reason to give.
  if (r->error == eXMLErrorNone && node.isEmpty()) r->error = eXMLErrorFirstTagNotFound;
  // Codes below eXMLErrorEmpty are tolerated: the node is returned, and callers look only at
  // whether it is empty.
  if (int(r->error) >= int(eXMLErrorEmpty)) return XMLNode::emptyNode();
  return node;
}

bool writeAll(MyWriteFile* file, const QByteArray& bytes) { return file->write(bytes) == 0; }

}  // namespace

QString decodeGraphFileText(const QByteArray& bytes, int* encoding) {
  // Two zero bytes end every decoding below; a file shorter than four bytes has no fourth
  // byte to test.
  QByteArray padded = bytes;
  padded.append('\0').append('\0');
  const uchar* b = reinterpret_cast<const uchar*>(padded.constData());
  const int n = padded.size();
  QString decoded;
  int found = 1;
  if (b[0] == 0xFF && b[1] == 0xFE) {
    decoded = decodeUtf16LE(padded, 2);
    found = 0;
  } else if (n >= 4 && b[1] == 0 && b[3] == 0) {
    // Without a mark, two leading ASCII characters give UTF-16 away by their zero high bytes: "<T"
    // is 3C 00 54 00.
    decoded = decodeUtf16LE(padded, 0);
    found = 0;
  } else if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    decoded = decodeUtf8(padded, 3);
  } else {
    decoded = decodeUtf8(padded, 0);
  }
  if (encoding) *encoding = found;
  return decoded;
}

char decipherGraphFileBody(const QByteArray& bytes, QString* inner) {
  // The enciphered bytes follow the first zero unit at or after unit 80 (the mark counts).
  const int units = bytes.size() / 2;
  const uchar* raw = reinterpret_cast<const uchar*>(bytes.constData());
  // If no zero unit is found, this start leaves zero bytes to decipher, and decryptText decides
  // the result.
  int cipherStart = bytes.size();
  for (int u = kFirstUnitOfCipherSearch; u < units; ++u) {
    if (raw[2 * u] == 0 && raw[2 * u + 1] == 0) {
      // A zero unit at 80 fills bytes 160 and 161, so the enciphered part starts at byte 162.
      cipherStart = 2 * u + 2;
      break;
    }
  }
  return decryptText(bytes.constData() + cipherStart, bytes.size() - cipherStart, inner);
}

QString graphFileFallbackPath(const QString& path) {
  const QString extension = QStringLiteral(".tarvelin");
  return path.endsWith(extension, Qt::CaseInsensitive) ? QString() : path + extension;
}

XMLNode parseGraphFileContent(const QByteArray& bytes, const QString& fileName, int* encoding, bool* crypted,
                              QString* text, double* version) {
  // On this path encoding, crypted and version are not written; callers must give them values
  // beforehand.
  if (bytes.isEmpty()) {
    MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: empty file?"));
    if (text) *text = QStringLiteral("<TARVELIN><ACTIONS></ACTIONS></TARVELIN>");
    return XMLNode::createXMLTopNode(u"TARVELIN");
  }

  int found = 1;
  const QString decoded = decodeGraphFileText(bytes, &found);
  if (encoding) *encoding = found;
  if (text) *text = decoded;

  XMLResults results;
  XMLNode root = parseAs(decoded, u"TARVELIN", &results);
  if (root.isEmpty()) {
    logParseError(fileName, results, true);
    return XMLNode::emptyNode();
  }
  // The flag and version are handed out before deciphering, so a caller learns that a graph is
  // encrypted even when that fails. The version must be taken here, as the inner element replaces
  // this root.
  const bool isCrypted = xmlFlag(root, u"crypted", false);
  if (version) *version = xmltof(root.getAttribute(u"version"), 0.0);
  if (crypted) *crypted = isCrypted;
  if (!isCrypted) return root;

  QString inner;
  // This needs the original bytes: the decoded text stopped at the zero unit and holds just the
  // plain header.
  const char code = decipherGraphFileBody(bytes, &inner);
  if (code != 0) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Decryption error: ") + QString::fromLatin1(encryptionErrorText(code)));
    return XMLNode::emptyNode();
  }
  if (text) *text = inner;
  XMLNode a = parseAs(inner, u"A", &results);
  if (a.isEmpty()) {
    logParseError(fileName, results, false);
    return XMLNode::emptyNode();
  }
  return a;
}

XMLNode readGraphFile(const QString& path, int* encoding, bool* crypted, QString* text, double* version) {
  QString name = path;
  std::unique_ptr<MyReadFileLocal> file(MyReadFileLocal::open(name, true));
  if (!file && !graphFileFallbackPath(name).isEmpty()) {
    // From here on the messages carry the second name, the last one tried.
    name = graphFileFallbackPath(name);
    file.reset(MyReadFileLocal::open(name, true));
  }
  if (!file) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: file '%1' not found (or unable to open file).").arg(name));
    return XMLNode::emptyNode();
  }
  const QString absolute = YrimFileInfo::absoluteFilePath(nullptr, name);
  if (text == nullptr) {
    MainUI::addLog(MainUI::Info, QStringLiteral("Opening Tarvelin graph '") + absolute +
                                     QStringLiteral("' with login='") + MainUI::login() + QStringLiteral("'"));
  }

  // Read until the end rather than trust the size: a file that changes while it is read
  // must not be taken for a shorter graph without notice.
  const int64_t size = file->size();
  // The margin below INT_MAX leaves room for the two bytes decoding appends, as array sizes are
  // int here.
  if (size < 0 || size > int64_t(INT_MAX) - 64) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: cannot read file '%1'.").arg(absolute));
    return XMLNode::emptyNode();
  }
  QByteArray bytes(int(size), Qt::Uninitialized);
  const uint64_t done = file->readFully(bytes.data(), uint64_t(size));
  file->close();
  if (done != uint64_t(size)) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: cannot read file '%1'.").arg(absolute));
    return XMLNode::emptyNode();
  }
  return parseGraphFileContent(bytes, absolute, encoding, crypted, text, version);
}

MyWriteFile* writeGraphFileHeader(const QString& path, GlobalParameters* gp) {
  std::unique_ptr<MyWriteFile> file(YrimFileInfo::isNetDrive(path)
                                        ? MyWriteFile::newMyWriteFile(gp, path, false)
                                        : ReplacingWriteFile::open(path));
  if (!file) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Cannot save file '%1'.").arg(path));
    return nullptr;
  }
  const bool isCrypted = gp != nullptr && gp->crypted;
  // Encryption overrides fileEncoding: a crypted graph is written as UTF-16 even when gp asks for
  // UTF-8.
  const bool utf8 = !isCrypted && (gp == nullptr || gp->fileEncoding != TarvelinFileUTF16);
  const QString version = MainUI::versionNumberString();

  if (utf8) {
    if (!writeAll(file.get(), QByteArray("\xEF\xBB\xBF", 3))) {
      MainUI::addLog(MainUI::Error, QStringLiteral("Cannot write to file '%1'.").arg(path));
      return nullptr;
    }
    const QByteArray head = QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='") +
                            version.toLatin1() + QByteArray("'>\n");
    if (!writeAll(file.get(), head)) return nullptr;
    // Ownership passes to the caller; on the early returns the unique_ptr deletes the file
    // instead.
    return file.release();
  }

  if (!writeAll(file.get(), QByteArray("\xFF\xFE", 2))) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Cannot write to file '%1'.").arg(path));
    return nullptr;
  }
  // With a four-character version the encrypted header counts 1 (mark) + 40 (declaration line) +
  // 19 + 4 + 16 = 80 units, putting the zero at index 80, where decipherGraphFileBody starts
  // looking. A shorter version would put it before that point.
  QString head = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<TARVELIN version='") + version;
  if (isCrypted) {
    // The element closes itself so that the header parses alone; the plain form below stays open
    // until the trailer closes it.
    head += QStringLiteral("' crypted='1'/>\n");
    head += QChar(0);
  } else {
    head += QStringLiteral("'>\n");
  }
  if (!writeAll(file.get(), utf16LEBytes(head))) return nullptr;
  return file.release();
}

char writeGraphFileTrailer(QString& body, MyWriteFile* file, GlobalParameters* gp, unsigned char* digest) {
  // Taking ownership first means the file object is deleted on every return.
  std::unique_ptr<MyWriteFile> owned(file);
  const bool isCrypted = gp != nullptr && gp->crypted;
  QByteArray bytes;
  if (isCrypted) {
    body += QStringLiteral("</A>\n");
    bytes = encryptText(body);
  } else {
    body += QStringLiteral("</TARVELIN>\n");
    // Must stay the same test as in the header, or one file would mix two encodings.
    if (gp == nullptr || gp->fileEncoding != TarvelinFileUTF16) {
      bytes = body.toUtf8();
    } else {
      bytes = utf16LEBytes(body);
    }
  }
  // The digest covers the bytes as stored, enciphered ones for a crypted graph, and is filled even
  // when file is null. The version in the header does not affect it.
  if (digest) {
    Sha256Context ctx;
    sha256Init(&ctx);
    sha256Update(&ctx, bytes.constData(), uint64_t(bytes.size()));
    sha256Final(&ctx, digest);
  }
  if (!owned) return 1;
  // The body goes out with the close itself, so one result covers both the last write and the
  // completion of the file.
  return owned->close(bytes.constData(), uint32_t(bytes.size())) == 0 ? 0 : 1;
}
