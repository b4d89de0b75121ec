#include "foundation/KeyMaterial.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRandomGenerator>
#include <QSettings>

#include <cstdlib>

#include "foundation/MainUI.h"
#include "platform/Settings.h"

namespace KeyMaterial {
namespace {

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The bytes of a text of exactly 2 * bytes hexadecimal digits; empty when it is not one.
QByteArray parseHex(const QByteArray& text, int bytes) {
  const QByteArray t = text.trimmed();
  if (t.size() != 2 * bytes) return QByteArray();
  for (char c : t)
    if (!isxdigit(static_cast<unsigned char>(c))) return QByteArray();
  return QByteArray::fromHex(t);
}

// Keeps the secret readable by its owner only. The file is created before the settings write
// to it, so that it never exists with wider rights; later rewrites keep its mode.
bool restrictSettingsFile(const QString& path) {
  QFileInfo info(path);
  QDir().mkpath(info.absolutePath());
  if (!info.exists()) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    f.close();
  }
  return QFile::setPermissions(path, kOwnerOnly);
}

QByteArray randomBytes(int bytes) {
  QByteArray r(bytes, '\0');
  QRandomGenerator* g = QRandomGenerator::system();
  for (int i = 0; i < bytes; ++i) r[i] = static_cast<char>(g->bounded(256));
  return r;
}

// The value of one piece of key material of the given size, by the rules above.
QByteArray load(const char* envName, const QString& settingName, int bytes) {
  if (const char* env = getenv(envName)) {
    const QByteArray v = parseHex(QByteArray(env), bytes);
    if (!v.isEmpty()) return v;
    MainUI::addLog(MainUI::Error, QStringLiteral("Environment variable %1 is not %2 hexadecimal digits: ignored")
                                      .arg(QString::fromLatin1(envName))
                                      .arg(2 * bytes));
  }

  const QString stored = Settings::value(settingName);
  if (!stored.isEmpty()) {
    const QByteArray v = parseHex(stored.toLatin1(), bytes);
    if (!v.isEmpty()) return v;
  }

  // Another process may be generating the same value: take the lock, then read again.
  const QString settingsPath = Settings::filePath();
  QDir().mkpath(QFileInfo(settingsPath).absolutePath());
  QLockFile lock(settingsPath + QStringLiteral(".keys.lock"));
  const bool locked = lock.lock();

  auto settings = Settings::open();
  const QString again = settings->value(settingName).toString();
  if (!again.isEmpty()) {
    const QByteArray v = parseHex(again.toLatin1(), bytes);
    if (!v.isEmpty()) return v;
    // A damaged value is left for the administrator to repair; this process still needs a key.
    MainUI::addLog(MainUI::Error, QStringLiteral("Setting \"%1\" is not %2 hexadecimal digits: using a "
                                                 "temporary value for this process")
                                      .arg(settingName)
                                      .arg(2 * bytes));
    return randomBytes(bytes);
  }

  const QByteArray v = randomBytes(bytes);
  bool stored_ok = locked && restrictSettingsFile(settingsPath);
  if (stored_ok) {
    settings->setValue(settingName, QString::fromLatin1(v.toHex().toUpper()));
    settings->sync();
    stored_ok = settings->status() == QSettings::NoError && QFile::setPermissions(settingsPath, kOwnerOnly);
  }
  if (stored_ok)
    MainUI::addLog(MainUI::Info, QStringLiteral("Generated a new \"%1\" for this installation and stored it in %2")
                                     .arg(settingName, settingsPath));
  else
    MainUI::addLog(MainUI::Error, QStringLiteral("Cannot store the new \"%1\" in %2: data encrypted by this "
                                                 "process will not be readable by others")
                                      .arg(settingName, settingsPath));
  return v;
}

KeyWords toWords(const QByteArray& v) {
  auto word = [&](int at) {
    return (uint32_t(uint8_t(v[at])) << 24) | (uint32_t(uint8_t(v[at + 1])) << 16) |
           (uint32_t(uint8_t(v[at + 2])) << 8) | uint32_t(uint8_t(v[at + 3]));
  };
  return KeyWords{word(0), word(4)};
}

}  // namespace

KeyWords generalKeyWords() {
  static const KeyWords w = toWords(load("TARVELIN_GENERAL_KEY_WORDS", QStringLiteral("generalKeyWords"), 8));
  return w;
}

KeyWords scriptKeyWords() {
  static const KeyWords w = toWords(load("TARVELIN_SCRIPT_KEY_WORDS", QStringLiteral("scriptKeyWords"), 8));
  return w;
}

const unsigned char* bcryptSalt() {
  static const QByteArray salt = load("TARVELIN_BCRYPT_SALT", QStringLiteral("bcryptSalt"), 16);
  return reinterpret_cast<const unsigned char*>(salt.constData());
}

}  // namespace KeyMaterial
