/*
 * Reads name=value files and either sets them as global parameters or emits them as sorted rows.
 * Both roads share separatorIndex, readParameterFile and splitLine: run goes through
 * parseParameterLines into gp, while step goes through collectParameterLines into the map pairs
 * and then walks it with position. Files and lines are taken backwards, so that plain replacement
 * gives the earlier line the last word. The helpers that read return true for failure, whereas
 * true from step means that the action has ended.
 */
#include "actions/io/ActionGetParametersFromFile.h"

#include <QFile>
#include <QMutexLocker>

#include "engine/core/GlobalVariable.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/EncryptedStream.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"
#include "foundation/XMLParserBase64Tool.h"

namespace {

// Both names begin with ":", which Qt would take for a resource path. readParameterFile expands
// them first and puts "./" in front of whatever still begins that way.
const QString kConfig = QStringLiteral(":/config.cfg");
const QString kDefaultConfig = QStringLiteral(":/default_config.cfg");

// The text of an enciphered value kept as Base64. A value of fewer than 4 bytes becomes
// empty; any other value that cannot be deciphered keeps its Base64 text.
QString decipherValue(const QString& base64) {
  XMLParserBase64Tool tool;
  int size = 0;
  const unsigned char* bytes = tool.decode(xmlText(base64), &size);
  if (bytes == nullptr) return base64;
  if (size < 4) return QStringLiteral("");
  QString out;
  if (decryptText(reinterpret_cast<const char*>(bytes), size, &out) != 0) return base64;
  return out;
}

// One name=value line. False for a comment, a line without "=" and a line that begins with
// "=". rawName is the text before the first "=", as it stands.
struct ParameterLine {
  QString rawName;
  QString value;
  bool hidden = false;      // the name, trimmed, begins with "*"
  bool enciphered = false;  // the name ends with "*": name*=value
};

// The split is at the first "=", so "a=b=c" gives the name "a" and the value "b=c". The test eq <=
// 0 covers both a missing "=" (-1) and a leading one (0). A ";" marks a comment in the very first
// column only. Nothing is trimmed here: the callers do that, because they treat enciphered and
// plain values differently.
bool splitLine(const QString& line, ParameterLine* p) {
  if (line.startsWith(QLatin1Char(';'))) return false;
  const int eq = line.indexOf(QLatin1Char('='));
  if (eq <= 0) return false;
  p->rawName = line.left(eq);
  p->value = line.mid(eq + 1);
  // Blanks in front of the "*" do not make it part of the name: "  *pw = x" hides pw.
  p->hidden = myTrim(p->rawName).startsWith(QLatin1Char('*'));
  // The name is tested untrimmed, so the star has to touch the "=": "pw*=x" is enciphered, while
  // "pw* =x" is a plain entry. A line "*=x" counts as both hidden and enciphered, and the callers
  // drop it because no name is left.
  p->enciphered = p->rawName.endsWith(QLatin1Char('*'));
  return true;
}

// The lines of a parameter file's bytes: UTF-16LE after FF FE (or EF FF), UTF-8 after
// EF BB BF, else UTF-8; every CR and LF ends a line; empty lines dropped.
QStringList linesOf(const QByteArray& bytes) {
  QString text;
  const auto b = reinterpret_cast<const unsigned char*>(bytes.constData());
  const int n = bytes.size();
  if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xEF && b[1] == 0xFF))) {
    // An odd byte at the end is dropped: 7 bytes give (7 - 2) / 2 = 2 units.
    const int units = (n - 2) / 2;
    text.resize(units);
    // The low byte comes first, so the bytes 41 00 become the unit 0x0041.
    for (int i = 0; i < units; ++i) text[i] = QChar(ushort(b[2 + 2 * i] | (b[3 + 2 * i] << 8)));
  } else if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    text = QString::fromUtf8(bytes.constData() + 3, n - 3);
  } else {
    text = QString::fromUtf8(bytes);
  }
  QStringList lines;
  int start = 0;
  // The loop runs one step past the last character so that a final line without a line end is
  // still taken. In "a=1\r\nb=2" the CR at 3 closes "a=1", the LF at 4 finds i equal to start and
  // adds nothing, and i = 8 closes "b=2".
  for (int i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != QLatin1Char('\r') && text[i] != QLatin1Char('\n')) continue;
    if (i > start) lines.append(text.mid(start, i - start));
    start = i + 1;
  }
  return lines;
}

