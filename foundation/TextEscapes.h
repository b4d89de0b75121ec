#pragma once
// The small text encoders of the S3 client and the script functions: percent and form
// encoding, and the escapes of XML and JSON texts. Reentrant; they allocate their result.

#include <QByteArray>
#include <QString>

// Percent-encoding of an S3 object key for a request path: the unreserved bytes A-Z, a-z, 0-9,
// "-", ".", "_", "~" and "/" are copied, every other byte becomes "%XX" (upper-case hex).
QByteArray uriEncodePath(const QByteArray& bytes);

// The UTF-8 form of text percent-encoded as uriEncodePath does, except that "/" becomes "%2F"
// (query values).
QByteArray uriEncode(const QString& text);

// Form encoding of the UTF-8 form of text: unreserved bytes copied, a space as "+", every other
// byte as "%XX".
QString urlEncodeText(const QString& text);

// "&" as "&amp;" and "<" as "&lt;"; then a space at the end and a space at the start of a text
// that is not empty each as "&#32;". Nothing else changes.
QString xmlEscapeText(const QString& text);

// A text ready to stand between the quotes of a JSON string: backslash and quotation mark are
// preceded by a backslash, and U+0000-U+001F are written as \b, \t, \n, \f, \r or \u00xx.
QString jsonEscapeText(const QString& text);
