/*
 * Finds the code of a script action by its id: getScriptCode takes the mutex, sets up the folders
 * on first use, tries the cache and then searches one folder after another. A search goes from
 * listScriptFiles, which picks the file names, to findScriptInFiles, which decodes, parses and
 * compares the candidates and caches the code of the first match. The private methods use the
 * shared cache and folder fields without locking, so they may run only while getScriptCode holds
 * the mutex.
 */
#include "script/library/ScriptLibrary.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QStandardPaths>

#include "engine/core/ActionFactory.h"
#include "foundation/EncryptedStream.h"
#include "foundation/XMLAttributes.h"
#include "foundation/XMLNode.h"
#include "foundation/XMLParserBase64Tool.h"
#include "platform/Settings.h"
#include "script/actions/ActionScript.h"

namespace {

// Files are opened as folder + name, so a folder has to end in a slash. An empty text would become
// "/", which is why initialise tests the user folder for empty before this call.
QString withSlash(const QString& folder) {
  return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

}  // namespace

QString decodeLibraryFile(QByteArray bytes) {
  const int n = bytes.size();
  bytes.append('\0');
  bytes.append('\0');
  const auto b = [&bytes](int i) { return static_cast<unsigned char>(bytes[i]); };
  // The two NULs only let the tests below look at four bytes; they are not text.
  const auto utf16 = [&bytes, n](int from) {
    // n leaves out the two appended NULs: a file of 10 bytes with a mark gives (10 - 2) / 2 = 4
    // units.
    const int units = (n - from) / 2;
    QString text(units, Qt::Uninitialized);
    for (int i = 0; i < units; ++i)
      text[i] = QChar(ushort(uchar(bytes[from + 2 * i]) | (uchar(bytes[from + 2 * i + 1]) << 8)));
    return text;
  };
  if ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xEF && b(1) == 0xFF)) return utf16(2);
  // The size counts the two appended NULs, so a file of two bytes already passes: 61 00 is seen as
  // 61 00 00 00 and gives the one unit "a".
  if (bytes.size() >= 4 && b(1) == 0 && b(3) == 0) return utf16(0);
  if (n >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return QString::fromUtf8(bytes.constData() + 3, n - 3);
  return QString::fromUtf8(bytes.constData(), n);
}

namespace {

// The code of a deciphered script: after its first tab and the character that follows it.
QString scriptAfterHeader(const QString& plain) {
  // In "ab\t;run" the tab is at 2 and the code starts at 4, giving "run". Without a tab only the
  // first character is dropped.
  const int tab = plain.indexOf(QLatin1Char('\t'));
  return tab < 0 ? plain.mid(1) : plain.mid(tab + 2);
}

QString decipherScriptCode(const QString& base64) {
  XMLParserBase64Tool tool;
  int size = 0;
  XMLError err = eXMLErrorNone;
  const unsigned char* bytes = tool.decode(xmlText(base64), &size, &err);
  // A failure gives empty code. findScriptInFiles still takes the file as its match, but
  // getScriptCode treats empty code as nothing found and goes on to the next folder.
  if (!bytes || err != eXMLErrorNone) return QString(QLatin1String(""));
  QString plain;
  if (decryptScriptText(reinterpret_cast<const char*>(bytes), size, &plain) != 0) return QString(QLatin1String(""));
  return scriptAfterHeader(plain);
}

}  // namespace

ScriptLibrary& ScriptLibrary::instance() {
  static ScriptLibrary* library = new ScriptLibrary;  // lives until the process ends
  return *library;
}

QString ScriptLibrary::templateScript() {
  // run copies one row per call and returns 0, or returns 1 once getNextRow gives a null row.
  return QStringLiteral(
      "function parallelRun(v) { return true; }\n"
      "function fullTableRequiredToComputeMetas(idxPinIn) { return idxPinIn && (!isVariableNPinIn); }\n"
      "function init() {\n"
      "var r=getCurrentRow();\n"
      "if (!r.isNull) setOutputRowSize(0,r.nColumn);\n"
      "return 0;\n"
      "}\n"
      "function run() {\n"
      "var r=getNextRow();\n"
      "if (r.isNull) return 1;\n"
      "r.write();\n"
      "writeEOL();\n"
      "return 0;\n"
      "}\n");
}

void ScriptLibrary::reset() {
  QMutexLocker lock(&mutex_);
  // An empty cache is what makes getScriptCode call initialise, which then sets all the folder
  // fields afresh.
  scriptCodeCache_.clear();
}

