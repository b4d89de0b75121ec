/*
 * Turns the child elements of a parsed ACTIONS node into records of the files, databases and
 * services they touch. A constant table maps each known element name to a family, a direction and
 * a type, and the family decides which attributes or child texts supply the file name and the
 * extra text. lineageRecords walks the elements twice, first to count and then to append, so both
 * passes through recordsOf must agree on each element. Script elements take direction, type and
 * name from their own meta text instead. Connection texts of the rows marked masked have their
 * passwords replaced before they are reported.
 */
#include "graphapi/GraphLineage.h"

#include <QHash>
#include <QRegularExpression>

#include <cassert>

#include "foundation/XMLAttributes.h"

namespace {

// Selects the case in recordsOf that fills fileName and extra. A new value needs a case there, and
// also a change to the count n if it yields more than one record.
enum class Family {
  FileReader,        // fileName by the file rule from the attribute fileName
  FileWriter,        // fileName by the file rule from the row's attribute
  Service,           // no fileName
  ServiceAttribute,  // fileName only when the element has the row's attribute
  XmlOrJson,
  SQLite,
  InputPinFiles,     // "<filenames from input pin>"
  TableAndFile,      // fileName the attribute fileName, extra the attribute table, fileName first
  Upsert,            // fileName the child text table, extra the row's attribute
  ODBCReader,
  OleDBReader,
  OracleReader,
  SAPReader,
  Teradata,
  Script
};

// One known element type. Script rows leave direction, type and attribute null because
// scriptRecord derives them from the element itself.
struct Row {
  const char* name;
  Family family;
  const char* direction;
  const char* type;
  const char* attribute;  // the row's attribute, where the family reads one
  bool ownName;           // action is the element's own name
  // Read only through the connection lambda in recordsOf, so it has an effect just for Upsert,
  // OleDBReader and OracleReader rows.
  bool masked;            // extra is a connection text whose passwords are hidden
};

// Names must stay unique when case is ignored: rowOf keys its hash by the lowercase name, and a
// later duplicate would replace the earlier row.
const Row kRows[] = {
    {"readCSV", Family::FileReader, "in", "file", "fileName", false, false},
    {"readTub", Family::FileReader, "in", "file", "fileName", false, false},
    {"ReadColumnarTub", Family::FileReader, "in", "file", "fileName", false, false},
    {"readEDIX12", Family::FileReader, "in", "file", "fileName", false, false},
    {"readExcel", Family::FileReader, "in", "file", "fileName", false, false},
    {"readExcelOld", Family::FileReader, "in", "file", "fileName", false, false},
    {"readExcelSheets", Family::FileReader, "in", "file", "fileName", false, false},
    {"readStat", Family::FileReader, "in", "file", "fileName", false, false},
    {"ReadSquareFiles", Family::FileReader, "in", "file", "fileName", false, false},
    {"readSAS", Family::FileReader, "in", "file", "fileName", false, false},
    {"Antenna196Decoder", Family::FileReader, "in", "file", "fileName", false, false},
    {"BTSDecoder", Family::FileReader, "in", "file", "fileName", false, false},
    {"ReadCoda", Family::FileReader, "in", "file", "fileName", false, false},
    {"ReadXBF", Family::FileReader, "in", "file", "fileName", false, false},
    {"ASN1Decoder", Family::FileReader, "in", "file", "fileName", false, false},
    {"ReadHyper", Family::FileReader, "in", "file", "fileName", false, false},
    {"readQVX", Family::FileReader, "in", "file", "fileName", false, false},
    {"readParquet", Family::FileReader, "in", "file", "fileName", false, false},
    {"ReadAlteryx", Family::FileReader, "in", "file", "fileName", false, false},

    {"writeCSV", Family::FileWriter, "out", "file", "fileName", false, false},
    {"writeTub", Family::FileWriter, "out", "file", "file", false, false},
    {"writeColumnarTub", Family::FileWriter, "out", "file", "file", false, false},
    {"writeParquet", Family::FileWriter, "out", "file", "file", false, false},
    {"writeReport", Family::FileWriter, "out", "file", "output", false, false},
    {"writeDocTable", Family::FileWriter, "out", "file", "output", false, false},
    {"writeExcel", Family::FileWriter, "out", "file", "fileNameDestination", false, false},
    {"writeXML", Family::FileWriter, "out", "file", "fileName", false, false},
    {"writeJSON", Family::FileWriter, "out", "file", "fileName", false, false},
    {"WriteHyper", Family::FileWriter, "out", "file", "fileName", false, false},
    {"writeTDE", Family::FileWriter, "out", "file", "fileName", false, false},
    {"writeQVX", Family::FileWriter, "out", "file", "fileName", false, false},
    {"writeSAS", Family::FileWriter, "out", "file", "fileName", false, false},

    {"SMSQuery", Family::Service, "in", "cloud", nullptr, false, false},
    {"Geocode", Family::Service, "in", "cloud", nullptr, false, false},
    {"GetEmails", Family::Service, "in", "cloud", nullptr, false, false},
    {"InfoOnIP", Family::Service, "in", "cloud", nullptr, false, false},
    {"Rosette", Family::Service, "in", "cloud", nullptr, false, false},
    {"GTranslate", Family::Service, "in", "cloud", nullptr, false, false},
    {"Facebook", Family::Service, "in", "cloud", nullptr, false, false},
    {"GoogleAnalytics", Family::Service, "in", "cloud", nullptr, false, false},
    {"GoogleAds", Family::Service, "in", "cloud", nullptr, false, false},
    {"GMailGet", Family::Service, "in", "cloud", nullptr, false, false},
    {"SharepointList", Family::Service, "in", "cloud", nullptr, false, false},
    {"SharepointDownload", Family::Service, "in", "cloud", nullptr, false, false},
    {"MongoDBRead", Family::Service, "in", "cloud", nullptr, false, false},
    {"HubSpotRead", Family::Service, "in", "cloud", nullptr, false, false},
    {"OutlookGet", Family::Service, "in", "cloud", nullptr, false, false},
    {"TcpIPSendTable", Family::Service, "out", "cloud", nullptr, false, false},
    {"SendEmail", Family::Service, "out", "cloud", nullptr, false, false},
    {"SendSMSHttp", Family::Service, "out", "cloud", nullptr, false, false},
    {"SendSMSsmpp", Family::Service, "out", "cloud", nullptr, false, false},
    {"GmailSend", Family::Service, "out", "cloud", nullptr, false, false},
    {"SharepointUpload", Family::Service, "out", "cloud", nullptr, false, false},
    {"AzureAddContact", Family::Service, "out", "cloud", nullptr, false, false},
    {"WebReply", Family::Service, "out", "cloud", nullptr, false, false},
    {"MongoDBWrite", Family::Service, "out", "cloud", nullptr, false, false},
    {"HubSpotWrite", Family::Service, "out", "cloud", nullptr, false, false},
    {"OutlookSend", Family::Service, "out", "cloud", nullptr, false, false},

    {"TcpIPReceiveTable", Family::ServiceAttribute, "in", "cloud", "port", false, false},
    {"NaiveIPServer", Family::ServiceAttribute, "in", "cloud", "port", false, false},
    {"DynamicsCRMGet", Family::ServiceAttribute, "in", "cloud", "selectedEntityName", false, false},
    {"DynamicsCRMSend", Family::ServiceAttribute, "out", "cloud", "selectedEntityName", false, false},
    {"OdooRead", Family::ServiceAttribute, "in", "cloud", "selectedTableName", false, false},
    {"OdooWrite", Family::ServiceAttribute, "out", "cloud", "selectedTableName", false, false},
    {"SalesforceIn", Family::ServiceAttribute, "in", "cloud", "selectedTableName", false, false},
    {"SalesforceOut", Family::ServiceAttribute, "out", "cloud", "selectedTableName", false, false},
    {"getMailOffice", Family::ServiceAttribute, "in", "cloud", "username", false, false},
    {"sendMailOffice", Family::ServiceAttribute, "out", "cloud", "username", false, false},
    {"PowerBI", Family::ServiceAttribute, "out", "cloud", "datasetName", false, false},
    {"MQTTSubscribe", Family::ServiceAttribute, "in", "cloud", "topicText", false, false},
    {"MQTTPublish", Family::ServiceAttribute, "out", "cloud", "topicText", false, false},

    {"readXML", Family::XmlOrJson, "in", "file", nullptr, true, false},
    {"readJSON", Family::XmlOrJson, "in", "file", nullptr, true, false},
    {"readSQLite", Family::SQLite, "in", "file", nullptr, false, false},
    {"mergeSortInput", Family::InputPinFiles, "in", "file", nullptr, true, false},
    {"JoinInput", Family::InputPinFiles, "in", "file", nullptr, true, false},
    {"writeDoc", Family::InputPinFiles, "out", "file", nullptr, false, false},
    {"ExportToLumvane", Family::TableAndFile, "out", "db", nullptr, false, false},
    {"writeSQLite", Family::TableAndFile, "out", "file", nullptr, false, false},
    {"upsertODBC", Family::Upsert, "out", "db", "odbcname", false, false},
    {"upsertOleDB", Family::Upsert, "out", "db", "oledbName", false, false},
    {"upsertOCI", Family::Upsert, "out", "db", "connString", false, true},
    {"readODBC", Family::ODBCReader, "in", "db", nullptr, false, false},
    {"readOleDB", Family::OleDBReader, "in", "db", nullptr, false, true},
    {"OracleOCI", Family::OracleReader, "in", "db", nullptr, false, true},
    {"SAPReader", Family::SAPReader, "in", "db", nullptr, false, false},
    {"TeradataWriter", Family::Teradata, "out", "db", nullptr, false, false},

    {"Generic", Family::Script, nullptr, nullptr, nullptr, false, false},
    {"R", Family::Script, nullptr, nullptr, nullptr, false, false},
    {"Python", Family::Script, nullptr, nullptr, nullptr, false, false},
};

// The row for an element's name, compared without case, or null when the name is missing or
// unknown. An element READCSV finds the row readCSV.
const Row* rowOf(const XMLNode& element) {
  // Built on the first call and only read afterwards. The stored pointers stay valid because kRows
  // has static storage.
  static const QHash<QString, const Row*> byName = [] {
    QHash<QString, const Row*> h;
    for (const Row& r : kRows) h.insert(QString::fromLatin1(r.name).toLower(), &r);
    return h;
  }();
  const XMLCSTR name = element.getName();
  if (!name) return nullptr;
  return byName.value(QString::fromUtf16(name).toLower(), nullptr);
}

QString latin(const char* s) { return QString::fromLatin1(s); }

// An attribute read unconditionally: the empty text when absent.
QString attribute(const XMLNode& e, const char* name) {
  const QString value = attributeText(e, xmlText(latin(name)));
  // A null text means the attribute is absent. It becomes an empty, non-null text so that callers
  // need no separate case.
  return value.isNull() ? QString(QLatin1String("")) : value;
}

// Tells an absent attribute from one that is present, a difference that attribute() hides by
// returning the empty text for both.
bool hasAttribute(const XMLNode& e, const char* name) { return !attributeText(e, xmlText(latin(name))).isNull(); }

// The lineage reads the few attributes it needs as the report's own rules say, not through the
// actions' tables: it inspects graphs it does not build.
int leadingInt(const XMLNode& e, const char* name) { return xmlInt(e, xmlText(latin(name)), 0); }

// An absent flag counts as false, just as an absent number counts as 0 in leadingInt. The mode
// switches in recordsOf rely on these defaults.
bool leadingFlag(const XMLNode& e, const char* name) { return xmlFlag(e, xmlText(latin(name)), false); }

// The first text of the first child of that name; the empty text when either is missing.
QString childText(const XMLNode& e, const char* name) {
  // A missing child gives a node without text, so the single null test below covers both a missing
  // child and a child with no text.
  const XMLCSTR text = e.getChildNode(xmlText(latin(name))).getText(0);
  return text ? QString::fromUtf16(text) : QString(QLatin1String(""));
}

// Fills the fields that come from the row alone. With ownName the element's spelling is kept, so
// READXML is reported as READXML, while READCSV is reported as readCSV. Not for Script rows, whose
// direction and type are null.
LineageRecord baseRecord(const XMLNode& e, const Row& row) {
  LineageRecord r;
  r.action = row.ownName ? QString::fromUtf16(e.getName()) : latin(row.name);
  r.direction = latin(row.direction);
  r.type = latin(row.type);
  return r;
}

// Value and flag are set together: the flag lets an empty name still be reported, while a record
// that never gets here has no fileName at all.
void setFileName(LineageRecord* r, const QString& value) {
  r->hasFileName = true;
  r->fileName = value;
}

void setExtra(LineageRecord* r, const QString& value) {
  r->hasExtra = true;
  r->extra = value;
}

// The record of a script action, when its "meta" describes one: two code characters (the
// direction, the kind) and a file-name template whose "%id%" placeholders take the values of
// the text and file parameters, applied from the last parameter to the first.
bool scriptRecord(const XMLNode& e, LineageRecord* out) {
  // An element without meta reads as "nf", whose leading 'n' means that there is nothing to
  // report. A meta shorter than two characters is refused too, which makes the at(0) and at(1)
  // reads below valid.
  const QString meta = QString::fromUtf16(xmltoa(e.getAttribute(u"meta"), u"nf"));
  if (meta.size() < 2 || meta.at(0) == QLatin1Char('n')) return false;
  // The counting pass stops here. Every test that can refuse the element has to stay above this
  // line, or the count would differ from the number of appended records.
  if (!out) return true;
  LineageRecord& r = *out;
  r.action = attribute(e, "id");
  // Any first character other than 'i' or 'n' means "out", and any second character other than 'c'
  // or 'd' means "file". For example, "id%q%" gives "in", "db" and the template "%q%".
  r.direction = meta.at(0) == QLatin1Char('i') ? QStringLiteral("in") : QStringLiteral("out");
  const QChar kind = meta.at(1);
  r.type = kind == QLatin1Char('c') ? QStringLiteral("cloud") : kind == QLatin1Char('d') ? QStringLiteral("db")
                                                                                          : QStringLiteral("file");
  QString name = meta.mid(2);
  // A meta of just two characters, such as "oc", still gives a record, but one without a fileName.
  if (name.isEmpty()) return true;
  static const char* const kTypes[] = {"string", "onefilesave", "onefileopen", "onedir"};
  const XMLNode parameters = e.getChildNode(u"Parameters");
  // The order matters because an inserted value may itself hold a placeholder. With the template
  // "%b%", parameters a = "x" and then b = "%a%.csv", b is applied first and gives "%a%.csv", then
  // a gives "x.csv". Running forwards would leave "%a%" in the result.
  for (int i = parameters.nChildNode() - 1; i >= 0; --i) {
    const XMLNode p = parameters.getChildNode(i);
    const QString type = attributeText(p, u"type");
    if (type.isNull()) continue;
    bool takesPart = false;
    // Parameters of other types are skipped, so a placeholder naming one of them stays in the
    // reported name as written.
    for (const char* t : kTypes) takesPart = takesPart || type.compare(latin(t), Qt::CaseInsensitive) == 0;
    if (!takesPart) continue;
    const XMLCSTR data = p.getChildNode(u"data").getText(0);
    const XMLCSTR own = p.getText(0);
    // The text of a data child wins over the parameter's own text. With neither, the value is
    // empty and the placeholder is simply removed.
    const QString value = data ? QString::fromUtf16(data) : own ? QString::fromUtf16(own) : QString();
    name.replace(QLatin1Char('%') + attribute(p, "id") + QLatin1Char('%'), value, Qt::CaseSensitive);
  }
  setFileName(&r, name);
  return true;
}

// The number of records of element (count) or, with out, appends them.
// Long because each family of actions finds its files in its own attributes.
int recordsOf(const XMLNode& e, QVector<LineageRecord>* out) {
  const Row* found = rowOf(e);
  if (!found) return 0;
  const Row& row = *found;
  // Script elements are handled before the common path because their count depends on meta and
  // their rows have no direction or type for baseRecord.
  if (row.family == Family::Script) {
    if (!out) return scriptRecord(e, nullptr) ? 1 : 0;
    LineageRecord r;
    if (!scriptRecord(e, &r)) return 0;
    out->append(r);
    return 1;
  }
  const XMLNode attach = e.getChildNode(u"attach");
  // SQLite is the one family with several records: one for the main file and one for each child of
  // attach, so two attached files give 3. This number must match the appends below.
  const int n = row.family == Family::SQLite ? 1 + attach.nChildNode() : 1;
  if (!out) return n;

  LineageRecord r = baseRecord(e, row);
  const auto fileRule = [&](const char* attributeName) {
    // When the name arrives on a pin it is unknown without running the graph, so a placeholder is
    // reported and the attribute is ignored.
    setFileName(&r, leadingFlag(e, "fileNameFromPin") ? QStringLiteral("<filename from input pin>")
                                                         : attribute(e, attributeName));
  };
  const auto connection = [&](const QString& text) { return row.masked ? maskConnectionPasswords(text) : text; };
  switch (row.family) {
    case Family::FileReader:
    case Family::FileWriter:
      fileRule(row.attribute);
      break;
    case Family::Service:
      break;
    case Family::ServiceAttribute:
      if (hasAttribute(e, row.attribute)) setFileName(&r, attribute(e, row.attribute));
      break;
    case Family::XmlOrJson:
      switch (leadingInt(e, "fromInputPin")) {
        case 0: setFileName(&r, attribute(e, "fileName")); break;
        case 1: setFileName(&r, QStringLiteral("<data from input pin>")); break;
        case 2: setFileName(&r, QStringLiteral("<filename from input pin>")); break;
        // A value outside 0 to 2 leaves the record without a fileName. An absent attribute reads
        // as 0 and so takes the fileName attribute.
        default: break;
      }
      break;
    case Family::SQLite:
      setFileName(&r, attribute(e, "fileName"));
      break;
    case Family::InputPinFiles:
      setFileName(&r, QStringLiteral("<filenames from input pin>"));
      break;
    case Family::TableAndFile:
      // Asks the consumer to put the file name before the extra text. The other families keep the
      // default, which is the extra text first.
      r.fileNameFirst = true;
      setFileName(&r, attribute(e, "fileName"));
      setExtra(&r, attribute(e, "table"));
      break;
    case Family::Upsert:
      setExtra(&r, connection(attribute(e, row.attribute)));
      setFileName(&r, childText(e, "table"));
      break;
    case Family::ODBCReader: {
      setExtra(&r, attribute(e, "odbcname"));
      // What is read here is a query, so its text stands in fileName. Modes 0 and 4 use the sql
      // child, 1 the javascript child, and any other value means the query comes from a pin. An
      // absent mode counts as 0.
      const int mode = leadingInt(e, "mode");
      setFileName(&r, mode == 0 || mode == 4 ? childText(e, "sql")
                      : mode == 1            ? childText(e, "javascript")
                                             : QStringLiteral("<sql from input pin>"));
      break;
    }
    case Family::OleDBReader: {
      setExtra(&r, connection(childText(e, "connection")));
      // The numbering differs from the ODBC mode: here 0 and 1 select the query child and 2 the
      // javascript child.
      const int job = leadingInt(e, "job");
      setFileName(&r, job == 0 || job == 1 ? childText(e, "query")
                      : job == 2           ? childText(e, "javascript")
                                           : QStringLiteral("<sql from input pin>"));
      break;
    }
    case Family::OracleReader:
      setExtra(&r, connection(attribute(e, "connString")));
      setFileName(&r, childText(e, "SQL"));
      break;
    case Family::SAPReader:
      setFileName(&r, attribute(e, "tableName"));
      break;
    case Family::Teradata:
      // The default address applies only when tdPID is absent; a tdPID that is present is reported
      // as stored.
      setExtra(&r, hasAttribute(e, "tdPID") ? attribute(e, "tdPID") : QStringLiteral("127.0.0.1"));
      setFileName(&r, attribute(e, "tableName"));
      break;
    // Already returned above; the case is here so that the switch names each Family value.
    case Family::Script:
      break;
  }
  out->append(r);

  if (row.family == Family::SQLite) {
    // The attached files follow the main record in document order, although the elements
    // themselves are walked backwards. Each record starts from a fresh base, so nothing of r
    // carries over.
    for (int i = 0; i < attach.nChildNode(); ++i) {
      LineageRecord a = baseRecord(e, row);
      setFileName(&a, attribute(attach.getChildNode(i), "f"));
      out->append(a);
    }
  }
  return n;
}

}  // namespace

