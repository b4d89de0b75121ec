#pragma once
// One language-model connection of a graph: a remote endpoint, or a server program that
// startServer runs on this machine. A plain value; the API key is plain in memory and never
// logged. GlobalParameters names this type GlobalParameters::OneLLMConnection.

#include <QString>
#include <QStringList>

#include <cstdint>

class OneLLMConnection {
 public:
  OneLLMConnection();

  // The server program used when none is set: "<application folder>/../llama/gpu/llama-server".
  static QString defaultServerPath();
  // The default url: plain HTTP to this machine by its host name, no port, no path.
  static QString defaultUrl();
  static QString defaultCommandLine() { return QStringLiteral("--jinja --ctx-size 4096"); }

  // Starts the local server. 0 when the connection is not local, -1 when the start failed
  // (nothing is logged), else the process id. Unless outliveConsole is set, the server is
  // registered with the child-process registry and ends when the console ends, whether
  // detached or not. Callable from any thread.
  int64_t startServer(bool detached, bool outliveConsole) const;

  // The argument list startServer hands to the server, and the environment entries
  // ("NAME=value") it adds to the caller's. The API key travels in the environment when the
  // server program is one that reads it from there, so that it never shows in the process
  // list; any other program gets "--api-key" on its command line, as it needs it.
  void serverLaunch(QStringList* arguments, QStringList* environment) const;

  bool local = true;
  QString name;
  QString url;
  QString server;
  QString gguf;         // the model file handed to the server
  QString commandline;  // further server arguments, split by commandLineToSL
  QString apikey;       // plain in memory
  QString model;        // the model name used in requests
  int32_t port = 80;
};
