/*
 * Gives tests a local HTTPS endpoint and lets them read back what it received. TestCA::get() makes
 * the keys and certificates on first use; a test hands one pair to an HttpsRecorder, or starts it
 * in Stall mode, which takes none. The recorder and its Python process share two files in a
 * temporary folder: the constructor polls the port file until a number appears, and entries() and
 * waitFor() read the record file afresh on each call.
 */
#pragma once
// A throwaway certificate authority made with openssl, and the Python HTTPS recorder of
// tests/tools started on 127.0.0.1 with one of its certificates.

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QThread>

#include <vector>

#include "tests/common/TestSupport.h"

namespace batchtest {

// The authority and two server certificates: one for 127.0.0.1, one for another host name.
struct TestCA {
  QString dir;
  QString caFile;
  QString hostCert, hostKey;    // subjectAltName IP:127.0.0.1
  QString otherCert, otherKey;  // subjectAltName DNS:other.example
  // True only if every openssl step succeeded. The paths are filled in either way, so check this
  // before using them.
  bool ok = false;

  // Made once per test program.
  static const TestCA& get() {
    // A local static is initialised once even when several threads call get(), so openssl runs
    // only for the first of them.
    static const TestCA ca = make();
    return ca;
  }

 private:
  static bool openssl(const QStringList& args, const QString& dir) {
    // Runs inside dir, which is why the callers can pass bare names such as ca.pem. Only exit code
    // 0 counts as success; the output is dropped.
    QByteArray out, err;
    return testsupport::run(QStringList{QStringLiteral("openssl")} + args, &out, &err, dir) == 0;
  }

  // Needs ca.pem and ca.key in dir. For the name "host" it writes host.ext, then host.key and
  // host.csr, and finally the signed host.pem.
  static bool serverCert(const QString& dir, const QString& name, const QString& san) {
    const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
    // The extensions go into a file for the signing step, because openssl x509 does not take them
    // over from the request by default. Clients compare the host with subjectAltName, so without
    // it even the right address would be refused.
    testsupport::writeFile(dir + QLatin1Char('/') + name + QStringLiteral(".ext"),
                           (QStringLiteral("subjectAltName=") + san +
                            QStringLiteral("\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"))
                               .toLatin1());
    return openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), ec,
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                    QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=") + name},
                   dir) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                    QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), name + QStringLiteral(".ext"), QStringLiteral("-out"),
                    name + QStringLiteral(".pem")},
                   dir);
  }

  static TestCA make() {
    TestCA ca;
    ca.dir = testsupport::makeTempDir(QStringLiteral("ca"));
    const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
    // The chain stops at the first failure, and the authority comes first because both server
    // certificates are signed with its key. -nodes leaves the keys without a passphrase, so
    // openssl never waits for input.
    ca.ok = openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                     QStringLiteral("-pkeyopt"), ec, QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                     QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.pem"), QStringLiteral("-days"),
                     QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=Tarvelin Test CA"),
                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                     QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                    ca.dir) &&
            serverCert(ca.dir, QStringLiteral("host"), QStringLiteral("IP:127.0.0.1")) &&
            serverCert(ca.dir, QStringLiteral("other"), QStringLiteral("DNS:other.example"));
    ca.caFile = ca.dir + QStringLiteral("/ca.pem");
    ca.hostCert = ca.dir + QStringLiteral("/host.pem");
    ca.hostKey = ca.dir + QStringLiteral("/host.key");
    ca.otherCert = ca.dir + QStringLiteral("/other.pem");
    ca.otherKey = ca.dir + QStringLiteral("/other.key");
    return ca;
  }
};

// One recorder process; stopped by its pid when the object goes.
class HttpsRecorder {
 public:
  enum Mode { Answer, Stall };

  // The certificate, key and answer status matter only in Answer mode. A failed start throws
  // nothing: port() then stays 0, which the test has to check.
  HttpsRecorder(Mode mode, const QString& cert = QString(), const QString& key = QString(), int answerStatus = 200) {
    dir_ = testsupport::makeTempDir(QStringLiteral("rec"));
    QStringList args{QStringLiteral(TARVELIN_SOURCE_DIR "/tests/tools/https_recorder.py"), QStringLiteral("--port-file"),
                     dir_ + QStringLiteral("/port"), QStringLiteral("--record"), dir_ + QStringLiteral("/record")};
    if (mode == Stall) {
      args << QStringLiteral("--stall");
    } else {
      args << QStringLiteral("--cert") << cert << QStringLiteral("--key") << key << QStringLiteral("--answer-status")
           << QString::number(answerStatus);
    }
    // Forwards the script's error output to that of the test program, so a Python traceback shows
    // up in the test log.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("python3"), args);
    if (!process_.waitForStarted(10000)) return;
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      QThread::msleep(10);
      // A file that is missing or still empty reads as 0 and the loop goes on, for about 10 s at
      // most (1000 turns of 10 ms). The port is read before the process state, so a script that
      // has died ends the wait early.
      port_ = testsupport::readFile(dir_ + QStringLiteral("/port")).trimmed().toInt();
      if (process_.state() == QProcess::NotRunning) break;
    }
  }
  ~HttpsRecorder() {
    if (process_.state() != QProcess::NotRunning) {
      // The script is killed outright, then waited for, so that no process is left behind and
      // QProcess is not destroyed while its child runs.
      process_.kill();
      process_.waitForFinished(10000);
    }
  }
  HttpsRecorder(const HttpsRecorder&) = delete;
  HttpsRecorder& operator=(const HttpsRecorder&) = delete;

  int port() const { return port_; }
  QByteArray url() const { return "https://127.0.0.1:" + QByteArray::number(port_) + "/status"; }

  // Every recorded entry so far.
  std::vector<QJsonObject> entries() const {
    std::vector<QJsonObject> out;
    // One JSON object per line; the empty piece after the last newline is skipped.
    for (const QByteArray& line : testsupport::readFile(dir_ + QStringLiteral("/record")).split('\n'))
      if (!line.isEmpty()) out.push_back(QJsonDocument::fromJson(line).object());
    return out;
  }
  // Waits (at most about 30 s, so that a fault cannot hang the test) until there are count
  // entries; the entries then.
  std::vector<QJsonObject> waitFor(size_t count) const {
    std::vector<QJsonObject> e = entries();
    for (int i = 0; i < 3000 && e.size() < count; ++i) {
      QThread::msleep(10);
      e = entries();
    }
    // After a timeout this holds fewer than count entries, so callers must check the size before
    // indexing.
    return e;
  }

 private:
  QString dir_;
  QProcess process_;
  int port_ = 0;
};

}  // namespace batchtest
