/*
 * Checks that libcurl's functions can be loaded at run time and that a session with the common
 * options keeps to its limits on protocols, redirects and certificates. loadCurl and
 * setCurlSessionOptions return true on failure, so success is tested with the FALSE macros. The
 * transfers run against Python servers started as child processes, one per test for HTTP and one
 * for the whole suite for HTTPS. A server writes its port to a temporary name and then renames it,
 * so once the fixture sees the ready file its content is complete.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <signal.h>

#include "fileaccess/CurlFunctions.h"
#include "platform/Settings.h"
#include "tests/common/TestSupport.h"

namespace {

// A failed load must not stick: the same table is empty after the wrong name and filled by the
// next call, which uses the default name.
TEST(LoadCurl, AWrongLibraryFailsAndALaterCallCanSucceed) {
  CurlFunctions table;
  EXPECT_TRUE(loadCurl(table, "libtarvelin-no-such-curl.so.4"));
  EXPECT_EQ(table.easyInit, nullptr);
  EXPECT_FALSE(loadCurl(table));
  EXPECT_NE(table.easyInit, nullptr);
  EXPECT_NE(table.easySetopt, nullptr);
  EXPECT_NE(table.easyPerform, nullptr);
  EXPECT_NE(table.easyCleanup, nullptr);
  EXPECT_NE(table.slistAppend, nullptr);
  EXPECT_NE(table.slistFreeAll, nullptr);
  EXPECT_NE(table.easyReset, nullptr);
  EXPECT_NE(table.easyGetinfo, nullptr);
  // Loaded once, every later call answers success at once, whatever name it is given.
  EXPECT_FALSE(loadCurl(table, "libtarvelin-no-such-curl.so.4"));
}

TEST(LoadCurl, ALibraryWithoutTheEntryPointsLeavesTheTableEmpty) {
  CurlFunctions table;
  // A name other than curl's that can exist on the system. Its load must fail and leave no pointer
  // set, since a table filled in part would pass a test of one member and crash on another.
  EXPECT_TRUE(loadCurl(table, "libz.so.1"));
  EXPECT_EQ(table.easyInit, nullptr);
  EXPECT_EQ(table.easySetopt, nullptr);
  EXPECT_EQ(table.easyReset, nullptr);
}

// curlFunctions() hands out the table shared by the process, so what the first line loads is
// visible through the second call. The fixtures below depend on this.
TEST(LoadCurl, TheProcessTableLoadsTheSystemLibrary) {
  EXPECT_FALSE(loadCurl(curlFunctions()));
  EXPECT_NE(curlFunctions().easyInit, nullptr);
}

// An HTTP server on loopback that answers every request with a redirect to itself and writes
// each request line to a file.
const char kRedirectServer[] = R"PY(
import http.server, json, os, sys
log, ready = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(self.requestline + '\n')
        body = b'moved'
        self.send_response(302)
        self.send_header('Location', 'http://127.0.0.1:%d/elsewhere' % self.server.server_port)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
with open(ready + '.tmp', 'w') as f:
    json.dump({'port': s.server_port}, f)
os.rename(ready + '.tmp', ready)
s.serve_forever()
)PY";

// Serves as both header and body callback. The data has no terminating zero, so the length is
// passed on. libcurl takes a result other than the size it offered as an error and ends the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<QByteArray*>(out)->append(data, int(size * n));
  return size * n;
}

// Gives each test one session that already has the common options. The HTTP server runs only in
// tests that call startServer(), so the clean-up has to cope without it.
class CurlSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(loadCurl(curlFunctions()));
    // A copy of the pointers, taken after the load; copied earlier it could hold nulls.
    f = curlFunctions();
    session = f.easyInit();
    ASSERT_NE(session, nullptr);
    ASSERT_FALSE(setCurlSessionOptions(f, session));
  }
  // Runs even when an assertion in SetUp failed, so the session may still be null here. The server
  // loops for ever and has to be told to stop; waiting for it also collects the child process.
  void TearDown() override {
    if (session) f.easyCleanup(session);
    if (server) {
      ::kill(pid_t(server->processId()), SIGTERM);
      server->waitForFinished(5000);
    }
  }
  // Starts the redirecting server; its port.
  int startServer() {
    // The result is 0 when Python does not start or the ready file does not appear within twenty
    // seconds, so callers must check for a port above 0.
    dir = testsupport::makeTempDir(QStringLiteral("redirect"));
    testsupport::writeFile(dir + "/server.py", kRedirectServer);
    server = std::make_unique<QProcess>();
    server->start(QStringLiteral("python3"), {dir + "/server.py", dir + "/requests.log", dir + "/ready.json"});
    if (!server->waitForStarted(10000)) return 0;
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(dir + "/ready.json") && t.elapsed() < 20000) QThread::msleep(20);
    return QJsonDocument::fromJson(testsupport::readFile(dir + "/ready.json")).object().value("port").toInt();
  }
  // Appends to body without emptying it first, so a second call in one test would add to the first
  // answer. The headers collected include the status line.
  CURLcode get(const QByteArray& url, QByteArray* headers) {
    f.easySetopt(session, CURLOPT_URL, url.constData());
    f.easySetopt(session, CURLOPT_HEADERFUNCTION, &collect);
    f.easySetopt(session, CURLOPT_HEADERDATA, headers);
    f.easySetopt(session, CURLOPT_WRITEFUNCTION, &collect);
    f.easySetopt(session, CURLOPT_WRITEDATA, &body);
    return f.easyPerform(session);
  }

  CurlFunctions f;
  CURL* session = nullptr;
  // Null until startServer() is called, which is how TearDown knows whether there is a process to
  // stop.
  std::unique_ptr<QProcess> server;
  QString dir;
  QByteArray body;
};

// The file is written before the request, so the refusal comes from the protocol limit and not
// from a missing file.
TEST_F(CurlSession, OnlyHttpAndHttpsAreAllowed) {
  const QString path = testsupport::makeTempDir() + "/secret.txt";
  testsupport::writeFile(path, "not for a URL");
  QByteArray headers;
  EXPECT_EQ(get("file://" + path.toUtf8(), &headers), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(body.isEmpty());
}

// The redirect points back at the same server, so following it would add a line for /elsewhere to
// the log. The log, the status line and the body of the first answer together show that the
// session stopped there.
TEST_F(CurlSession, RedirectsAreNotFollowedAndRequestsUseHttp11) {
  const int port = startServer();
  ASSERT_GT(port, 0);
  QByteArray headers;
  ASSERT_EQ(get(QStringLiteral("http://127.0.0.1:%1/start").arg(port).toUtf8(), &headers), CURLE_OK);
  EXPECT_TRUE(headers.startsWith("HTTP/1.1 302 ")) << headers.constData();
  EXPECT_EQ(body, "moved");
  // One request only, and over HTTP/1.1.
  EXPECT_EQ(testsupport::readFile(dir + "/requests.log"), "GET /start HTTP/1.1\n");
}

// A reset puts the options of a libcurl session back to the library's defaults, and those would
// allow file URLs. The request is refused only because the options were set again afterwards.
TEST_F(CurlSession, ResetSessionsTakeTheOptionsAgain) {
  f.easyReset(session);
  ASSERT_FALSE(setCurlSessionOptions(f, session, 5));
  QByteArray headers;
  EXPECT_EQ(get("file:///etc/hostname", &headers), CURLE_UNSUPPORTED_PROTOCOL);
}

// ---- TLS: a throwaway CA, a server certificate for "localhost", and a Python HTTPS server ----

const char kHttpsServer[] = R"PY(
import http.server, json, os, ssl, sys
cert, key, ready = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        body = b'secure'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
with open(ready + '.tmp', 'w') as f:
    json.dump({'port': s.server_port}, f)
os.rename(ready + '.tmp', ready)
s.serve_forever()
)PY";

// Shares one set of certificates and one server among its tests through static members. Set-up
// records its outcome in ok_, and SetUp turns a failure there into a failure of the test about to
// run.
class CurlTls : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new QString(testsupport::makeTempDir(QStringLiteral("tls")));
    const QString d = *dir_;
    testsupport::writeFile(d + "/ext.cnf", "subjectAltName=DNS:localhost\n");
    // Shared by the CA and the server request. -nodes leaves the keys without a passphrase, so
    // openssl does not stop to ask for one.
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Three steps in a fixed order, each needing files of those before: the self-signed CA, the
    // server's key and request, and the request signed by that CA. The name "localhost" enters the
    // certificate in the last step through ext.cnf. The chain stops at the first failure.
    ok_ = testsupport::run(QStringList{"openssl", "req", "-x509"} + ec +
                               QStringList{"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
                                           "/CN=Tarvelin Test CA"}) == 0 &&
          testsupport::run(QStringList{"openssl", "req"} + ec +
                               QStringList{"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
                                           "/CN=localhost"}) == 0 &&
          testsupport::run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                            d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
                            d + "/ext.cnf"}) == 0;
    // No server is started and port_ stays 0; the clean-up allows for the null server_.
    if (!ok_) return;
    testsupport::writeFile(d + "/server.py", kHttpsServer);
    server_ = new QProcess;
    server_->start("python3", {d + "/server.py", d + "/server.pem", d + "/server.key", d + "/ready.json"});
    ok_ = server_->waitForStarted(10000);
    QElapsedTimer t;
    t.start();
    while (ok_ && !QFileInfo::exists(d + "/ready.json") && t.elapsed() < 20000) QThread::msleep(20);
    // A ready file that did not appear yields 0, which the next line turns into a failed set-up.
    port_ = QJsonDocument::fromJson(testsupport::readFile(d + "/ready.json")).object().value("port").toInt();
    ok_ = ok_ && port_ > 0;
  }
  static void TearDownTestSuite() {
    if (server_) {
      ::kill(pid_t(server_->processId()), SIGTERM);
      server_->waitForFinished(5000);
      delete server_;
      server_ = nullptr;
    }
    // The tests' paths are built from *dir_, so it goes last, after the server has stopped.
    delete dir_;
    dir_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(ok_) << "the TLS fixture could not be made";
    ASSERT_FALSE(loadCurl(curlFunctions()));
    // Clears both places that can name an extra CA, so a value from the shell or from an earlier
    // test cannot make a certificate acceptable. TearDown repeats it for the tests that follow in
    // the same process.
    unsetenv("TARVELIN_CA_BUNDLE");
    Settings::setValue(QStringLiteral("caBundle"), QString());
  }
  void TearDown() override {
    unsetenv("TARVELIN_CA_BUNDLE");
    Settings::setValue(QStringLiteral("caBundle"), QString());
  }
  static QString caFile() { return *dir_ + "/ca.pem"; }
  // One GET on a fresh session with the system's options.
  CURLcode get(const QString& host, QByteArray* body) {
    const CurlFunctions& f = curlFunctions();
    CURL* s = f.easyInit();
    if (!s) return CURLE_FAILED_INIT;
    // Trouble before the transfer comes back as CURLE_FAILED_INIT, which none of the tests
    // expects, so it cannot pass for a refused certificate.
    if (setCurlSessionOptions(f, s)) {
      f.easyCleanup(s);
      return CURLE_FAILED_INIT;
    }
    const QByteArray url = QStringLiteral("https://%1:%2/").arg(host).arg(port_).toUtf8();
    f.easySetopt(s, CURLOPT_URL, url.constData());
    f.easySetopt(s, CURLOPT_WRITEFUNCTION, &collect);
    f.easySetopt(s, CURLOPT_WRITEDATA, body);
    const CURLcode rc = f.easyPerform(s);
    f.easyCleanup(s);
    return rc;
  }

  static QString* dir_;
  static QProcess* server_;
  static int port_;
  static bool ok_;
};

QString* CurlTls::dir_ = nullptr;
QProcess* CurlTls::server_ = nullptr;
int CurlTls::port_ = 0;
bool CurlTls::ok_ = false;

// The test CA is known to nobody else, so without an extra CA file the handshake must fail, and no
// body may arrive.
TEST_F(CurlTls, AnUnknownIssuerIsRefused) {
  QByteArray body;
  EXPECT_EQ(get("localhost", &body), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(body.isEmpty());
}

TEST_F(CurlTls, TheEnvironmentNamesAnExtraCAFile) {
  // Set after SetUp has loaded the library, so the variable has to be read when the session gets
  // its options, not at load time.
  setenv("TARVELIN_CA_BUNDLE", caFile().toLocal8Bit().constData(), 1);
  QByteArray body;
  EXPECT_EQ(get("localhost", &body), CURLE_OK);
  EXPECT_EQ(body, "secure");
}

TEST_F(CurlTls, TheSettingNamesAnExtraCAFile) {
  // Asserted, because a setting that was not stored would show up below as a misleading
  // certificate error.
  ASSERT_TRUE(Settings::setValue(QStringLiteral("caBundle"), caFile()));
  QByteArray body;
  EXPECT_EQ(get("localhost", &body), CURLE_OK);
  EXPECT_EQ(body, "secure");
}

// The issuer is accepted here, as the environment test shows, so the host name is the only ground
// left for refusal. The certificate names localhost and not the address.
TEST_F(CurlTls, AHostTheCertificateDoesNotNameIsRefused) {
  setenv("TARVELIN_CA_BUNDLE", caFile().toLocal8Bit().constData(), 1);
  QByteArray body;
  EXPECT_EQ(get("127.0.0.1", &body), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(body.isEmpty());
}

}  // namespace
