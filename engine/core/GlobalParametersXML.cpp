// The "GlobalParameters" element: reading, writing, and the elements of its records.

#include <QFileInfo>
#include <QMutexLocker>

#include "engine/core/GlobalParameters.h"
#include "foundation/EncryptedStream.h"
#include "foundation/XMLAttributes.h"
#include "foundation/XMLParserBase64Tool.h"

namespace {

bool isXmlBlank(QChar c) {
  return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

// Decimal form of one UTF-16 unit: a space gives "&#32;" and a line feed "&#10;".
QString charRef(QChar c) { return QStringLiteral("&#%1;").arg(c.unicode()); }

// The escaped form of an element text. The reader trims white space around texts, so white
// space at either end is written as character references, which survive the trim.
QString escText(const QString& text) {
  // Finds the core text between a and b. For "  a b " (six characters) a ends at 2 and b at 5, and
  // the result is "&#32;&#32;a b&#32;"; the inner space stays as it is. The second loop stops at
  // a, so in an all-blank text b stays at the end: the first output loop writes every character
  // once and the last one writes none.
  int a = 0, b = text.size();
  while (a < b && isXmlBlank(text[a])) ++a;
  while (b > a && isXmlBlank(text[b - 1])) --b;
  QString out;
  for (int i = 0; i < a; ++i) out += charRef(text[i]);
  out += xmlEscaped(text.mid(a, b - a));
  for (int i = b; i < text.size(); ++i) out += charRef(text[i]);
  return out;
}

QString attrOr(const XMLNode& node, const char16_t* name, const QString& def) { return xmlTextOr(node, name, def); }

// Like its two neighbours, shortens the calls below; def is what a missing attribute yields, so it
// has to agree with the condition under which the writer leaves that attribute out.
int attrInt(const XMLNode& node, const char16_t* name, int def) { return xmlInt(node, name, def); }

bool attrBool(const XMLNode& node, const char16_t* name, bool def) { return xmlFlag(node, name, def); }

// The result holds only letters, digits, "+", "/" and "=", so callers put it into attributes and
// element texts without xmlEscaped.
QString encipher(const QString& secret) { return QString::fromLatin1(encryptText(secret).toBase64()); }

// Base64, then the codec; the empty text when either fails.
QString decipher(const QString& base64) {
  if (base64.isEmpty()) return QString(QLatin1String(""));
  XMLParserBase64Tool tool;
  // The decoded bytes are binary and may contain zeros, so their length travels in size rather
  // than being found by a terminator.
  int size = 0;
  XMLError err = eXMLErrorNone;
  const unsigned char* bytes = tool.decode(xmlText(base64), &size, &err);
  if (!bytes) return QString(QLatin1String(""));
  QString out;
  // decryptText reports success with 0. On any other result out is dropped, so a partly deciphered
  // text never reaches the caller.
  if (decryptText(reinterpret_cast<const char*>(bytes), size, &out) != 0) return QString(QLatin1String(""));
  return out;
}

// Writes a complete attribute with its leading space, such as " port='8080'". The value goes out
// as given, so callers escape free text first; numbers and Base64 need no escaping.
void writeAttribute(QString& out, const char* name, const QString& value) {
  out += QLatin1Char(' ') + QLatin1String(name) + QStringLiteral("='") + value + QLatin1Char('\'');
}

}  // namespace

// ---- Record elements ----

GlobalVariable* GlobalParameters::readGlobalVariable(const XMLNode& node) {
  // The caller receives ownership of the new record; loadFrom hands it on to globalVariables.
  auto* v = new GlobalVariable;
  v->name = attributeText(node, u"name");
  v->comment = attrOr(node, u"comment", QString(QLatin1String("")));
  const XMLCSTR text = node.getText(0);
  // An element without text gives a null string, not an invalid QVariant. This is also what a
  // hidden variable saved without its value comes back as.
  v->value = QVariant(text ? QString::fromUtf16(text) : QString());
  v->hidden = attrBool(node, u"hidden", false);
  v->string = attrBool(node, u"string", false);
  return v;
}

void GlobalParameters::writeGlobalVariable(const GlobalVariable& v, QString& out, bool withHiddenValues) {
  // The quote of the last attribute is left open: each following piece starts by closing it, and
  // the final piece closes the last one. A variable A with the string flag and value 5 becomes
  // <Par name='A' string='1'>5</Par>. A new attribute must follow the same pattern and come before
  // the hidden test, which may return early.
  out += QStringLiteral("<Par name='") + xmlEscaped(v.name);
  if (!v.comment.isEmpty()) out += QStringLiteral("' comment='") + xmlEscaped(v.comment);
  if (v.string) out += QStringLiteral("' string='1");
  if (v.hidden) {
    // Name, comment and flags are still written, so the variable exists after a reload and only
    // its value is gone.
    if (!withHiddenValues) {
      out += QStringLiteral("' hidden='1'/>\n");
      return;
    }
    out += QStringLiteral("' hidden='1");
  }
  // The value is stored as text whatever its type: a number 3 is read back as the string "3".
  out += QStringLiteral("'>") + escText(v.value.toString()) + QStringLiteral("</Par>\n");
}

DbConnection GlobalParameters::readDbConnection(const XMLNode& node) {
  DbConnection c;
  c.name = attributeText(node, u"name");
  // "e" wins when both attributes are present; the writer below produces only "e".
  c.engine = node.getAttribute(u"e") ? attributeText(node, u"e") : attrOr(node, u"engine", QString(QLatin1String("")));
  c.type = attrInt(node, u"type", 0);
  // One flag serves both forms: it covers cstring when type is nonzero and password otherwise.
  // Without it the secret is taken as plain text, the reverse of the rule for LLM keys. The reader
  // therefore does not need to know whether the graph is encrypted.
  const bool enciphered = attrInt(node, u"ep", 0) != 0;
  if (c.type != 0) {
    c.cstring = attributeText(node, u"cstring");
    if (enciphered) c.cstring = decipher(c.cstring);
  } else {
    c.link = attributeText(node, u"link");
    c.login = attrOr(node, u"login", QString(QLatin1String("")));
    // True when missing, which is why the writer mentions hasPass only when it is false.
    c.hasPass = attrBool(node, u"hasPass", true);
    if (node.getAttribute(u"password")) {
      c.password = attributeText(node, u"password");
      if (enciphered) c.password = decipher(c.password);
    }
  }
  return c;
}

void GlobalParameters::writeDbConnection(const DbConnection& c, const QString& elementName, QString& out,
                                         bool crypted) {
  out += QLatin1Char('<') + elementName + QStringLiteral(" name='") + xmlEscaped(c.name);
  if (!c.engine.isEmpty()) out += QStringLiteral("' e='") + xmlEscaped(c.engine);
  // A nonzero type selects the connection string form, and link, login and password are then not
  // written. Zero is the default of the reader and is left out.
  if (c.type != 0) {
    // A plain graph never holds a connection string in clear: whether it carries a
    // password cannot be told from every driver's syntax.
    if (crypted)
      out += QStringLiteral("' type='1' cstring='") + xmlEscaped(c.cstring) + QStringLiteral("'/>\n");
    else
      out += QStringLiteral("' type='1' ep='1' cstring='") + encipher(c.cstring) + QStringLiteral("'/>\n");
    return;
  }
  out += QStringLiteral("' link='") + xmlEscaped(c.link);
  if (!c.login.isEmpty()) out += QStringLiteral("' login='") + xmlEscaped(c.login);
  if (!c.hasPass) out += QStringLiteral("' hasPass='0");
  // An empty password gets neither the attribute nor "ep". In an encrypted graph the password is
  // only escaped and "ep" is absent, so the reader takes it as it stands.
  if (c.password.isEmpty())
    out += QStringLiteral("'/>\n");
  else if (crypted)
    out += QStringLiteral("' password='") + xmlEscaped(c.password) + QStringLiteral("'/>\n");
  else
    out += QStringLiteral("' ep='1' password='") + encipher(c.password) + QStringLiteral("'/>\n");
}

GlobalParameters::OneLLMConnection GlobalParameters::readLLMConnection(const XMLNode& node) {
  // A default-constructed connection supplies the fallback for the settings below. The writer
  // compares with the same defaults, so an omitted attribute takes whatever default the reading
  // program has.
  OneLLMConnection c;
  c.local = attrBool(node, u"local", true);
  c.name = attributeText(node, u"name");
  c.url = attrOr(node, u"url", c.url);
  c.server = attrOr(node, u"server", c.server);
  // Covers both a missing and an empty attribute, so a loaded connection gets the default path
  // instead of an empty one.
  if (c.server.isEmpty()) c.server = OneLLMConnection::defaultServerPath();
  c.gguf = attrOr(node, u"gguf", c.gguf);
  c.commandline = attrOr(node, u"commandline", c.commandline);
  c.model = attrOr(node, u"model", c.model);
  c.port = attrInt(node, u"port", c.port);
  if (node.getAttribute(u"apikey")) {
    // Without "ep" the key is enciphered; only ep='0' marks a plain one.
    const bool plain = node.getAttribute(u"ep") && attrInt(node, u"ep", 1) == 0;
    // Tested per connection, not by the graph's encryption: ep='0' apikey='K1' gives "K1", while
    // an apikey without "ep" goes through decipher.
    c.apikey = plain ? attributeText(node, u"apikey") : decipher(attributeText(node, u"apikey"));
  }
  return c;
}

void GlobalParameters::writeLLMConnection(const OneLLMConnection& c, QString& out, bool crypted) {
  // Reference for the omissions below: a field that equals its default is not written.
  const OneLLMConnection d;
  out += QStringLiteral("<llm name='") + xmlEscaped(c.name) + QLatin1Char('\'');
  if (!c.local) out += QStringLiteral(" local='0'");
  if (c.url != d.url) writeAttribute(out, "url", xmlEscaped(c.url));
  if (c.server != d.server) writeAttribute(out, "server", xmlEscaped(c.server));
  if (!c.gguf.isEmpty()) writeAttribute(out, "gguf", xmlEscaped(c.gguf));
  if (c.commandline != d.commandline) writeAttribute(out, "commandline", xmlEscaped(c.commandline));
  if (!c.model.isEmpty()) writeAttribute(out, "model", xmlEscaped(c.model));
  if (c.port != d.port) writeAttribute(out, "port", QString::number(c.port));
  if (c.apikey.isEmpty())
    out += QStringLiteral("/>\n");
  else if (crypted)
    out += QStringLiteral(" ep='0' apikey='") + xmlEscaped(c.apikey) + QStringLiteral("'/>\n");
  else
    out += QStringLiteral(" apikey='") + encipher(c.apikey) + QStringLiteral("'/>\n");
}

GraphUser GlobalParameters::readGraphUser(const XMLNode& node) {
  GraphUser u;
  u.login = attrOr(node, u"l", QString(QLatin1String("")));
  u.password = attrOr(node, u"p", QString(QLatin1String("")));
  // Must be read before the three rights below that use it as their default. With a='1' rd='0' the
  // user is an administrator who may edit the graph and write to databases but has canReadDB
  // false; with neither attribute all three rights are false.
  u.isAdmin = attrBool(node, u"a", false);
  // Unlike the other rights this one defaults to true for everybody, so the writer mentions it
  // only when it is withheld.
  u.canEditGP = attrBool(node, u"egp", true);
  u.canEditGraph = attrBool(node, u"egr", u.isAdmin);
  u.canReadDB = attrBool(node, u"rd", u.isAdmin);
  u.canWriteDB = attrBool(node, u"wd", u.isAdmin);
  const XMLCSTR ed = node.getAttribute(u"ed");
  // A missing date, or one that does not parse as yyyyMMdd (20301231 is 31 December 2030), gives
  // an invalid QDate, which the writer leaves out.
  u.expirationDate = ed ? QDate::fromString(QString::fromUtf16(ed), QStringLiteral("yyyyMMdd")) : QDate();
  u.sch = attrBool(node, u"sch", false);
  return u;
}

void GlobalParameters::writeGraphUser(const GraphUser& u, QString& out) {
  const auto bit = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
  out += QStringLiteral(" <U l='") + xmlEscaped(u.login) + QStringLiteral("' p='") + xmlEscaped(u.password);
  if (u.isAdmin) out += QStringLiteral("' a='1");
  if (!u.canEditGP) out += QStringLiteral("' egp='0");
  // Each of these three rights is written only where it differs from isAdmin, mirroring the
  // reader's defaults. Changing the default on one side alone would silently change users' rights
  // on the next load.
  if (u.canEditGraph != u.isAdmin) out += QStringLiteral("' egr='") + bit(u.canEditGraph);
  if (u.canReadDB != u.isAdmin) out += QStringLiteral("' rd='") + bit(u.canReadDB);
  if (u.canWriteDB != u.isAdmin) out += QStringLiteral("' wd='") + bit(u.canWriteDB);
  if (u.expirationDate.isValid()) out += QStringLiteral("' ed='") + u.expirationDate.toString(QStringLiteral("yyyyMMdd"));
  if (u.sch) out += QStringLiteral("' sch='1");
  out += QStringLiteral("'/>\n");
}

// ---- The element ----

void GlobalParameters::loadFrom(XMLNode node, bool cryptedGraph, double graphVersion) {
  // Must come first: the lists below are only appended to, so without it a second load would add
  // to the records of the previous graph.
  reset();
  version = graphVersion;
  crypted = cryptedGraph;

  {
    const XMLNode parameters = node.getChildNode(u"Parameters");
    const int n = parameters.nChildNode();
    QList<GlobalVariable*> read;
    // The records are built in a local list before the lock is taken, so the mutex is held only
    // for the append and not while XML is parsed.
    for (int i = 0; i < n; ++i) read.append(readGlobalVariable(parameters.getChildNode(i)));
    QMutexLocker lock(&variablesMutex());
    globalVariables.append(read);
  }

  workingDirSetting = attributeText(node, u"workingDir");
  // A missing attribute means WorkingDirFromSetting, although a new object starts with
  // TempDirSetting; save therefore omits 2 and writes 1.
  wDirLoc = attrInt(node, u"wDirLoc", WorkingDirFromSetting);
  workingDirUnchecked_ = false;
  if (wDirLoc == WorkingDirFromSetting) {
    if (workingDirSetting.startsWith(QLatin1Char('>'))) {
      // Evaluated when the directory is first needed, after the caller checked the rights.
      workingDirUnchecked_ = true;
    } else {
      // A plain setting runs no script, so it can be checked at once. If it names no existing
      // folder, the object falls back to a temporary directory now rather than failing when a run
      // first writes there.
      const QString dir = computeWorkingDir(wDirLoc, workingDirSetting).trimmed();
      if (dir.isEmpty() || !QFileInfo(dir).isDir()) setDefaultTempDir();
    }
  }

  // Every default from here on is repeated in save, which omits the attribute when the value
  // equals it. Change both together, or a saved default would be read back as something else.
  floatFormatting = attrOr(node, u"floatFormatting", QStringLiteral("%.16g"));
  minBufferSizeHDCache = attrInt(node, u"minBufferSizeHDCache", 1);
  // Clamped to 1 to 8 writer threads: 0 becomes 1 and 12 becomes 8.
  nThreadForTubWriters = qBound(1, attrInt(node, u"nThreadForTubWriters", 1), 8);
  editModeInformationText = attrInt(node, u"editModeInformationText", 0);
  batchModeInformationText = attrBool(node, u"batchModeInformationText", false);
  informationText = attrOr(node, u"informationText", QString(QLatin1String("")));
  dataDirReadSetting = attrOr(node, u"dataDirRead", QString(QLatin1String("")));
  dataDirWriteSetting = attrOr(node, u"dataDirWrite", QString(QLatin1String("")));
  fileParameterDirSetting = attrOr(node, u"fileParameterDir", QString(QLatin1String("")));
  otherDirSetting = attrOr(node, u"otherDir", QString(QLatin1String("")));
  nRetryODBC = attrInt(node, u"nRetryODBC", 0);
  nRetryOleDB = attrInt(node, u"nRetryOleDB", 0);
  delayODBC = attrInt(node, u"delayODBC", 10);
  delayOleDB = attrInt(node, u"delayOleDB", 10);
  nRetryLLM = attrInt(node, u"nRetryLLM", 1);
  nRetryLLM2 = attrInt(node, u"nRetryLLM2", 50);
  llmStartBatch = attrInt(node, u"llmStartBatch", 1);
  llmStopBatch = attrInt(node, u"llmStopBatch", 1);
  llmStartInteractive = attrInt(node, u"llmStartInteractive", 1);
  llmStopInteractive = attrInt(node, u"llmStopInteractive", 0);

  const XMLNode odbc = node.getChildNode(u"ODBCConnections");
  // Children are taken in file order and their element names are not checked. The order matters
  // because lookups by name return the last match. A missing parent element has no children and
  // leaves the list empty.
  for (int i = 0, n = odbc.nChildNode(); i < n; ++i) odbcConnections.append(readDbConnection(odbc.getChildNode(i)));
  const XMLNode ole = node.getChildNode(u"OleDBConnections");
  for (int i = 0, n = ole.nChildNode(); i < n; ++i) oleDbConnections.append(readDbConnection(ole.getChildNode(i)));
  const XMLNode llm = node.getChildNode(u"LLMConnections");
  for (int i = 0, n = llm.nChildNode(); i < n; ++i) llmConnections.append(readLLMConnection(llm.getChildNode(i)));

  const XMLNode usersNode = node.getChildNode(u"Users");
  if (!usersNode.isEmpty()) {
    if (crypted) {
      // In an encrypted graph the users are direct children of the element.
      for (int i = 0, n = usersNode.nChildNode(); i < n; ++i) users.append(readGraphUser(usersNode.getChildNode(i)));
    } else {
      const XMLCSTR block = usersNode.getText(0);
      // In a plain graph the whole user list is one enciphered text inside the element, so logins
      // and rights are hidden along with the passwords.
      const QString text = block ? decipher(QString::fromUtf16(block)) : QString();
      if (!text.isEmpty()) {
        // The deciphered text is an XML document of its own with an outer U element, whose
        // children, also called U, are the users.
        const XMLNode u = XMLNode::parseString(xmlText(text), u"U");
        for (int i = 0, n = u.nChildNode(); i < n; ++i) users.append(readGraphUser(u.getChildNode(i)));
      }
    }
  }
  // Has to follow both ways of reading users, since reset left the list empty without even the
  // default ones.
  if (users.isEmpty()) setDefaultUsers();

  loadS3Drive(node);
}

void GlobalParameters::save(QString& out, bool withHiddenValues) const {
  out += QStringLiteral("<GlobalParameters");
  // The setting is saved as entered, so a ">" expression stays an expression and is not replaced
  // by the folder it yields.
  if (!workingDirSetting.isEmpty()) writeAttribute(out, "workingDir", xmlEscaped(workingDirSetting));
  if (wDirLoc != WorkingDirFromSetting) writeAttribute(out, "wDirLoc", QString::number(wDirLoc));
  if (nThreadForTubWriters != 1) writeAttribute(out, "nThreadForTubWriters", QString::number(nThreadForTubWriters));
  if (minBufferSizeHDCache != 1) writeAttribute(out, "minBufferSizeHDCache", QString::number(minBufferSizeHDCache));
  if (editModeInformationText != 0)
    writeAttribute(out, "editModeInformationText", QString::number(editModeInformationText));
  if (batchModeInformationText) writeAttribute(out, "batchModeInformationText", QStringLiteral("1"));
  if (!informationText.isEmpty()) writeAttribute(out, "informationText", xmlEscaped(informationText));
  if (!dataDirReadSetting.isEmpty()) writeAttribute(out, "dataDirRead", xmlEscaped(dataDirReadSetting));
  if (!dataDirWriteSetting.isEmpty()) writeAttribute(out, "dataDirWrite", xmlEscaped(dataDirWriteSetting));
  if (!fileParameterDirSetting.isEmpty()) writeAttribute(out, "fileParameterDir", xmlEscaped(fileParameterDirSetting));
  if (!otherDirSetting.isEmpty()) writeAttribute(out, "otherDir", xmlEscaped(otherDirSetting));
  if (floatFormatting != QLatin1String("%.16g")) writeAttribute(out, "floatFormatting", xmlEscaped(floatFormatting));
  if (nRetryODBC != 0) writeAttribute(out, "nRetryODBC", QString::number(nRetryODBC));
  if (nRetryOleDB != 0) writeAttribute(out, "nRetryOleDB", QString::number(nRetryOleDB));
  if (nRetryLLM != 1) writeAttribute(out, "nRetryLLM", QString::number(nRetryLLM));
  if (nRetryLLM2 != 50) writeAttribute(out, "nRetryLLM2", QString::number(nRetryLLM2));
  if (delayODBC != 10) writeAttribute(out, "delayODBC", QString::number(delayODBC));
  if (delayOleDB != 10) writeAttribute(out, "delayOleDB", QString::number(delayOleDB));
  if (llmStartBatch != 1) writeAttribute(out, "llmStartBatch", QString::number(llmStartBatch));
  if (llmStopBatch != 1) writeAttribute(out, "llmStopBatch", QString::number(llmStopBatch));
  if (llmStartInteractive != 1) writeAttribute(out, "llmStartInteractive", QString::number(llmStartInteractive));
  if (llmStopInteractive != 0) writeAttribute(out, "llmStopInteractive", QString::number(llmStopInteractive));
  out += QStringLiteral(">\n");

  {
    // Held while the records are formatted, because script threads may change their values;
    // writeGlobalVariable only builds text and takes no lock itself.
    QMutexLocker lock(&variablesMutex());
    if (!globalVariables.isEmpty()) {
      out += QStringLiteral("<Parameters>\n");
      for (const GlobalVariable* v : globalVariables) writeGlobalVariable(*v, out, withHiddenValues);
      out += QStringLiteral("</Parameters>\n");
    }
  }
  if (!odbcConnections.isEmpty()) {
    out += QStringLiteral("<ODBCConnections>\n");
    // The element name only labels the record; what separates the two kinds of connection on
    // reading is the parent element.
    for (const DbConnection& c : odbcConnections) writeDbConnection(c, QStringLiteral("odbc"), out, crypted);
    out += QStringLiteral("</ODBCConnections>\n");
  }
  if (!oleDbConnections.isEmpty()) {
    out += QStringLiteral("<OleDBConnections>\n");
    for (const DbConnection& c : oleDbConnections) writeDbConnection(c, QStringLiteral("ole"), out, crypted);
    out += QStringLiteral("</OleDBConnections>\n");
  }
  if (!llmConnections.isEmpty()) {
    out += QStringLiteral("<LLMConnections>\n");
    for (const OneLLMConnection& c : llmConnections) writeLLMConnection(c, out, crypted);
    out += QStringLiteral("</LLMConnections>\n");
  }
  // The default administrator has no password: such a graph has no users of its own.
  if (!users.isEmpty() && !users.first().password.isEmpty()) {
    out += QStringLiteral("<Users>\n");
    if (crypted) {
      for (const GraphUser& u : users) writeGraphUser(u, out);
    } else {
      // The users are collected in a separate text because encipher needs the complete block; the
      // outer U gives it the single root that loadFrom looks for.
      QString block = QStringLiteral("<U>\n");
      for (const GraphUser& u : users) writeGraphUser(u, block);
      block += QStringLiteral("</U>");
      out += encipher(block) + QLatin1Char('\n');
    }
    out += QStringLiteral("</Users>\n");
  }
  saveS3Drive(out);
  out += QStringLiteral("</GlobalParameters>\n");
}

void GlobalParameters::loadS3Drive(const XMLNode& node) { s3Drive.loadFromXML(node); }

// In an encrypted graph the password is written plainly: the whole file is enciphered.
void GlobalParameters::saveS3Drive(QString& out) const { s3Drive.save(crypted, out); }

void GlobalParameters::coldInitNetDrives(const QString& graphPath) {
  // The prefix is matched in any letter case, so "S3:" counts too; for other paths the drive
  // settings stay untouched.
  if (graphPath.startsWith(QLatin1String("s3:"), Qt::CaseInsensitive)) s3Drive.loadFromEnvironment();
}