QVector<LineageRecord> lineageRecords(const XMLNode& actions) {
  QVector<LineageRecord> records;
  const int n = actions.nChildNode();
  int total = 0;
  // Counting first lets reserve allocate once for all the records. The pass reads the same
  // elements as the next one and changes nothing.
  for (int i = n - 1; i >= 0; --i) total += recordsOf(actions.getChildNode(i), nullptr);
  records.reserve(total);
  for (int i = n - 1; i >= 0; --i) recordsOf(actions.getChildNode(i), &records);
  assert(records.size() == total);
  return records;
}

QString maskConnectionPasswords(const QString& text) {
  // The key must start the text or follow a semicolon. Group 1 keeps the separator, the key's
  // spelling and the equals sign, so "DSN=a;Pwd=b;UID=c" becomes "DSN=a;Pwd=###;UID=c". An empty
  // value does not match and stays empty.
  static const QRegularExpression field(QStringLiteral("((?:^|;)\\s*(?:PWD|Password)\\s*=)[^;]+"),
                                        QRegularExpression::CaseInsensitiveOption);
  // Matches only at the start of the text, and the user part may not contain '=' or ';', which
  // keeps key=value texts out. "u/p@db" becomes "u/###@db".
  static const QRegularExpression userSlash(QStringLiteral("^([^/@;=]*)/[^@;=]+@"));
  QString out = text;
  out.replace(field, QStringLiteral("\\1###"));
  out.replace(userSlash, QStringLiteral("\\1/###@"));
  return out;
}
