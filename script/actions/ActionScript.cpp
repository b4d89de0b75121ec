#include "script/actions/ActionScript.h"

#include <QMutexLocker>
#include <QScriptValue>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ScriptActionServices.h"
#include "engine/model/OneRow.h"
#include "foundation/EncryptedStream.h"
#include "foundation/MainUI.h"
#include "foundation/TextNumbers.h"
#include "foundation/ToXMLStringTool.h"
#include "foundation/XMLAttributes.h"
#include "foundation/XMLParserBase64Tool.h"
#include "script/engine/ScriptNumber.h"
#include "script/library/ScriptLibrary.h"

namespace {

// The graph loader refuses larger pin counts; a definition read from elsewhere (a clone, a
// test) is held to the same bound before the per-pin vectors are sized.
constexpr int kMaxPinsOfScriptAction = 1 << 20;

int boundedPinCount(int n) { return std::clamp(n, 0, kMaxPinsOfScriptAction); }

QString esc(const QString& text) {
  const XMLCSTR in = xmlText(text);
  const int n = ToXMLStringTool::lengthXMLString(in);
  QString out(n, Qt::Uninitialized);
  ToXMLStringTool::toXMLUnSafe(reinterpret_cast<XMLSTR>(out.data()), in);
  return out;
}

QString textOf(XMLCSTR t) { return t ? QString::fromUtf16(t) : QString(); }

// The text of the named child; null when the child is absent, empty when it has no text.
QString childText(const XMLNode& node, XMLCSTR name) {
  const XMLNode child = node.getChildNode(name);
  if (child.isEmpty()) return QString();
  const XMLCSTR t = child.getText(0);
  return t ? QString::fromUtf16(t) : QString(QLatin1String(""));
}

QString childTextOr(const XMLNode& node, XMLCSTR name, const QString& def) {
  const QString t = childText(node, name);
  return t.isNull() ? def : t;
}

QString ownText(const XMLNode& node) {
  const XMLCSTR t = node.getText(0);
  return t ? QString::fromUtf16(t) : QString(QLatin1String(""));
}

bool boolAttribute(const XMLNode& node, XMLCSTR name, bool def) { return xmltob(node.getAttribute(name), def ? 1 : 0) != 0; }

QString encipherGeneral(const QString& text) { return QString::fromLatin1(encryptText(text).toBase64()); }

// Base64 of a general-variant stream; false when either step fails.
bool decipherGeneral(const QString& base64, QString* out) {
  XMLParserBase64Tool tool;
  int size = 0;
  XMLError err = eXMLErrorNone;
  const unsigned char* bytes = tool.decode(xmlText(base64), &size, &err);
  if (!bytes || err != eXMLErrorNone) return false;
  QString text;
  if (decryptText(reinterpret_cast<const char*>(bytes), size, &text) != 0) return false;
  *out = text;
  return true;
}

// Base64 of a script-variant stream; false when either step fails.
bool decipherScript(const QString& base64, QString* out) {
  XMLParserBase64Tool tool;
  int size = 0;
  XMLError err = eXMLErrorNone;
  const unsigned char* bytes = tool.decode(xmlText(base64), &size, &err);
  if (!bytes || err != eXMLErrorNone) return false;
  QString text;
  if (decryptScriptText(reinterpret_cast<const char*>(bytes), size, &text) != 0) return false;
  *out = text;
  return true;
}

bool isBlankOrLineEnd(QChar c) {
  return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

QString characterReference(QChar c) {
  if (c == QLatin1Char(' ')) return QStringLiteral("&#32;");
  if (c == QLatin1Char('\t')) return QStringLiteral("&#9;");
  if (c == QLatin1Char('\r')) return QStringLiteral("&#13;");
  return QStringLiteral("&#10;");
}

// The input pin of a column parameter: its meta read as a decimal integer (0 when it has none).
int metaPin(const ScriptParameter* p) { return xmltoi(xmlText(p->meta), 0); }

bool isFileType(const QString& type) {
  return type == QLatin1String("onefilesave") || type == QLatin1String("onefileopen");
}

// Attribute name, "='", escaped value, then the end the writer table gives.
void writeAttribute(QString& out, const char* lead, const QString& value, const char* end) {
  out += QLatin1String(lead);
  out += esc(value);
  out += QLatin1String(end);
}

}  // namespace

// ---- Texts ----

int colorFromText(const QString& text) {
  if (text.size() < 7 || text[0] != QLatin1Char('#')) return -1;
  bool ok = false;
  const uint rgb = text.mid(1, 6).toUInt(&ok, 16);
  // Six characters that are not all hexadecimal digits read as no colour.
  for (int i = 1; i < 7; ++i)
    if (!isxdigit(text[i].toLatin1())) ok = false;
  if (!ok) return -1;
  return static_cast<int>(0xFF000000u | rgb);
}

QString colorToText(int color) {
  return QStringLiteral("#%1").arg(static_cast<uint>(color) & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
}

QString escapeParameterText(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
  out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
  if (!out.isEmpty() && isBlankOrLineEnd(out[0])) out = characterReference(out[0]) + out.mid(1);
  if (!out.isEmpty() && isBlankOrLineEnd(out[out.size() - 1])) {
    const QChar last = out[out.size() - 1];
    out.chop(1);
    out += characterReference(last);
  }
  return out;
}

QString doubleToParameterText(double value) {
  // Six significant digits where they suffice (the usual form), more only where they are
  // needed to read back the same number: a clone computes with what the master has.
  char16_t buffer[64];
  for (int precision = 6; precision <= 17; ++precision) {
    const QString format = QStringLiteral("%.%1g").arg(precision);
    if (wideSprintf(static_cast<char16_t*>(buffer), 64, reinterpret_cast<const char16_t*>(format.utf16()), value) < 0) break;
    if (precision == 17 || xmltof(buffer, 0.0) == value) return QString::fromUtf16(buffer);
  }
  return QString::number(value, 'g', 17);
}

// ---- ScriptParameter ----

ScriptParameter::ScriptParameter(const XMLNode& element, ActionScript* ownerAction) : owner(ownerAction) {
  type = textOf(xmltoa(element.getAttribute(u"type"), u""));
  id = textOf(xmltoa(element.getAttribute(u"id"), u""));
  text = textOf(xmltoa(element.getAttribute(u"text"), u""));
  meta = QString(QLatin1String(""));
  if (type == QLatin1String("combobox")) {
    value = xmltoi(xmlText(childTextOr(element, u"data", QString())), 0);
    meta = childTextOr(element, u"meta", QStringLiteral("<i>+</i><i>-</i>"));
  } else if (type == QLatin1String("string") || type == QLatin1String("globalparam")) {
    if (element.getChildNode(u"data").isEmpty()) {
      value = ownText(element);
    } else {
      value = childTextOr(element, u"data", QString(QLatin1String("")));
      meta = childTextOr(element, u"meta", QString(QLatin1String("")));
    }
  } else if (isFileType(type)) {
    value = childTextOr(element, u"data", QString(QLatin1String("")));
    meta = childTextOr(element, u"meta", QStringLiteral("All files (*.*)"));
  } else if (type == QLatin1String("onedir")) {
    value = childTextOr(element, u"data", QString(QLatin1String("")));
  } else if (type == QLatin1String("onecolumn")) {
    value = childTextOr(element, u"data", QString(QLatin1String("")));
    meta = childTextOr(element, u"meta", QStringLiteral("0"));
  } else if (type == QLatin1String("manyfilesopen") || type == QLatin1String("manycolumns")) {
    meta = childTextOr(element, u"meta", QString(QLatin1String("")));
    QStringList list;
    const XMLNode data = element.getChildNode(u"data");
    for (int i = 0; i < data.nChildNode(); ++i) list << ownText(data.getChildNode(i));
    value = list;
  } else if (type == QLatin1String("bool")) {
    value = xmltoi(xmlText(ownText(element)), 0) != 0;
  } else if (type == QLatin1String("double")) {
    value = xmltof(xmlText(ownText(element)), 0.0);
  } else if (type == QLatin1String("allcolumns")) {
    meta = ownText(element);
  } else if (type == QLatin1String("color")) {
    value = ownText(element);
  } else if (type == QLatin1String("password")) {
    const QString stored = ownText(element);
    const GlobalParameters* gp = owner ? owner->gp : nullptr;
    const bool crypted = gp && gp->crypted;
    if (!crypted && !stored.startsWith(QLatin1Char('>')) && boolAttribute(element, u"ep", true)) {
      QString plain;
      if (decipherGeneral(stored, &plain)) {
        value = plain;
      } else {
        // Kept as stored, so that the next save does not replace the secret by the cipher of
        // an empty text; the script sees an empty value.
        value = QString(QLatin1String(""));
        undecipheredPassword = stored;
        MainUI::addLog(MainUI::Warning,
                       QStringLiteral("Warning: the password parameter '%1' of script '%2' cannot be deciphered")
                           .arg(id, owner ? owner->id : QString()));
      }
    } else {
      value = stored;
    }
  }
}

void ScriptParameter::save(QString& out, GlobalParameters* gp) {
  out += QStringLiteral("  <Parameter id='") + esc(id) + QStringLiteral("' text='") + esc(text) +
         QStringLiteral("' type='") + esc(type) + QStringLiteral("'>");
  const auto contract = [gp](const QString& path) { return gp ? gp->contractFile(path) : path; };
  if (type == QLatin1String("manycolumns")) {
    out += QStringLiteral("<meta>") + esc(meta) + QStringLiteral("</meta><data>");
    for (const QString& name : value.toStringList()) out += QStringLiteral("<c>") + escapeParameterText(name) + QStringLiteral("</c>");
    out += QStringLiteral("</data>");
  } else if (type == QLatin1String("manyfilesopen")) {
    out += QStringLiteral("<meta>") + esc(meta) + QStringLiteral("</meta><data>");
    QStringList paths;
    for (const QString& path : value.toStringList()) paths << contract(path);
    value = paths;
    for (const QString& path : paths) out += QStringLiteral("<c>") + esc(path) + QStringLiteral("</c>");
    out += QStringLiteral("</data>");
  } else if (type == QLatin1String("combobox")) {
    out += QStringLiteral("<meta>") + esc(meta) + QStringLiteral("</meta><data>") + QString::number(value.toInt()) +
           QStringLiteral("</data>");
  } else if (type == QLatin1String("string") || type == QLatin1String("globalparam") || type == QLatin1String("color")) {
    if (meta.isEmpty())
      out += escapeParameterText(value.toString());
    else
      out += QStringLiteral("<data>") + escapeParameterText(value.toString()) + QStringLiteral("</data><meta>") + esc(meta) +
             QStringLiteral("</meta>");
  } else if (type == QLatin1String("password")) {
    const QString plain = value.toString();
    if (!undecipheredPassword.isEmpty() && plain.isEmpty())
      out += esc(undecipheredPassword);
    else if ((!gp || !gp->crypted) && !plain.startsWith(QLatin1Char('>')))
      out += esc(encipherGeneral(plain));
    else
      out += esc(plain);
  } else if (isFileType(type)) {
    value = contract(value.toString());
    out += QStringLiteral("<meta>") + esc(meta) + QStringLiteral("</meta><data>") + esc(value.toString()) +
           QStringLiteral("</data>");
  } else if (type == QLatin1String("onedir")) {
    value = contract(value.toString());
    out += QStringLiteral("<data>") + esc(value.toString()) + QStringLiteral("</data>");
  } else if (type == QLatin1String("onecolumn")) {
    out += QStringLiteral("<meta>") + esc(meta) + QStringLiteral("</meta><data>") + escapeParameterText(value.toString()) +
           QStringLiteral("</data>");
  } else if (type == QLatin1String("bool")) {
    out += value.toBool() ? QLatin1Char('1') : QLatin1Char('0');
  } else if (type == QLatin1String("double")) {
    out += doubleToParameterText(value.toDouble());
  } else if (type == QLatin1String("allcolumns")) {
    out += esc(meta);
  }
  out += QStringLiteral("</Parameter>\n");
}

void ScriptParameter::resetValue() {
  if (type == QLatin1String("onecolumn") || isFileType(type) || type == QLatin1String("onedir") ||
      type == QLatin1String("globalparam") || type == QLatin1String("password")) {
    value = QString(QLatin1String(""));
    undecipheredPassword.clear();
  } else if (type == QLatin1String("manycolumns") || type == QLatin1String("manyfilesopen")) {
    value = QStringList();
  }
}

// ---- ActionScript: the definition ----

ActionScript::ActionScript(const char* typeName, XMLNode e, int kind, GlobalParameters* globalParameters)
    : ActionItem(e, globalParameters), scriptKind(kind) {
  id = textOf(xmltoa(e.getAttribute(u"id"), u""));
  orignalId = id;
  if (XMLCSTR original = e.getAttribute(u"orignalId")) orignalId = QString::fromUtf16(original);
  author = textOf(xmltoa(e.getAttribute(u"author"), u""));
  revision = xmltof(e.getAttribute(u"revision"), 0.01);
  const XMLNode parametersNode = e.getChildNode(u"Parameters");
  const int parameterCount = parametersNode.nChildNode();

  nPinIn = boundedPinCount(xmltoi(e.getAttribute(u"nPinIn"), 1));
  nPinOut = boundedPinCount(xmltoi(e.getAttribute(u"nPinOut"), 1));
  version = xmltof(e.getAttribute(u"v"), 2.08);
  meta = textOf(xmltoa(e.getAttribute(u"meta"), u""));
  le = xmltol(e.getAttribute(u"le"), 0);
  source.crypted = boolAttribute(e, u"crypted", false);
  if (boolAttribute(e, u"deprecated", false)) displayKind = 3;

  isVariableNPinIn = xmltoi(e.getAttribute(u"isVariableNPinIn"), 0) != 0;
  isVariableNPinOut = xmltoi(e.getAttribute(u"isVariableNPinOut"), 0) != 0;
  nPinInMax = xmltoi(e.getAttribute(u"nPinInMax"), 0);
  if (nPinInMax != 0) nPinIn = std::min(nPinIn, boundedPinCount(nPinInMax));
  nPinOutMax = xmltoi(e.getAttribute(u"nPinOutMax"), 0);
  if (nPinOutMax != 0) nPinOut = std::min(nPinOut, boundedPinCount(nPinOutMax));
  nPinInMin = xmltoi(e.getAttribute(u"nPinInMin"), 1);
  nPinOutMin = xmltoi(e.getAttribute(u"nPinOutMin"), 1);

  abortOnMissingColumn = boolAttribute(e, u"abortOnMissingColumn", true);
  longName = textOf(xmltoa(e.getAttribute(u"longName"), u""));
  for (const QString& word : textOf(xmltoa(e.getAttribute(u"keywords"), u"")).split(QLatin1Char(' '), Qt::SkipEmptyParts))
    keywords << word.toLower();
  tags = textOf(xmltoa(e.getAttribute(u"tags"), u"900_User Defined"));
  pdf = textOf(xmltoa(e.getAttribute(u"pdf"), u""));
  pdfDestination = textOf(xmltoa(e.getAttribute(u"pdfDestination"), u""));
  description = childTextOr(e, u"Description", QString(QLatin1String("")));

  d->pinSeparator = xmltoi(e.getAttribute(u"pinSeparator"), 12);
  shape = xmltoi(e.getAttribute(u"shape"), 0);
  color = colorFromText(attributeText(e, u"color"));

  readScriptSource(e);
  if (source.script.size() < 2) {
    const QString code = MainUI::getScriptCode(typeName, parameterCount, this);
    if (!code.isEmpty()) {
      source.script = code;
      source.undecipheredText.clear();
    }
  }
  for (int i = 0; i < parameterCount; ++i) parameters.append(new ScriptParameter(parametersNode.getChildNode(i), this));
  resetInputReadStates();
}

ActionScript::~ActionScript() { qDeleteAll(parameters); }

void ActionScript::readScriptSource(const XMLNode& e) {
  const XMLNode scriptNode = e.getChildNode(u"Script");
  if (scriptNode.isEmpty()) return;
  const QString text = ownText(scriptNode);
  if (!source.crypted) {
    source.script = text;
    return;
  }
  QString plain;
  if (!decipherScript(text, &plain)) {
    source.undecipheredText = text;  // kept for save unless the library has the script
    return;
  }
  const int tab = plain.indexOf(QLatin1Char('\t'));
  if (tab < 0) {
    source.header = plain;
    source.script = plain.mid(1);
  } else {
    source.header = plain.left(tab);
    source.script = plain.mid(tab + 2);
  }
}

void ActionScript::writeScriptSource(QString& out) const {
  out += QStringLiteral("<Script>\n");
  if (!source.crypted) {
    QString script = source.script;
    script.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    script.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out += script;
  } else if (source.script.isEmpty() && !source.undecipheredText.isEmpty()) {
    out += source.undecipheredText;
  } else {
    out += QString::fromLatin1(encryptScriptText(source.header + QStringLiteral("\t\t") + source.script).toBase64());
  }
  out += QStringLiteral("\n</Script>\n");
}

void ActionScript::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, version);
  writeAttribute(out, " id='", id, "'\n");
  if (orignalId != id) writeAttribute(out, "  orignalId='", orignalId, "'\n");
  if (displayKind == 3) out += QLatin1String(" deprecated='1'\n");
  writeAttribute(out, "  longName='", longName, "'\n");
  if (source.crypted) out += QLatin1String(" crypted='1'\n");
  if (nPinIn != 1) writeAttribute(out, "  nPinIn='", QString::number(nPinIn), "'\n");
  if (nPinOut != 1) writeAttribute(out, "  nPinOut='", QString::number(nPinOut), "'\n");
  if (isVariableNPinIn) out += QLatin1String("  isVariableNPinIn='1'\n");
  if (isVariableNPinOut) out += QLatin1String("  isVariableNPinOut='1'\n");
  if (nPinInMin != 1) writeAttribute(out, "  nPinInMin='", QString::number(nPinInMin), "'\n");
  if (nPinInMax != 0) writeAttribute(out, "  nPinInMax='", QString::number(nPinInMax), "'\n");
  if (nPinOutMin != 1) writeAttribute(out, "  nPinOutMin='", QString::number(nPinOutMin), "'\n");
  if (nPinOutMax != 0) writeAttribute(out, "  nPinOutMax='", QString::number(nPinOutMax), "'\n");
  if (d->pinSeparator != 12) writeAttribute(out, "  pinSeparator='", QString::number(d->pinSeparator), "'\n");
  if (le != 0) writeAttribute(out, "  le='", QString::number(le), "'\n");
  if (!abortOnMissingColumn) out += QLatin1String("  abortOnMissingColumn='0'\n");
  if (shape != 0) writeAttribute(out, "  shape='", QString::number(shape), "'\n");
  if (color != -1) writeAttribute(out, "  color='", colorToText(color), "'\n");
  if (!keywords.isEmpty()) writeAttribute(out, "  keywords='", keywords.join(QLatin1Char(' ')), "'\n");
  writeAttribute(out, "  image='", image, "'\n");
  writeAttribute(out, "  author='", author, "'\n");
  writeAttribute(out, "  revision='", QString::number(revision, 'f', 2), "'");
  if (!meta.isEmpty() && meta != QLatin1String("nf")) writeAttribute(out, "\n  meta='", meta, "'");
  if (tags != QLatin1String("900_User Defined")) writeAttribute(out, "\n  tags='", tags, "'");
  if (!pdf.isEmpty()) writeAttribute(out, "\n  pdf='", pdf, "'");
  if (!pdfDestination.isEmpty()) writeAttribute(out, "\n  pdfDestination='", pdfDestination, "'");
  out += QStringLiteral(">\n<Description>\n") + esc(description) + QStringLiteral("\n</Description>\n");
  if (!parameters.isEmpty()) {
    out += QStringLiteral("<Parameters>\n");
    for (ScriptParameter* p : parameters) p->save(out, gp);
    out += QStringLiteral("</Parameters>\n");
  }
  writeScriptSource(out);
}

