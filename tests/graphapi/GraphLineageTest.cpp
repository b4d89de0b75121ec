// The lineage report: one element per row of the type tables and per variant of a row's rule,
// the order of the records, script actions with their templates, and the masking of the
// passwords in connection texts.

#include <QStringList>

#include <gtest/gtest.h>

#include "foundation/XMLAttributes.h"
#include "foundation/XMLNode.h"
#include "graphapi/GraphLineage.h"
#include "tests/graphapi/GraphApiTestSupport.h"

namespace {

// The records of the actions as "action|direction|type|extra=..|fileName=..", the optional
// properties in the order a script sees them, one record per line.
QString reportOf(const QString& actions) {
  // The wrapper gives the fragment a single root, so a test can pass one action or several
  // siblings.
  const QString text = QStringLiteral("<ACTIONS>") + actions + QStringLiteral("</ACTIONS>");
  // The parser resolves entities before the report sees the values, which is why a case with
  // "&gt;exit(3)" expects ">exit(3)".
  const XMLNode root = XMLNode::parseString(xmlText(text), u"ACTIONS");
  QStringList lines;
  // The records are taken in the order they are returned, without sorting, so the expected texts
  // pin that order too.
  for (const LineageRecord& r : lineageRecords(root)) {
    QString line = r.action + QLatin1Char('|') + r.direction + QLatin1Char('|') + r.type;
    // fileNameFirst puts the file name on one side of extra or the other, so at most one of the
    // two fileName lines adds text. ExportToLumvane gives "fileName=f|extra=t", while upsertODBC
    // gives "extra=dw|fileName=T". hasFileName keeps a missing property apart from an empty one:
    // TcpIPReceiveTable without a port ends after "cloud", but with port='' it ends in
    // "|fileName=".
    if (r.fileNameFirst && r.hasFileName) line += QStringLiteral("|fileName=") + r.fileName;
    // As with the file name, an extra that is present but empty still prints "|extra=". A readODBC
    // without odbcname relies on this.
    if (r.hasExtra) line += QStringLiteral("|extra=") + r.extra;
    if (!r.fileNameFirst && r.hasFileName) line += QStringLiteral("|fileName=") + r.fileName;
    lines << line;
  }
  // No record gives an empty string and a single record has no line break at its end, so "" in a
  // case means that nothing at all was reported.
  return lines.join(QLatin1Char('\n'));
}

// Holds plain pointers to string literals, which live as long as the program, so the cases can be
// copied freely into the parameter lists.
struct LineageCase {
  // One action element, without the ACTIONS root that reportOf adds.
  const char* element;
  // The full expected text in the format of reportOf, with "\n" between records when one action
  // yields several.
  const char* report;
};

// One fixture serves the four groups below. The first argument of each instantiation becomes the
// prefix of its test names, so it has to stay unique within this suite.
class Lineage : public ::testing::TestWithParam<LineageCase> {};

// Each case runs as a test of its own with a single action under the root, so a wrong row fails
// alone and the order of actions plays no part.
TEST_P(Lineage, ReportsTheElementByItsRow) {
  // Compares QStrings rather than raw pointers, which would compare addresses. On a mismatch the
  // PrintTo overload of the support header shows both texts in quotes.
  EXPECT_EQ(reportOf(QString::fromUtf8(GetParam().element)), QString::fromUtf8(GetParam().report));
}

// Element names match without regard to case, and the report uses the table's spelling: READCSV
// comes out as readCSV. The attribute that holds the name differs by row: writeTub takes file and
// ignores fileName, writeReport takes output and writeExcel takes fileNameDestination. For readCSV
// and writeCSV, fileNameFromPin='1' replaces a stored name with the placeholder, while '0' keeps
// the stored one, or an empty name when there is none.
INSTANTIATE_TEST_SUITE_P(
    FileReadersAndWriters, Lineage,
    ::testing::Values(
        LineageCase{"<readCSV fileName='in.csv'/>", "readCSV|in|file|fileName=in.csv"},
        LineageCase{"<READCSV fileName='in.csv'/>", "readCSV|in|file|fileName=in.csv"},
        LineageCase{"<readCSV fileNameFromPin='1' fileName='in.csv'/>", "readCSV|in|file|fileName=<filename from input pin>"},
        LineageCase{"<readCSV fileNameFromPin='0'/>", "readCSV|in|file|fileName="},
        LineageCase{"<readTub fileName='a'/>", "readTub|in|file|fileName=a"},
        LineageCase{"<ReadColumnarTub fileName='a'/>", "ReadColumnarTub|in|file|fileName=a"},
        LineageCase{"<readEDIX12 fileName='a'/>", "readEDIX12|in|file|fileName=a"},
        LineageCase{"<readExcel fileName='a'/>", "readExcel|in|file|fileName=a"},
        LineageCase{"<readExcelOld fileName='a'/>", "readExcelOld|in|file|fileName=a"},
        LineageCase{"<readExcelSheets fileName='a'/>", "readExcelSheets|in|file|fileName=a"},
        LineageCase{"<readStat fileName='a'/>", "readStat|in|file|fileName=a"},
        LineageCase{"<ReadSquareFiles fileName='a'/>", "ReadSquareFiles|in|file|fileName=a"},
        LineageCase{"<readSAS fileName='a'/>", "readSAS|in|file|fileName=a"},
        LineageCase{"<Antenna196Decoder fileName='a'/>", "Antenna196Decoder|in|file|fileName=a"},
        LineageCase{"<BTSDecoder fileName='a'/>", "BTSDecoder|in|file|fileName=a"},
        LineageCase{"<ReadCoda fileName='a'/>", "ReadCoda|in|file|fileName=a"},
        LineageCase{"<ReadXBF fileName='a'/>", "ReadXBF|in|file|fileName=a"},
        LineageCase{"<ASN1Decoder fileName='a'/>", "ASN1Decoder|in|file|fileName=a"},
        LineageCase{"<ReadHyper fileName='a'/>", "ReadHyper|in|file|fileName=a"},
        LineageCase{"<readQVX fileName='a'/>", "readQVX|in|file|fileName=a"},
        LineageCase{"<readParquet fileName='a'/>", "readParquet|in|file|fileName=a"},
        LineageCase{"<ReadAlteryx fileName='a'/>", "ReadAlteryx|in|file|fileName=a"},
        LineageCase{"<writeCSV fileName='o.csv'/>", "writeCSV|out|file|fileName=o.csv"},
        LineageCase{"<writeCSV fileNameFromPin='1' fileName='o.csv'/>", "writeCSV|out|file|fileName=<filename from input pin>"},
        LineageCase{"<writeTub file='o' fileName='x'/>", "writeTub|out|file|fileName=o"},
        LineageCase{"<writeColumnarTub file='o'/>", "writeColumnarTub|out|file|fileName=o"},
        LineageCase{"<writeParquet file='o'/>", "writeParquet|out|file|fileName=o"},
        LineageCase{"<writeReport output='o'/>", "writeReport|out|file|fileName=o"},
        LineageCase{"<writeDocTable output='o'/>", "writeDocTable|out|file|fileName=o"},
        LineageCase{"<writeExcel fileNameDestination='o'/>", "writeExcel|out|file|fileName=o"},
        LineageCase{"<writeXML fileName='o'/>", "writeXML|out|file|fileName=o"},
        LineageCase{"<writeJSON fileName='o'/>", "writeJSON|out|file|fileName=o"},
        LineageCase{"<WriteHyper fileName='o'/>", "WriteHyper|out|file|fileName=o"},
        LineageCase{"<writeTDE fileName='o'/>", "writeTDE|out|file|fileName=o"},
        LineageCase{"<writeQVX fileName='o'/>", "writeQVX|out|file|fileName=o"},
        LineageCase{"<writeSAS fileName='o'/>", "writeSAS|out|file|fileName=o"},
        // Values are reported as stored: nothing is evaluated or resolved.
        LineageCase{"<readCSV fileName=\"&gt;exit(3)\"/>", "readCSV|in|file|fileName=>exit(3)"},
        LineageCase{"<readCSV fileName=':/in.csv'/>", "readCSV|in|file|fileName=:/in.csv"}));

// Many of these rows have no attribute to report, so their records stop after the type, even for
// OutlookSend with a fileName set. The others name their source attribute, such as port, username
// or topicText, and report it only when it is present. The last two cases have no row and must
// give nothing: SharepointFileDownload must not be taken for SharepointDownload.
INSTANTIATE_TEST_SUITE_P(
    Services, Lineage,
    ::testing::Values(
        LineageCase{"<SMSQuery/>", "SMSQuery|in|cloud"}, LineageCase{"<Geocode/>", "Geocode|in|cloud"},
        LineageCase{"<GetEmails/>", "GetEmails|in|cloud"}, LineageCase{"<InfoOnIP/>", "InfoOnIP|in|cloud"},
        LineageCase{"<Rosette/>", "Rosette|in|cloud"}, LineageCase{"<GTranslate/>", "GTranslate|in|cloud"},
        LineageCase{"<Facebook/>", "Facebook|in|cloud"}, LineageCase{"<GoogleAnalytics/>", "GoogleAnalytics|in|cloud"},
        LineageCase{"<GoogleAds/>", "GoogleAds|in|cloud"}, LineageCase{"<GMailGet/>", "GMailGet|in|cloud"},
        LineageCase{"<SharepointList/>", "SharepointList|in|cloud"},
        LineageCase{"<SharepointDownload/>", "SharepointDownload|in|cloud"},
        LineageCase{"<MongoDBRead/>", "MongoDBRead|in|cloud"}, LineageCase{"<HubSpotRead/>", "HubSpotRead|in|cloud"},
        LineageCase{"<OutlookGet/>", "OutlookGet|in|cloud"}, LineageCase{"<TcpIPSendTable/>", "TcpIPSendTable|out|cloud"},
        LineageCase{"<SendEmail/>", "SendEmail|out|cloud"}, LineageCase{"<SendSMSHttp/>", "SendSMSHttp|out|cloud"},
        LineageCase{"<SendSMSsmpp/>", "SendSMSsmpp|out|cloud"}, LineageCase{"<GmailSend/>", "GmailSend|out|cloud"},
        LineageCase{"<SharepointUpload/>", "SharepointUpload|out|cloud"},
        LineageCase{"<AzureAddContact/>", "AzureAddContact|out|cloud"}, LineageCase{"<WebReply/>", "WebReply|out|cloud"},
        LineageCase{"<MongoDBWrite/>", "MongoDBWrite|out|cloud"}, LineageCase{"<HubSpotWrite/>", "HubSpotWrite|out|cloud"},
        LineageCase{"<OutlookSend fileName='x'/>", "OutlookSend|out|cloud"},
        LineageCase{"<TcpIPReceiveTable/>", "TcpIPReceiveTable|in|cloud"},
        LineageCase{"<TcpIPReceiveTable port=''/>", "TcpIPReceiveTable|in|cloud|fileName="},
        LineageCase{"<TcpIPReceiveTable port='9000'/>", "TcpIPReceiveTable|in|cloud|fileName=9000"},
        LineageCase{"<NaiveIPServer port='80'/>", "NaiveIPServer|in|cloud|fileName=80"},
        LineageCase{"<DynamicsCRMGet selectedEntityName='e'/>", "DynamicsCRMGet|in|cloud|fileName=e"},
        LineageCase{"<DynamicsCRMSend selectedEntityName='e'/>", "DynamicsCRMSend|out|cloud|fileName=e"},
        LineageCase{"<OdooRead selectedTableName='t'/>", "OdooRead|in|cloud|fileName=t"},
        LineageCase{"<OdooWrite selectedTableName='t'/>", "OdooWrite|out|cloud|fileName=t"},
        LineageCase{"<SalesforceIn selectedTableName='t'/>", "SalesforceIn|in|cloud|fileName=t"},
        LineageCase{"<SalesforceOut selectedTableName='t'/>", "SalesforceOut|out|cloud|fileName=t"},
        LineageCase{"<getMailOffice username='u'/>", "getMailOffice|in|cloud|fileName=u"},
        LineageCase{"<sendMailOffice username='u'/>", "sendMailOffice|out|cloud|fileName=u"},
        LineageCase{"<PowerBI datasetName='d'/>", "PowerBI|out|cloud|fileName=d"},
        LineageCase{"<MQTTSubscribe topicText='t'/>", "MQTTSubscribe|in|cloud|fileName=t"},
        LineageCase{"<MQTTPublish topicText='t'/>", "MQTTPublish|out|cloud|fileName=t"},
        LineageCase{"<SharepointFileDownload/>", ""}, LineageCase{"<sort idx='2'/>", ""}));

// Actions whose mode attribute picks what is reported. fromInputPin of readXML and readJSON gives
// the stored name for 0 or when absent, the data placeholder for 1, the filename placeholder for 2
// and no name for 3. readODBC reports the sql text for mode 0, 4 or none, the script for 1 and the
// pin placeholder for 2 and 3; readOleDB counts differently, with -1 for the pin, 0 for the query
// and 2 for the script. Each attach child of readSQLite adds a record. TeradataWriter fills in a
// default host only when tdPID is absent, not when it is empty.
INSTANTIATE_TEST_SUITE_P(
    DatabasesAndOwnRules, Lineage,
    ::testing::Values(
        LineageCase{"<readXML fileName='a.xml'/>", "readXML|in|file|fileName=a.xml"},
        LineageCase{"<readxml fromInputPin='0' fileName='a.xml'/>", "readxml|in|file|fileName=a.xml"},
        LineageCase{"<readXML fromInputPin='1' fileName='a.xml'/>", "readXML|in|file|fileName=<data from input pin>"},
        LineageCase{"<READJSON fromInputPin='2'/>", "READJSON|in|file|fileName=<filename from input pin>"},
        LineageCase{"<readJSON fromInputPin='3' fileName='a'/>", "readJSON|in|file"},
        LineageCase{"<readSQLite fileName='d.db' fileNameFromPin='1'/>", "readSQLite|in|file|fileName=d.db"},
        LineageCase{"<readSQLite fileName='d.db'><attach><a f='x.db'/><b f='y.db'/></attach></readSQLite>",
                    "readSQLite|in|file|fileName=d.db\nreadSQLite|in|file|fileName=x.db\nreadSQLite|in|file|fileName=y.db"},
        LineageCase{"<mergesortinput/>", "mergesortinput|in|file|fileName=<filenames from input pin>"},
        LineageCase{"<JoinInput/>", "JoinInput|in|file|fileName=<filenames from input pin>"},
        LineageCase{"<writedoc/>", "writeDoc|out|file|fileName=<filenames from input pin>"},
        LineageCase{"<ExportToLumvane fileName='f' table='t'/>", "ExportToLumvane|out|db|fileName=f|extra=t"},
        LineageCase{"<writeSQLite table='t' fileName='f.db'/>", "writeSQLite|out|file|fileName=f.db|extra=t"},
        LineageCase{"<upsertODBC odbcname='dw'><table>T</table></upsertODBC>", "upsertODBC|out|db|extra=dw|fileName=T"},
        LineageCase{"<upsertOleDB oledbName='o'/>", "upsertOleDB|out|db|extra=o|fileName="},
        LineageCase{"<upsertOCI connString='scott/tiger@db'><table>T</table></upsertOCI>",
                    "upsertOCI|out|db|extra=scott/###@db|fileName=T"},
        LineageCase{"<readODBC odbcname='dw'><sql>select 1</sql><javascript>js()</javascript></readODBC>",
                    "readODBC|in|db|extra=dw|fileName=select 1"},
        LineageCase{"<readODBC odbcname='dw' mode='0'><sql>s</sql></readODBC>", "readODBC|in|db|extra=dw|fileName=s"},
        LineageCase{"<readODBC odbcname='dw' mode='1'><sql>s</sql><javascript>js()</javascript></readODBC>",
                    "readODBC|in|db|extra=dw|fileName=js()"},
        LineageCase{"<readODBC mode='2'><sql>s</sql></readODBC>", "readODBC|in|db|extra=|fileName=<sql from input pin>"},
        LineageCase{"<readODBC mode='3'/>", "readODBC|in|db|extra=|fileName=<sql from input pin>"},
        LineageCase{"<readODBC mode='4'><sql>s4</sql></readODBC>", "readODBC|in|db|extra=|fileName=s4"},
        LineageCase{"<readOleDB job='-1'><query>q</query></readOleDB>",
                    "readOleDB|in|db|extra=|fileName=<sql from input pin>"},
        LineageCase{"<readOleDB job='0'><connection>Driver=x;PWD=pw;</connection><query>q</query></readOleDB>",
                    "readOleDB|in|db|extra=Driver=x;PWD=###;|fileName=q"},
        LineageCase{"<readOleDB job='2'><query>q</query><javascript>j</javascript></readOleDB>",
                    "readOleDB|in|db|extra=|fileName=j"},
        LineageCase{"<OracleOCI connString='scott/tiger@db'><SQL>select</SQL></OracleOCI>",
                    "OracleOCI|in|db|extra=scott/###@db|fileName=select"},
        LineageCase{"<SAPReader tableName='MARA'/>", "SAPReader|in|db|fileName=MARA"},
        LineageCase{"<TeradataWriter tableName='T1'/>", "TeradataWriter|out|db|extra=127.0.0.1|fileName=T1"},
        LineageCase{"<TeradataWriter tableName='T1' tdPID=''/>", "TeradataWriter|out|db|extra=|fileName=T1"},
        LineageCase{"<TeradataWriter tableName='T1' tdPID='tdp'/>", "TeradataWriter|out|db|extra=tdp|fileName=T1"}));

// The first letter of meta is the direction, the second the type (f file, d db, c cloud, with z
// falling back to file), and the rest a file name template. "ofout_%p%.csv" with p=2024 gives out,
// file and "out_2024.csv". Ids match by case, so %P% stays, while parameter types do not. Combobox
// and untyped parameters are not filled in. A meta that is missing, is one letter long or starts
// with neither i nor o gives no record. Going backwards turns "%b%" into "%a%/x" and then "A/x";
// going forwards would stop at "%a%/x".
INSTANTIATE_TEST_SUITE_P(
    ScriptActions, Lineage,
    ::testing::Values(
        LineageCase{"<Generic id='g' meta='if'/>", "g|in|file"},
        LineageCase{"<Generic id='g' meta='ofout_%p%.csv'><Parameters><p id='p' type='onefilesave'><data>2024</data></p>"
                    "</Parameters></Generic>",
                    "g|out|file|fileName=out_2024.csv"},
        LineageCase{"<Generic id='g' meta='of%P%_%p%'><Parameters><p id='p' type='OneFileSave'><data>v</data></p>"
                    "</Parameters></Generic>",
                    "g|out|file|fileName=%P%_v"},
        LineageCase{"<Generic id='g' meta='of%c%_%s%'><Parameters><p id='c' type='combobox'><data>no</data></p>"
                    "<p id='s' type='string'>own</p></Parameters></Generic>",
                    "g|out|file|fileName=%c%_own"},
        // The later parameter goes first, and the earlier one is then looked for in its value.
        LineageCase{"<R id='r' meta='id%a%'><Parameters><p id='a' type='onedir'><data>A</data></p>"
                    "<p id='b' type='onefileopen'><data>%a%/x</data></p></Parameters></R>",
                    "r|in|db|fileName=A"},
        LineageCase{"<Python id='py' meta='ic%b%'><Parameters><p id='a' type='onedir'><data>A</data></p>"
                    "<p id='b' type='onefileopen'><data>%a%/x</data></p></Parameters></Python>",
                    "py|in|cloud|fileName=A/x"},
        LineageCase{"<Generic id='g' meta='oz'/>", "g|out|file"},
        LineageCase{"<Generic id='g' meta='i'/>", ""}, LineageCase{"<Generic id='g'/>", ""},
        LineageCase{"<Generic id='g' meta='nf.csv'/>", ""},
        LineageCase{"<Generic id='g' meta='of%p%' libs='../x'><Parameters><p id='p'><data>no type</data></p>"
                    "</Parameters></Generic>",
                    "g|out|file|fileName=%p%"}));

// Only the actions are reversed. The records of one action keep their own order, as the readSQLite
// case with attached files shows: d.db, x.db, y.db.
TEST(LineageOrder, RecordsComeFromTheLastActionToTheFirst) {
  // Four actions give three records: SendEmail, the last one, leads, and Unknown drops out without
  // leaving a blank line.
  EXPECT_EQ(reportOf(QStringLiteral("<readCSV fileName='a'/><Unknown/><writeCSV fileName='b'/><SendEmail/>")),
            QStringLiteral("SendEmail|out|cloud\nwriteCSV|out|file|fileName=b\nreadCSV|in|file|fileName=a"));
  // A graph with nothing to report gives an empty list, not a record with empty fields, which
  // would show up here as "||".
  EXPECT_EQ(reportOf(QStringLiteral("<Unknown/><sort/>")), QString());
  // Calls lineageRecords directly, because reportOf always supplies an ACTIONS root and could not
  // pass an empty node.
  EXPECT_TRUE(lineageRecords(XMLNode::emptyNode()).isEmpty());
}

// Calls the masking function on its own, to cover forms that the report cases above leave out,
// such as spaces around the key and a value that runs to the end of the text.
TEST(LineageMasking, HidesThePasswordsOfConnectionTexts) {
  struct Case {
    // The connection text as it would stand in an action's attribute or child element.
    const char* text;
    // The whole text after masking; where there is nothing to hide it must equal the input
    // exactly.
    const char* masked;
  };
  // Two forms are covered: user/password@database, and key=value pairs with the key pwd or
  // password in any case. A value runs to the next semicolon or to the end, so "p w" is hidden
  // whole and "pwd=abc" needs no semicolon. In " Password = s;" the spaces around the key stay,
  // but the one after the equals sign goes with the value. An empty value stays empty instead of
  // becoming ###, and texts without a password, such as "db.example", come back unchanged.
  const Case cases[] = {
      {"scott/tiger@db", "scott/###@db"},
      {"Driver=x;PWD=pw;", "Driver=x;PWD=###;"},
      {"Server=s;password=p w;Uid=u", "Server=s;password=###;Uid=u"},
      {"pwd=abc", "pwd=###"},
      {"Provider=p; Password = s;", "Provider=p; Password =###;"},
      {"Driver=x;PWD=;", "Driver=x;PWD=;"},
      {"Driver=x;Uid=u", "Driver=x;Uid=u"},
      {"db.example", "db.example"},
  };
  // EXPECT_EQ does not end the test, so one wrong case does not hide the ones after it. All
  // failures name this same line, and the printed texts tell which case it was.
  for (const Case& c : cases) EXPECT_EQ(maskConnectionPasswords(QString::fromUtf8(c.text)), QString::fromUtf8(c.masked));
}

}  // namespace
