/*
 * Reads and writes the user's INI settings through a QSettings object made anew for each call, so
 * no object is kept between calls.
 */
#include "platform/Settings.h"

#include <QSettings>

namespace Settings {

std::unique_ptr<QSettings> open() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QStringLiteral("Yrim"), QStringLiteral("Tarvelin"));
}

QString value(const QString& key, const QString& def) {
  return open()->value(key, def).toString();
}

bool setValue(const QString& key, const QString& value) {
  auto s = open();
  s->setValue(key, value);
  // QSettings may delay writing; sync forces it, so status covers the write too.
  s->sync();
  return s->status() == QSettings::NoError;
}

QString filePath() { return open()->fileName(); }

}  // namespace Settings