// Shared by the metadata-only answer and the real table, so both describe the same two columns.
void setTableColumns(OneRow* row) {
  row->setNumberOfColumns(2);
  row->setMetaType(0, MetaInfo::unknownInfo());
  row->setMetaType(1, MetaInfo::unknownInfo());
  row->setColName(0, QStringLiteral("Names"));
  row->setColName(1, QStringLiteral("Values"));
}

}  // namespace

// The separator comes first, so both files belong to the defaults group. The second is read first
// and the first then replaces its values; a missing first file is an error, a missing second one
// passes in silence.
QVector<ParamFileEntry> ActionGetParametersFromFile::defaultList() {
  return {ParamFileEntry{QString(), 0}, ParamFileEntry{kConfig, 0}, ParamFileEntry{kDefaultConfig, 2}};
}

const AttributeTable& ActionGetParametersFromFile::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  static const AttributeTable table = {
      R::flag("runBeforeEverything", true, Read::WholeInt)
          .field<&ActionGetParametersFromFile::runBeforeEverything>()
          .means("with job 0, the parameters are read before any other action starts"),
      R::flag("printInLog", true, Read::WholeInt)
          .field<&ActionGetParametersFromFile::printInLog>()
          .means("after reading, every global parameter is logged (hidden ones as ###)"),
      R::enumeration("job", 0, Read::WholeInt,
                     {{ParameterJob::SetParameters, "the pairs become global parameters"},
                      {ParameterJob::Table, "the pairs are emitted as a table Names, Values (also any other value)"}})
          .field<&ActionGetParametersFromFile::job>()
          .means("what is done with the name=value pairs"),
      R::flag("trim", true, Read::WholeInt)
          .field<&ActionGetParametersFromFile::trim>()
          .defaultFrom([](const AttributeContext& c) -> AttributeValue {
                         // The || binds tighter than the ?:, so trimming is on without global
                         // parameters or above version 2.88: version 2.88 gives 0 and 2.89 gives
                         // 1.
                         return static_cast<long long>(!c.hasGlobalParameters || c.version > 2.88 ? 1 : 0);
                       },
                       "1; 0 in graphs of version 2.88 or lower")
          .means("white space around values is removed"),
  };
  return table;
}

ActionGetParametersFromFile::ActionGetParametersFromFile(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  nPinIn = 0;
  shape = 3;
  const int n = element.nChildNode();
  for (int i = 0; i < n; ++i) {
    const XMLNode c = element.getChildNode(i);
    ParamFileEntry e;
    // A null name is what marks the separator, and comm='1' wins over an f or o on the same child.
    if (xmlWholeInt(c, u"comm", 0) == 1) {
      e.name = QString();
    } else {
      const QString f = attributeText(c, u"f");
      // An absent f must become an empty but non-null text, or the entry would be mistaken for a
      // separator.
      e.name = f.isNull() ? QStringLiteral("") : f;
      e.o = xmlWholeInt(c, u"o", 0);
    }
    files.append(e);
  }
  // An element without children gets the default list, which is why save can leave the children
  // out when the list is unchanged.
  if (files.isEmpty()) files = defaultList();
}

ActionGetParametersFromFile::~ActionGetParametersFromFile() = default;

void ActionGetParametersFromFile::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 3.17);
  saveAttributes(out, attributeTable());
  const QVector<ParamFileEntry> defaults = defaultList();
  // The sizes are compared first; the loop below indexes both lists with the same i and would run
  // past the defaults otherwise.
  bool isDefault = files.size() == defaults.size();
  // Nullness is compared apart from the text because Qt holds a null and an empty QString to be
  // equal, and here the one is a separator and the other a file entry.
  for (int i = 0; isDefault && i < files.size(); ++i)
    isDefault = files[i].name.isNull() == defaults[i].name.isNull() && files[i].name == defaults[i].name &&
                files[i].o == defaults[i].o;
  if (isDefault) {
    out += QStringLiteral("/>\n");
    return;
  }
  out += QLatin1Char('>');
  for (const ParamFileEntry& e : files) {
    out += QStringLiteral("<c");
    if (e.name.isNull()) {
      out += QStringLiteral(" comm='1'/>");
      continue;
    }
    // An empty name and an o of 0 are left out; the constructor reads both back as the same
    // values.
    if (!e.name.isEmpty()) writeXmlAttribute(out, "f", e.name);
    if (e.o != 0) writeXmlAttribute(out, "o", QString::number(e.o));
    out += QStringLiteral("/>");
  }
  out += QStringLiteral("</GetParametersFromFile>\n");
}

