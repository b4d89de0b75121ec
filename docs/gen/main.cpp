// tarvelin_docs DIR: writes every page of docs/ into DIR (made when missing). Exit code 0, or 2
// with a message when the folder or a file cannot be written.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>

#include <clocale>
#include <cstdio>

#include "docs/gen/DocsPages.h"

namespace {

struct Page {
  const char* file;
  QString (*text)();
};

const Page kPages[] = {
    {"actions.md", &actionsPage},
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  setlocale(LC_NUMERIC, "C");
  QLocale::setDefault(QLocale::c());
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvelin_docs DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(dir)) {
    std::fprintf(stderr, "tarvelin_docs: cannot make the folder %s\n", argv[1]);
    return 2;
  }
  for (const Page& page : kPages) {
    const QString path = QDir(dir).filePath(QString::fromLatin1(page.file));
    QFile f(path);
    const QByteArray bytes = page.text().toUtf8();
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush()) {
      std::fprintf(stderr, "tarvelin_docs: cannot write %s\n", qPrintable(path));
      return 2;
    }
  }
  return 0;
}
