/*
 * Sends writes to an inner file with a temporary name and renames that file over the target in
 * close. A set inner_ means the file is still open: close and abandon both reset it, so the
 * destructor's abandon does nothing after a close. A failed write sets failed_, which makes close
 * delete the temporary file instead of renaming it.
 */
#include "fileaccess/ReplacingWriteFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cstdio>

#include "foundation/MainUI.h"

ReplacingWriteFile* ReplacingWriteFile::open(const QString& path) {
  if (path.isEmpty()) return nullptr;
  // A random suffix: two saves of the same file at once must not share a temporary file.
  const QString temporary =
      path + QStringLiteral("_TMP") +
      QString::number(QRandomGenerator::global()->generate64() & 0xFFFFFFFFFFull, 16);
  MyWriteFile* inner = MyWriteFile::newMyWriteFileFresh(nullptr, temporary, false);
  if (inner == nullptr) return nullptr;
  return new ReplacingWriteFile(inner, path, temporary);
}

ReplacingWriteFile::ReplacingWriteFile(MyWriteFile* inner, const QString& target, const QString& temporary)
    : inner_(inner), target_(target), temporary_(temporary) {
  canSeek = inner->canSeek;
}

ReplacingWriteFile::~ReplacingWriteFile() { abandon(); }

void ReplacingWriteFile::abandon() {
  if (!inner_) return;
  (void)inner_->close(nullptr, 0);  // the temporary file goes anyway
  inner_.reset();
  QFile::remove(temporary_);
}

char ReplacingWriteFile::close(const void* lastData, uint32_t length) {
  // A repeated close gives the result of the first one again and touches no file.
  if (!inner_) return failed_ ? 1 : 0;
  // The inner close comes first in the condition, so the file is closed even after a failed write.
  const bool written = inner_->close(lastData, length) == 0 && !failed_;
  inner_.reset();
  if (!written) {
    failed_ = true;
    QFile::remove(temporary_);
    MainUI::addLog(MainUI::Error, QStringLiteral("Cannot write to file '%1'.").arg(target_));
    return 1;
  }
  // The replacement keeps the access rights of the file it replaces.
  const QFileInfo old(target_);
  // Done before the rename, so the target never appears with the temporary file's own rights.
  if (old.exists() && old.isFile()) QFile::setPermissions(temporary_, old.permissions());
  // rename replaces the target in one step, unlike QFile::rename, which refuses to.
  if (std::rename(QFile::encodeName(temporary_).constData(), QFile::encodeName(target_).constData()) != 0) {
    failed_ = true;
    QFile::remove(temporary_);
    MainUI::addLog(MainUI::Error, QStringLiteral("Cannot save file '%1'.").arg(target_));
    return 1;
  }
  return 0;
}

bool ReplacingWriteFile::isOpen() { return inner_ && inner_->isOpen(); }

char ReplacingWriteFile::seek(uint64_t position) { return inner_ ? inner_->seek(position) : 1; }

uint64_t ReplacingWriteFile::pos() { return inner_ ? inner_->pos() : ~uint64_t(0); }

int ReplacingWriteFile::write(const void* data, uint32_t length) {
  // After one failed write the later ones are refused, since their bytes would follow a gap.
  if (!inner_ || failed_) return 1;
  const int result = inner_->write(data, length);
  if (result != 0) failed_ = true;
  return result;
}

char ReplacingWriteFile::flush() { return inner_ ? inner_->flush() : 1; }
