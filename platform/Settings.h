#pragma once
// The installation's user settings: Qt settings of organisation "Yrim", application "Tarvelin".
// On Linux they are an INI file under $XDG_CONFIG_HOME/Yrim/ (~/.config/Yrim/ by default).

#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

namespace Settings {

// A fresh settings object; each call sees what other processes stored since.
std::unique_ptr<QSettings> open();

// The stored value of key as text, or def when there is none.
QString value(const QString& key, const QString& def = QString());

// Stores value under key and writes it to disk. True on success.
bool setValue(const QString& key, const QString& value);

// The path of the settings file (it may not exist yet).
QString filePath();

}  // namespace Settings
