#pragma once
// Graph files (".tarvelin"): decoding their bytes into an XML tree, reading them from a
// local disk, and writing them in two steps around the body the caller builds.
//
// Byte layout. A plain graph is "TARVELIN" with the attribute "version" around the body
// ("GlobalParameters", "ACTIONS", "CONNECTORS"), either in UTF-8 after EF BB BF or in
// UTF-16 little-endian after FF FE. An encrypted graph is always UTF-16: FF FE, a plain
// header that is a complete document ("<TARVELIN version='..' crypted='1'/>"), one zero
// unit, then the raw bytes of an EncryptedStream (general key variant) of "<A>\n" + body +
// "</A>\n". The zero unit is the first one at or after unit 80 of the file.
//
// Every operation runs on the calling thread and keeps no state.

#include <QByteArray>
#include <QString>

#include "foundation/XMLNode.h"

class GlobalParameters;
class MyWriteFile;

// Decodes the bytes of a graph file. Returns the "TARVELIN" root of a plain graph, the inner
// "A" element of an encrypted one, or the empty node after logging the reason. Empty bytes
// give a warning and a bare "TARVELIN" element. Every out-parameter may be null: encoding
// (0 UTF-16, 1 UTF-8), crypted and version from the root, text the decoded document (for an
// encrypted graph the deciphered inner document).
XMLNode parseGraphFileContent(const QByteArray& bytes, const QString& fileName, int* encoding, bool* crypted,
                              QString* text, double* version);

// The inner document of an encrypted graph file's bytes: the enciphered part follows the first
// zero unit at or after unit 80. 0 with *inner set, else the EncryptedStream error code
// (encryptionErrorText gives its text); logs nothing, so that each caller words its own error.
char decipherGraphFileBody(const QByteArray& bytes, QString* inner);

// The one other name a graph file is looked for under: path + ".tarvelin"; empty when path
// already ends with the extension (any letter case).
QString graphFileFallbackPath(const QString& path);

// The text of a graph file's bytes: UTF-16 little-endian with or without its byte-order mark,
// else UTF-8 with or without it, up to the first zero unit. *encoding (may be null) becomes
// 0 for UTF-16, 1 for UTF-8.
QString decodeGraphFileText(const QByteArray& bytes, int* encoding);

// Reads a local graph file (path, or path + ".tarvelin" when path does not end with the
// extension and cannot be opened) and decodes it. The empty node, logged, on failure.
XMLNode readGraphFile(const QString& path, int* encoding, bool* crypted, QString* text, double* version);

// Creates the file and writes everything up to the body, in the form gp asks for
// (gp->crypted, gp->fileEncoding; null gp: plain UTF-8). A local file is written under a
// temporary name and put in place by the trailer; an S3 object appears only when its upload
// completes. Null, with the file left as it was, when the file cannot be made or the header
// cannot be written.
MyWriteFile* writeGraphFileHeader(const QString& path, GlobalParameters* gp);

// Completes the body ("</A>\n" and encryption, or "</TARVELIN>\n" in the header's encoding),
// writes it, closes the file and deletes the file object, which it owns from the call on
// (null is allowed and fails). body is extended by the closing tag. With digest, the
// SHA-256 of the bytes this call wrote (the body after the header) is stored in its 32
// bytes. 0 when the file is complete and in place; nonzero when a write, the close or the
// rename failed (the file layer logs it) and the old file, if any, is kept.
char writeGraphFileTrailer(QString& body, MyWriteFile* file, GlobalParameters* gp,
                           unsigned char* digest = nullptr);
