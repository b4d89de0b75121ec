#include "fileaccess/FilePatterns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>

#include "fileaccess/RunStateProbe.h"
#include "foundation/MainUI.h"

namespace {

std::atomic<int> renamesToFail{0};

// True when the test seam takes this attempt.
bool renameFailsForTest() {
  for (int left = renamesToFail.load(); left > 0; left = renamesToFail.load())
    if (renamesToFail.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

}  // namespace

void failNextTMPRenamesForTest(int n) { renamesToFail.store(n); }

bool renameTMPFile(const QString& name, GlobalParameters* gp, int retries) {
  const QString tmp = name + QStringLiteral("_TMP");
  for (;;) {
    if (!renameFailsForTest()) {
      // There may be no old file: the result does not matter.
      QFile::remove(name);
      if (QFile::rename(tmp, name)) return true;
    }
    // A run that is ending or has failed does not wait.
    if (!RunStateProbe::isRunning(gp)) return false;
    QThread::msleep(1000);
    if (--retries < 0) return false;
    MainUI::addLog(MainUI::Warning,
                   QStringLiteral("\nWARNING failed attempt to rename file '%1_TMP' to '%1'").arg(name));
  }
}

namespace {

// Files of folder whose names match filter (any letter case), dot files included.
QStringList matchingFiles(const QString& folder, const QString& filter, QDir::SortFlags sort) {
  return QDir(folder).entryList(QStringList(filter), QDir::Files | QDir::Hidden, sort);
}

}  // namespace

QStringList listFiles(const QString& given, QString* dir) {
  if (!given.contains(QLatin1Char('*')) && !given.contains(QLatin1Char('?'))) {
    *dir = QString();
    return QStringList(given);
  }
  const QString pattern = given.trimmed();
  const QFileInfo info(pattern);
  QString folder = info.absoluteDir().absolutePath();
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  *dir = folder;
  QString filter = info.fileName();
  if (filter.isEmpty()) filter = QStringLiteral("*");

  QStringList results;
  if (!filter.contains(QStringLiteral("**"))) {
    results = matchingFiles(folder, filter, QDir::Name | QDir::IgnoreCase);
  } else {
    filter.replace(QStringLiteral("**"), QStringLiteral("*"));
    // Depth first: a folder's files, then each subfolder in name order. Links to folders
    // are not followed (a link to an ancestor would never end); hidden folders are skipped.
    QStringList pending;
    QString prefix;
    QString current = folder;
    for (;;) {
      const QStringList subfolders =
          QDir(current).entryList(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
      for (int i = subfolders.size() - 1; i >= 0; --i) pending.prepend(prefix + subfolders[i]);
      for (const QString& f : matchingFiles(current, filter, QDir::Name)) results.append(prefix + f);
      if (pending.isEmpty()) break;
      const QString next = pending.takeFirst();
      current = folder + next;
      prefix = next + QLatin1Char('/');
    }
  }
  if (results.isEmpty()) {
    *dir = QString();
    return QStringList(filter);
  }
  return results;
}