// Clearing positioned is enough to restart the table: the next step empties pairs and collects
// again.
char ActionGetParametersFromFile::init() {
  if (ActionItem::init()) return true;
  positioned = false;
  return false;
}

// position points into pairs, so positioned has to be reset together with the clearing; a step
// that trusted the old iterator would read freed nodes.
char ActionGetParametersFromFile::close() {
  ActionItem::close();
  positioned = false;
  pairs.clear();
  rowArena.deepReset(0);
  return false;
}

void ActionGetParametersFromFile::resetStepFunction() { stepFunction = &ActionGetParametersFromFile::step; }

ActionItem* ActionGetParametersFromFile::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionGetParametersFromFile(elementNode, globalParameters);
}

// step relies on the same condition: when this is true, step reads nothing itself and merely ends.
bool ActionGetParametersFromFile::mustRunBeforeGraph() const {
  return runBeforeEverything && parameterJob(job) == ParameterJob::SetParameters;
}

// With -1 the first loop of run covers the whole list and the second, starting at -2, does not
// run. All files then count as defaults and leave command-line names alone.
int ActionGetParametersFromFile::separatorIndex() const {
  for (int i = files.size() - 1; i >= 0; --i)
    if (files[i].name.isNull()) return i;
  return -1;
}

// For the list a, separator, b, c the order is c, b, a: b replaces values of c, and a replaces
// values of both, command-line ones included. A failure stops at once, and the parameters set by
// files already read stay set.
bool ActionGetParametersFromFile::run() {
  const int sep = separatorIndex();
  for (int i = files.size() - 1; i > sep; --i)
    if (parseParameterLines(files[i].name, files[i].o, true)) return true;
  for (int i = sep - 1; i >= 0; --i)
    if (parseParameterLines(files[i].name, files[i].o, false)) return true;
  if (printInLog && gp != nullptr) {
    QStringList shown;
    {
      // The mutex is held just while the texts are copied. The log calls come after its release,
      // so a slow or re-entrant log can't block other users of the variables.
      QMutexLocker lock(&GlobalParameters::variablesMutex());
      for (const GlobalVariable* v : gp->globalVariables)
        shown.append(v->name + QLatin1Char('=') + (v->hidden ? QStringLiteral("###") : v->value.toString()));
    }
    MainUI::addLog(MainUI::Info, QStringLiteral("Running 'GetParametersFromFile' Action (ID %1):").arg(getIdx()));
    for (const QString& s : shown) MainUI::addLog(MainUI::Info, QStringLiteral("Global Parameter: ") + s);
  }
  return false;
}

bool ActionGetParametersFromFile::readParameterFile(const QString& name, int o, QStringList* lines) {
  lines->clear();
  const QString path = expandFile(name);
  // A path still beginning with ":" must not be read from the library's resources.
  QFile file(path.startsWith(QLatin1Char(':')) ? QStringLiteral("./") + path : path);
  // A file that exists but can't be opened, for want of rights for example, is treated like a
  // missing one.
  if (!file.open(QIODevice::ReadOnly)) {
    switch (o) {
      case 0:
        MainUI::addLog(MainUI::Message, QStringLiteral("ERROR: Parameter file '") + path + QStringLiteral("' no found."));
        return failLogged();
      case 1:
        MainUI::addLog(MainUI::Message, QStringLiteral("Warning: Parameter file '") + path + QStringLiteral("' no found."));
        warningFlag = true;
        return false;
      case 2:
        return false;
      default:
        return false;  // read as an empty file
    }
  }
  *lines = linesOf(file.readAll());
  return false;
}