void ActionScript::resetParameters() {
  d->idx = 0;
  d->keyHD = 0;
  d->forceHDBuffering = false;
  for (ScriptParameter* p : parameters) p->resetValue();
}

void ActionScript::resetInputReadStates() {
  const int n = boundedPinCount(nPinIn);
  inputReadState.fill(0, n);
  lastColumnCount.fill(0, n);
}

// ---- Compile check and parameter variables ----

bool ActionScript::precompileScript(QScriptEngine* engine, const QString& script) {
  engine->evaluate(script, QStringLiteral("L"), 1);
  if (!engine->hasUncaughtException()) return false;
  const QString error = engine->uncaughtException().toString();
  const QString backtrace = engine->uncaughtExceptionBacktrace().join(QLatin1Char('\n'));
  engine->clearExceptions();
  MainUI::addLog(MainUI::Error, QStringLiteral("An error occurred while initializing (precompiling) the script '") + id +
                                    QStringLiteral("'\n") + error + QLatin1Char('\n') + backtrace);
  setRunError();
  errorFlag = true;
  return true;
}

const OneRow* ActionScript::firstRowForParameter(ScriptParameter* p, bool abort) {
  const int pin = metaPin(p);
  if (pin < 0 || pin >= nPinIn) return nullptr;
  if (inputReadState.size() != boundedPinCount(nPinIn)) resetInputReadStates();
  const OneRow* row = nullptr;
  if (inputReadState[pin] == 0) {
    row = getNextRowFromInPin(pin);
    inputReadState[pin] = 1;
  } else {
    row = getCurRowFromInPin(pin);
  }
  if (!row) {
    if (runState() != GlobalParameters::Error)
      MainUI::addLog(MainUI::Error,
                     (abort ? QStringLiteral("ERROR: While initializing the script '")
                            : QStringLiteral("WARNING: While initializing the script '")) +
                         id +
                         QStringLiteral("': There are no rows available on input pin %1 to initialize the parameter "
                                        "variable '%2'.\n")
                             .arg(pin)
                             .arg(p->id));
    if (abort) {
      setRunError();
      errorFlag = true;
    } else {
      warningFlag = true;
    }
    return nullptr;
  }
  lastColumnCount[pin] = row->sz();
  return row;
}

