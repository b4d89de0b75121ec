#pragma once
// One ODBC or OleDB connection of a graph: a plain value. The password is plain in memory and
// is never logged.

#include <QString>

#include <cstdint>

class DbConnection {
 public:
  QString name;     // the name under which actions refer to the connection
  QString link;     // the data-source name (type 0)
  QString login;
  QString password; // plain in memory
  QString cstring;  // a complete connection string (type != 0)
  QString engine;   // the kind of database server
  bool hasPass = true;
  int32_t type = 0; // 0: link, login and password; any other value: cstring alone
};
