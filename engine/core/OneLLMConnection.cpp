#include "engine/core/OneLLMConnection.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>

#include "engine/core/CommandLine.h"

namespace {
// The default server program reads its key from this variable, which keeps it out of the
// process list that every local user can read.
const char kApiKeyVariable[] = "LLAMA_API_KEY";
const QString kDefaultServerName = QStringLiteral("llama-server");
}  // namespace

OneLLMConnection::OneLLMConnection()
    : url(defaultUrl()), server(defaultServerPath()), commandline(defaultCommandLine()) {}

QString OneLLMConnection::defaultServerPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../llama/gpu/") + kDefaultServerName;
}

QString OneLLMConnection::defaultUrl() { return QStringLiteral("http://") + QSysInfo::machineHostName(); }

void OneLLMConnection::serverLaunch(QStringList* arguments, QStringList* environment) const {
  arguments->clear();
  environment->clear();
  if (!gguf.isEmpty()) *arguments << QStringLiteral("-m") << gguf;
  *arguments << QStringLiteral("--port") << QString::number(port);
  if (!apikey.isEmpty()) {
    if (QFileInfo(server).fileName() == kDefaultServerName)
      environment->append(QLatin1String(kApiKeyVariable) + QLatin1Char('=') + apikey);
    else
      *arguments << QStringLiteral("--api-key") << apikey;
  }
  if (!commandline.isEmpty()) *arguments << commandLineToSL(commandline);
}