// Going from the last line up makes the first one win: with "x=1" above "x=2", 2 is set first and
// then replaced by 1.
bool ActionGetParametersFromFile::parseParameterLines(const QString& name, int o, bool keepCommandLine) {
  QStringList lines;
  if (readParameterFile(name, o, &lines)) return true;
  // This test comes after the reading, so a missing required file is reported even without global
  // parameters.
  if (gp == nullptr) return false;
  for (int i = lines.size() - 1; i >= 0; --i) {
    ParameterLine p;
    if (!splitLine(lines[i], &p)) continue;
    QString n = p.rawName;
    // The stars are removed from outside in: "*pw*" loses its last character, is trimmed, then
    // loses the leading star and ends as "pw".
    if (p.enciphered) n.chop(1);
    n = myTrim(n);
    if (p.hidden && n.startsWith(QLatin1Char('*'))) n = myTrim(n.mid(1));
    if (n.isEmpty()) continue;
    if (keepCommandLine && gp->commandLineNames.contains(n)) continue;
    // Base64 text is trimmed whatever the trim attribute says, and the deciphered text is kept as
    // it is. The attribute governs plain values alone.
    const QString value = p.enciphered ? decipherValue(myTrim(p.value)) : trim ? myTrim(p.value) : p.value;
    // An enciphered value is set as hidden even without a leading star, so the log in run shows it
    // as ###.
    gp->addParam(n, QVariant(value), p.hidden || p.enciphered);
  }
  return false;
}

// Works like parseParameterLines, but the name keeps a leading star as the sign of a hidden value.
// The result is a map, so a name read again replaces its earlier value and the rows come out
// sorted.
bool ActionGetParametersFromFile::collectParameterLines(const QString& name, int o, bool keepCommandLine) {
  QStringList lines;
  if (readParameterFile(name, o, &lines)) return true;
  for (int i = lines.size() - 1; i >= 0; --i) {
    ParameterLine p;
    if (!splitLine(lines[i], &p)) continue;
    QString n = p.rawName;
    if (p.enciphered) {
      n.chop(1);
      n = myTrim(n);
      // An enciphered entry gets the star if it has none, so "pw*=..." and "*pw*=..." both land
      // under the key "*pw".
      if (!n.startsWith(QLatin1Char('*'))) n.prepend(QLatin1Char('*'));
    } else {
      n = myTrim(n);
    }
    const QString plainName = n.startsWith(QLatin1Char('*')) ? n.mid(1) : n;
    if (plainName.isEmpty()) continue;
    QString value;
    // Here a command-line name is not skipped as in parseParameterLines: its row is kept and shows
    // the value in force instead of the one in the file.
    if (keepCommandLine && gp != nullptr && gp->commandLineNames.contains(plainName))
      value = gp->getParam(plainName).toString();
    else if (p.enciphered)
      value = decipherValue(myTrim(p.value));
    else
      value = trim ? myTrim(p.value) : p.value;
    // A null text is turned into an empty one, so step doesn't hand a null QString to the encoder.
    pairs.insert(n, value.isNull() ? QStringLiteral("") : value);
  }
  return false;
}

bool ActionGetParametersFromFile::step(ActionItem* action) {
  ActionGetParametersFromFile* self = static_cast<ActionGetParametersFromFile*>(action);
  if (parameterJob(self->job) == ParameterJob::SetParameters) {
    // Run before the graph by the planner, or now.
    if (!self->runBeforeEverything) self->run();
    return true;
  }
  OneRow* row = self->getOutputRowForOutputPin(0);
  // In this mode no file is opened; one row of null texts is enough to carry the column
  // description.
  if (self->gp != nullptr && self->gp->metadataOnly) {
    setTableColumns(row);
    row->setCol(0, nullTextCell);
    row->setCol(1, nullTextCell);
    self->setRowReadyForOutput(0);
    return true;
  }
  // The first call collects and describes the columns but emits no row. It returns false when
  // there are pairs, so that it is called again, and true when there are none. The group order is
  // the one used in run.
  if (!self->positioned) {
    self->pairs.clear();
    const int sep = self->separatorIndex();
    const QVector<ParamFileEntry>& files = self->files;
    for (int i = files.size() - 1; i > sep; --i)
      if (self->collectParameterLines(files[i].name, files[i].o, true)) return true;
    for (int i = sep - 1; i >= 0; --i)
      if (self->collectParameterLines(files[i].name, files[i].o, false)) return true;
    setTableColumns(row);
    self->positioned = true;
    // The iterator is taken after the last insertion. pairs must not change from here until the
    // rows are out, or position would no longer be reliable.
    self->position = self->pairs.constBegin();
    return self->pairs.isEmpty();
  }
  self->rowArena.reset();
  row->setCol(0, bytesFromQString(&self->rowArena, self->position.key()));
  row->setCol(1, bytesFromQString(&self->rowArena, self->position.value()));
  self->setRowReadyForOutput(0);
  ++self->position;
  // The last pair is emitted by the call that ends the action; its cells stay in the arena
  // until the consumer has read them (close frees it).
  return self->position == self->pairs.constEnd();
}
