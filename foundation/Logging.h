#pragma once
// The one process-wide object through which every log line travels. Sinks connect to its
// signals with Qt::DirectConnection, so a line is written before MainUI::addLog returns,
// on the thread that logged it.

#include <QObject>
#include <QString>

#include "foundation/MainUI.h"

class Logging : public QObject {
  Q_OBJECT

 public:
  // The single instance, alive for the whole life of the library.
  static Logging* instance();

  static void post(MainUI::LogLevel l, const QString& s);
  static void post2(MainUI::LogLevel l, const QString& s);

 Q_SIGNALS:
  void newLogPosted(MainUI::LogLevel level, const QString& text);
  void newLogPosted2(MainUI::LogLevel level, const QString& text);

 private:
  Logging() = default;
};

Q_DECLARE_METATYPE(MainUI::LogLevel)