void ScriptLibrary::initialise() {
  const QString shared = Settings::value(QStringLiteral("sharedScriptDir"), QStringLiteral("0"));
  sharedScriptsOn_ = shared.startsWith(QLatin1Char('1'));
  sharedScriptFolder_ = withSlash(shared.mid(1));
  QString user = Settings::value(QStringLiteral("userScriptDir"), QString());
  if (user.isEmpty()) {
    // Without a documents folder there is no user folder (rather than one at the root).
    const QString documents = getSpecialFolderPath();
    if (!documents.isEmpty()) user = documents + QStringLiteral("/tarvelin/userPlugins/");
  }
  userScriptFolder_ = user.isEmpty() ? QString() : withSlash(user);
  // Lower case here matches the id.toLower() in getScriptCode; the cache is keyed by the id as
  // written.
  myScriptIds_ = Settings::value(QStringLiteral("myScripts"), QString()).toLower().split(QLatin1Char(','), Qt::SkipEmptyParts);
  pluginScriptFolder_ = ActionFactory::instance().pluginDir() + QStringLiteral("/plugin/");
  // Besides serving the id "template", this entry keeps the cache from being empty, so initialise
  // is not repeated at each lookup.
  scriptCodeCache_.insert(QStringLiteral("template"), templateScript());
}

QString ScriptLibrary::getScriptCode(const char* typeName, int nParameters, const ActionScript* requester) {
  if (!requester) return QString();
  QMutexLocker lock(&mutex_);
  if (scriptCodeCache_.isEmpty()) initialise();
  const QString id = requester->id;
  const QString cached = scriptCodeCache_.value(id);
  if (!cached.isEmpty()) return cached;

  QString code = searchFolder(typeName, nParameters, pluginScriptFolder_, requester);
  if (!code.isEmpty()) return code;
  const bool mine = myScriptIds_.contains(id.toLower());
  if (sharedScriptsOn_ && !mine) {
    code = searchFolder(typeName, nParameters, sharedScriptFolder_, requester);
    if (!code.isEmpty()) return code;
  }
  if (!userScriptFolder_.isEmpty()) {
    code = searchFolder(typeName, nParameters, userScriptFolder_, requester);
    if (!code.isEmpty()) return code;
  }
  if (sharedScriptsOn_ && mine) return searchFolder(typeName, nParameters, sharedScriptFolder_, requester);
  return QString();
}

QString ScriptLibrary::searchFolder(const char* typeName, int nParameters, const QString& folder,
                                    const ActionScript* requester) {
  return findScriptInFiles(typeName, nParameters, folder, listScriptFiles(folder, requester->id), requester);
}

QString ScriptLibrary::findScriptInFiles(const char* typeName, int nParameters, const QString& folder,
                                         const QStringList& names, const ActionScript* requester) {
  const QString type = QString::fromLatin1(typeName);
  // The names come in ascending order, so going backwards lets "0002_x.xml" win over "0001_x.xml"
  // when both match.
  for (int i = names.size() - 1; i >= 0; --i) {
    QFile file(folder + names[i]);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) continue;
    const QString text = decodeLibraryFile(bytes);
    const XMLNode root = XMLNode::parseString(xmlText(text));
    if (root.isEmpty() || root.nChildNode() == 0) continue;
    const XMLNode candidate = root.getChildNode(0);
    if (elementName(candidate) != type) continue;
    const QString author = attributeText(candidate, u"author");
    if ((author.isNull() ? QString(QLatin1String("")) : author) != requester->author) continue;
    // The file may be newer than asked but not older: revision 2 serves a requester at 1.5, not
    // one at 2.5. A file without the attribute counts as 0.01.
    if (xmltof(candidate.getAttribute(u"revision"), 0.01) < requester->revision) continue;
    if (candidate.getChildNode(u"Parameters").nChildNode() != nParameters) continue;

    const XMLNode scriptNode = candidate.getChildNode(u"Script");
    const XMLCSTR scriptText = scriptNode.isEmpty() ? nullptr : scriptNode.getText(0);
    QString code = scriptText ? QString::fromUtf16(scriptText) : QString(QLatin1String(""));
    if (xmlFlag(candidate, u"crypted", false)) code = decipherScriptCode(code);
    scriptCodeCache_.insert(requester->id, code);
    return code;
  }
  return QString();
}

QStringList listScriptFiles(const QString& folder, const QString& id) {
  QDir dir(folder);
  // QDir takes an empty path as the current directory, so an empty folder has to be caught here.
  if (folder.isEmpty() || !dir.exists()) return QStringList();
  QStringList names;
  // Matched by hand: a wildcard built from the id would take "*", "?" and "[" in it as patterns.
  const int length = 4 + 1 + id.size() + 4;
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase)) {
    // For the id "Sort" the length is 4 + 1 + 4 + 4 = 13, as in "0001_Sort.xml". Testing it first
    // keeps name[4] and the slices below within the name.
    if (name.size() != length || name[4] != QLatin1Char('_')) continue;
    if (name.midRef(5, id.size()).compare(id, Qt::CaseInsensitive) != 0) continue;
    if (name.rightRef(4).compare(QLatin1String(".xml"), Qt::CaseInsensitive) != 0) continue;
    names << name;
  }
  return names;
}

QString getSpecialFolderPath() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return documents.isEmpty() ? QString() : documents;
}