int ActionScript::checkParameterColumn(ScriptParameter* p, const OneRow* row, const QString& name, bool abort) {
  const int index = row->getIndexOfColumn(name);
  if (index >= 0) return index;
  if (abort) {
    if (runState() != GlobalParameters::Error)
      MainUI::addLog(MainUI::Error, QStringLiteral("An error occurred while initializing the script '") + id +
                                        QStringLiteral("': The column '") + name + QStringLiteral("' is missing on input pin ") +
                                        p->meta + QStringLiteral(": Initialization of parameter variable '") + p->id +
                                        QStringLiteral("' failed.\n"));
    setRunError();
    errorFlag = true;
  } else {
    // The stray quote after the pin is part of the message users know.
    MainUI::addLog(MainUI::Error, QStringLiteral("Warning: While initializing the script '") + id +
                                      QStringLiteral("': The column '") + name + QStringLiteral("' is missing on input pin ") +
                                      p->meta + QStringLiteral("' (it's required to initialize the parameter '") + p->id +
                                      QStringLiteral("').\n"));
    warningFlag = true;
  }
  return -1;
}

bool ActionScript::initParameterVariables(ScriptParameter* p, QScriptEngine* engine, bool namesOnly, bool abort) {
  QScriptValue global = engine->globalObject();
  const auto set = [&](const QScriptValue& v) { global.setProperty(p->id, v, QScriptValue::KeepExistingFlags); };
  const QString& type = p->type;
  if (type == QLatin1String("onecolumn")) {
    const int pin = metaPin(p);
    QString text = p->value.toString();
    if (pin < 0 || namesOnly) {
      if (pin == -2) text = expandString(text);
      set(QScriptValue(engine, text));
      return false;
    }
    if (text.isEmpty()) {
      set(QScriptValue(engine, -1));
      return false;
    }
    const OneRow* row = firstRowForParameter(p, abort);
    const int index = row ? checkParameterColumn(p, row, text, abort) : -1;
    if (index >= 0) {
      set(QScriptValue(engine, index));
      return false;
    }
    if (abort) return true;
    set(QScriptValue(engine, -1));
    return false;
  }
  if (type == QLatin1String("manycolumns")) {
    const QStringList names = p->value.toStringList();
    const int pin = metaPin(p);
    QScriptValue array = engine->newArray(static_cast<uint>(names.size()));
    if (pin >= 0 && !namesOnly) {
      if (!names.isEmpty()) {
        const OneRow* row = firstRowForParameter(p, abort);
        if (!row && abort) return true;
        for (int i = 0; i < names.size(); ++i) {
          int index = -1;
          if (row) {
            index = checkParameterColumn(p, row, names[i], abort);
            if (index < 0 && abort) return true;
          }
          array.setProperty(static_cast<quint32>(i), QScriptValue(engine, index));
        }
      }
    } else {
      for (int i = 0; i < names.size(); ++i) array.setProperty(static_cast<quint32>(i), QScriptValue(engine, names[i]));
    }
    set(array);
    return false;
  }
  if (isFileType(type) || type == QLatin1String("onedir")) {
    set(QScriptValue(engine, expandFile(p->value.toString())));
  } else if (type == QLatin1String("string") || type == QLatin1String("password")) {
    const QString text = p->value.toString();
    set(QScriptValue(engine, p->meta.isEmpty() ? expandString(text) : text));
  } else if (type == QLatin1String("color")) {
    set(QScriptValue(engine, expandString(p->value.toString())));
  } else if (type == QLatin1String("combobox")) {
    set(QScriptValue(engine, p->value.toInt()));
  } else if (type == QLatin1String("manyfilesopen")) {
    const QStringList paths = p->value.toStringList();
    QScriptValue array = engine->newArray(static_cast<uint>(paths.size()));
    for (int i = 0; i < paths.size(); ++i) array.setProperty(static_cast<quint32>(i), QScriptValue(engine, expandFile(paths[i])));
    set(array);
  } else if (type == QLatin1String("bool")) {
    set(QScriptValue(engine, p->value.toBool()));
  } else if (type == QLatin1String("double")) {
    set(scriptNumber(engine, p->value.toDouble()));
  } else if (type == QLatin1String("globalparam")) {
    const QString name = p->value.toString();
    bool found = false;
    QString text;
    if (gp) {
      QMutexLocker lock(&GlobalParameters::variablesMutex());
      for (int i = gp->globalVariables.size() - 1; i >= 0; --i) {
        if (gp->globalVariables[i]->name == name) {
          text = gp->globalVariables[i]->value.toString();
          found = true;
          break;
        }
      }
    }
    if (!found) {
      MainUI::addLog(MainUI::Error, QStringLiteral("An error occurred while initializing the script '") + id +
                                        QStringLiteral("'\nThe global parameter '") + name +
                                        QStringLiteral("' is missing: Initialization of local parameter variable '") + p->id +
                                        QStringLiteral("' failed.\n"));
      setRunError();
      errorFlag = true;
      return true;
    }
    bool ok = false;
    const double number = parseDoubleTrimmed(text.constData(), &ok, text.size());
    // A variable holding "null" gives null: the missing float has no script number.
    set(ok ? scriptNumber(engine, number) : QScriptValue(engine, text));
  }
  return false;
}

// ---- Services for the registry ----

namespace {

bool actionHasScriptText(const ActionItem* action) {
  const auto* script = dynamic_cast<const ActionScript*>(action);
  return !script || !script->source.script.isEmpty();
}

QString libraryScriptCode(const char* name, int n, ActionScript* requester) {
  return ScriptLibrary::instance().getScriptCode(name, n, requester);
}

GenericActionMaker& genericMaker() {
  static GenericActionMaker maker = nullptr;
  return maker;
}

}  // namespace

QString scriptIdOfAction(const ActionItem* action) {
  const auto* script = dynamic_cast<const ActionScript*>(action);
  return script ? script->getScriptId() : QString();
}

void setGenericActionMaker(GenericActionMaker maker) { genericMaker() = maker; }

void registerScriptActionServices() {
  ScriptActionServices::Hooks hooks;
  hooks.createGeneric = genericMaker();
  hooks.hasScriptText = &actionHasScriptText;
  hooks.scriptCode = &libraryScriptCode;
  hooks.scriptId = &scriptIdOfAction;
  ScriptActionServices::registerHooks(hooks);
}
