#pragma once
// One user of an encrypted graph with its rights: a plain value. The password is kept as
// stored in the graph and is never logged.

#include <QDate>
#include <QString>

class GraphUser {
 public:
  GraphUser() = default;
  // A user with an empty password, all five rights, no expiration date.
  explicit GraphUser(const QString& l) : login(l) {}

  QString login;
  QString password;
  bool isAdmin = true;
  bool canEditGP = true;
  bool canEditGraph = true;
  bool canReadDB = true;
  bool canWriteDB = true;
  bool sch = false;      // stored and written back only
  QDate expirationDate;  // invalid: never expires
};
