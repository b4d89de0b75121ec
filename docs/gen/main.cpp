// tarvelin_docs DIR: writes the pages of docs/ into DIR (docs/actions.md, docs/javascript.md), each made from
// the tables the code registers. `build/bin/tarvelin_docs docs` brings the committed pages up to
// date; the test docs_pages_current fails while they differ.

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

#include "actions/BuiltinActions.h"
#include "docs/gen/DocsPages.h"
#include "graphapi/YrmTarvelinGraph.h"

namespace {

struct DocsPage {
  const char* fileName;
  QString (*make)();
};

const DocsPage kPages[] = {
    {"actions.md", &actionsPage},
    {"javascript.md", &javascriptPage},
};

// Writes text as UTF-8 into path; false (with a message) when it cannot.
bool writePage(const QString& path, const QString& text) {
  QFile file(path);
  const QByteArray bytes = text.toUtf8();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
    std::fprintf(stderr, "tarvelin_docs: cannot write %s\n", qPrintable(path));
    return false;
  }
  file.close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "USAGE: tarvelin_docs <folder>\nWrites the pages of docs/ into the folder.\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "tarvelin_docs: cannot make the folder %s\n", argv[1]);
    return 2;
  }
  declareBuiltinActions();
  registerGraphScriptApi();
  int status = 0;
  for (const DocsPage& page : kPages) {
    const QString text = page.make();
    if (text.isNull() || !writePage(QDir(folder).filePath(QString::fromLatin1(page.fileName)), text)) status = 1;
  }
  return status;
}
