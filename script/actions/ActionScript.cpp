/*
 * Turns the XML definition of a script action into fields, parameters and script text, writes the
 * same definition back, and before a run gives the script its parameters as global variables. The
 * ActionScript constructor reads the table's attributes first, because the hand-read ones, the
 * script text and the parameters depend on them. Saving follows the same table, so reading and
 * writing must change together. At run time initParameterVariables looks up columns in the first
 * row of an input pin, and inputReadState remembers that this row was already pulled. The last
 * part hands the engine function pointers to these services.
 */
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
#include "foundation/WideFormat.h"
#include "foundation/XMLAttributes.h"
#include "foundation/XMLParserBase64Tool.h"
#include "script/engine/ScriptNumber.h"
#include "script/library/ScriptLibrary.h"

namespace {

// The graph loader refuses larger pin counts; a definition read from elsewhere (a clone, a
// test) is held to the same bound before the per-pin vectors are sized.
constexpr int kMaxPinsOfScriptAction = 1 << 20;

// A negative count becomes 0, so the result can size a vector directly.
int boundedPinCount(int n) { return std::clamp(n, 0, kMaxPinsOfScriptAction); }

// A missing attribute stays a null string, distinct from an empty one.
QString textOf(XMLCSTR t) { return t ? QString::fromUtf16(t) : QString(); }

// The text of the named child; null when the child is absent, empty when it has no text.
QString childText(const XMLNode& node, XMLCSTR name) {
  const XMLNode child = node.getChildNode(name);
  if (child.isEmpty()) return QString();
  const XMLCSTR t = child.getText(0);
  // The empty string is built from a literal so that it is not null: childTextOr tells an absent
  // child from one without text by isNull.
  return t ? QString::fromUtf16(t) : QString(QLatin1String(""));
}

// The default stands in for an absent child only. A file parameter with an empty meta element
// keeps its empty filter, while one without the element gets the default.
QString childTextOr(const XMLNode& node, XMLCSTR name, const QString& def) {
  const QString t = childText(node, name);
  return t.isNull() ? def : t;
}

QString ownText(const XMLNode& node) {
  const XMLCSTR t = node.getText(0);
  return t ? QString::fromUtf16(t) : QString(QLatin1String(""));
}

// The inverse of decipher with decryptText: encrypt first, then base64, so that the result is
// plain Latin-1 text for the XML.
QString encipherGeneral(const QString& text) { return QString::fromLatin1(encryptText(text).toBase64()); }

// The decrypting step of a stream variant: the general one (passwords) or the script one.
using TextDecryption = char (*)(const char* bytes, int size, QString* out);

// Base64 of a stream that decrypt reads; false when either step fails.
bool decipher(const QString& base64, TextDecryption decrypt, QString* out) {
  XMLParserBase64Tool tool;
  int size = 0;
  XMLError err = eXMLErrorNone;
  const unsigned char* bytes = tool.decode(xmlText(base64), &size, &err);
  if (!bytes || err != eXMLErrorNone) return false;
  // Decrypted into a local first, so that the caller's string is left alone when decrypt reports a
  // failure (anything but 0).
  QString text;
  if (decrypt(reinterpret_cast<const char*>(bytes), size, &text) != 0) return false;
  *out = text;
  return true;
}

bool isBlankOrLineEnd(QChar c) {
  return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

// Anything that is not a blank, a tab or a carriage return comes out as a line feed, so callers
// test with isBlankOrLineEnd first.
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

}  // namespace

// ---- Texts ----

int colorFromText(const QString& text) {
  // Characters after the seventh are ignored; shorter text, or text without the #, reads as -1, no
  // colour.
  if (text.size() < 7 || text[0] != QLatin1Char('#')) return -1;
  bool ok = false;
  // With base 16 toUInt also accepts a prefix, as in "0x12ab", so its own verdict is not enough
  // and each character is checked below.
  const uint rgb = text.mid(1, 6).toUInt(&ok, 16);
  // Six characters that are not all hexadecimal digits read as no colour.
  for (int i = 1; i < 7; ++i)
    if (!isxdigit(text[i].toLatin1())) ok = false;
  if (!ok) return -1;
  // The top byte is filled with FF: "#102030" becomes 0xFF102030.
  return static_cast<int>(0xFF000000u | rgb);
}

QString colorToText(int color) {
  // The mask drops the top byte that colorFromText adds, and the padding keeps six digits:
  // 0xFF00000A gives "#00000a".
  return QStringLiteral("#%1").arg(static_cast<uint>(color) & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
}

// Blanks and line ends at the edges are written as character references, so that a reader that
// trims element text still gets them. Only the outermost character on each side needs it: with two
// leading blanks, the reference shields the second one.
QString escapeParameterText(const QString& text) {
  QString out = text;
  // The ampersand goes first, and the references are added only after both replacements; otherwise
  // the ampersands of "&lt;" or "&#32;" would be escaped again.
  out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
  out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
  if (!out.isEmpty() && isBlankOrLineEnd(out[0])) out = characterReference(out[0]) + out.mid(1);
  // A text of one single blank is already "&#32;" here and ends in a semicolon, so it is not
  // written twice.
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
  // The shortest precision that reads back equal wins: 0.5 stops at 6 digits as "0.5", while
  // 1.23456789 gives "1.23457" at 6, which differs, and goes on to 9. Seventeen digits are enough
  // for any double, so the last round is accepted without comparing; NaN, which equals nothing,
  // also ends there.
  for (int precision = 6; precision <= 17; ++precision) {
    // arg replaces only the %1, so precision 6 gives the format "%.6g".
    const QString format = QStringLiteral("%.%1g").arg(precision);
    if (wideSprintf(static_cast<char16_t*>(buffer), 64, reinterpret_cast<const char16_t*>(format.utf16()), value) < 0) break;
    if (precision == 17 || xmltof(buffer, 0.0) == value) return QString::fromUtf16(buffer);
  }
  // Reached only when formatting into the buffer failed.
  return QString::number(value, 'g', 17);
}

// ---- ScriptParameter ----

ScriptParameter::ScriptParameter(const XMLNode& element, ActionScript* ownerAction) : owner(ownerAction) {
  type = textOf(xmltoa(element.getAttribute(u"type"), u""));
  id = textOf(xmltoa(element.getAttribute(u"id"), u""));
  text = textOf(xmltoa(element.getAttribute(u"text"), u""));
  // Empty for the types that set no meta below; save and initParameterVariables both choose their
  // form by whether meta is empty.
  meta = QString(QLatin1String(""));
  if (type == QLatin1String("combobox")) {
    // The value is the number of the chosen entry, 0 when there is none; the entries themselves
    // are in meta.
    value = xmltoi(xmlText(childTextOr(element, u"data", QString())), 0);
    meta = childTextOr(element, u"meta", QStringLiteral("<i>+</i><i>-</i>"));
  } else if (type == QLatin1String("string") || type == QLatin1String("globalparam")) {
    // Two stored forms are accepted: the value as the element's own text, or data and meta
    // children. save writes the first when meta is empty and the second otherwise.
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
    // Without a meta the column is taken from input pin 0.
    meta = childTextOr(element, u"meta", QStringLiteral("0"));
  } else if (type == QLatin1String("manyfilesopen") || type == QLatin1String("manycolumns")) {
    meta = childTextOr(element, u"meta", QString(QLatin1String("")));
    QStringList list;
    const XMLNode data = element.getChildNode(u"data");
    // Each child counts as one entry whatever its name, and one without text gives an empty entry,
    // so the positions in the list are those in the XML.
    for (int i = 0; i < data.nChildNode(); ++i) list << ownText(data.getChildNode(i));
    value = list;
  } else if (type == QLatin1String("bool")) {
    value = xmltoi(xmlText(ownText(element)), 0) != 0;
  } else if (type == QLatin1String("double")) {
    value = xmltof(xmlText(ownText(element)), 0.0);
  } else if (type == QLatin1String("allcolumns")) {
    // The text of this type is kept in meta and value stays unset; save writes meta back.
    meta = ownText(element);
  } else if (type == QLatin1String("color")) {
    value = ownText(element);
  } else if (type == QLatin1String("password")) {
    const QString stored = ownText(element);
    const GlobalParameters* gp = owner ? owner->gp : nullptr;
    const bool crypted = gp && gp->crypted;
    // The text is deciphered only in a graph that is not crypted, when it does not begin with '>'
    // and ep is not switched off; in the other cases it is the value as it stands. save applies
    // the first two conditions in reverse and does not write ep, since it enciphers such a value
    // itself.
    if (!crypted && !stored.startsWith(QLatin1Char('>')) && xmlFlag(element, u"ep", true)) {
      QString plain;
      if (decipher(stored, &decryptText, &plain)) {
        value = plain;
      } else {
        // Kept as stored, so that the next save does not replace the secret by the cipher of
        // an empty text; the script sees an empty value.
        value = QString(QLatin1String(""));
        // save writes this text back as long as the value is empty.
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

// Writes the element in the form the constructor reads for the same type, so a change to one
// branch needs the matching change there. File and directory types also change value: the
// contracted path replaces the one held.
void ScriptParameter::save(QString& out, GlobalParameters* gp) {
  out += QStringLiteral("  <Parameter id='") + xmlEscaped(id) + QStringLiteral("' text='") + xmlEscaped(text) +
         QStringLiteral("' type='") + xmlEscaped(type) + QStringLiteral("'>");
  // Without global parameters the path is written unchanged.
  const auto contract = [gp](const QString& path) { return gp ? gp->contractFile(path) : path; };
  if (type == QLatin1String("manycolumns")) {
    out += QStringLiteral("<meta>") + xmlEscaped(meta) + QStringLiteral("</meta><data>");
    // Column names may begin or end with a blank that counts, hence escapeParameterText here and
    // plain escaping for paths.
    for (const QString& name : value.toStringList()) out += QStringLiteral("<c>") + escapeParameterText(name) + QStringLiteral("</c>");
    out += QStringLiteral("</data>");
  } else if (type == QLatin1String("manyfilesopen")) {
    out += QStringLiteral("<meta>") + xmlEscaped(meta) + QStringLiteral("</meta><data>");
    QStringList paths;
    for (const QString& path : value.toStringList()) paths << contract(path);
    // The contracted paths stay in memory as well; initParameterVariables expands them again
    // before the script sees them.
    value = paths;
    for (const QString& path : paths) out += QStringLiteral("<c>") + xmlEscaped(path) + QStringLiteral("</c>");
    out += QStringLiteral("</data>");
  } else if (type == QLatin1String("combobox")) {
    out += QStringLiteral("<meta>") + xmlEscaped(meta) + QStringLiteral("</meta><data>") + QString::number(value.toInt()) +
           QStringLiteral("</data>");
  } else if (type == QLatin1String("string") || type == QLatin1String("globalparam") || type == QLatin1String("color")) {
    // The short form is possible only without a meta. A non-empty meta must survive the save,
    // because it also tells initParameterVariables to leave a string unexpanded.
    if (meta.isEmpty())
      out += escapeParameterText(value.toString());
    else
      out += QStringLiteral("<data>") + escapeParameterText(value.toString()) + QStringLiteral("</data><meta>") + xmlEscaped(meta) +
             QStringLiteral("</meta>");
  } else if (type == QLatin1String("password")) {
    const QString plain = value.toString();
    // A password that could not be deciphered goes back as it was stored, but only while nobody
    // has given a new value: a non-empty value takes precedence and is written by the branches
    // below.
    if (!undecipheredPassword.isEmpty() && plain.isEmpty())
      out += xmlEscaped(undecipheredPassword);
    else if ((!gp || !gp->crypted) && !plain.startsWith(QLatin1Char('>')))
      out += xmlEscaped(encipherGeneral(plain));
    else
      out += xmlEscaped(plain);
  } else if (isFileType(type)) {
    value = contract(value.toString());
    out += QStringLiteral("<meta>") + xmlEscaped(meta) + QStringLiteral("</meta><data>") + xmlEscaped(value.toString()) +
           QStringLiteral("</data>");
  } else if (type == QLatin1String("onedir")) {
    value = contract(value.toString());
    out += QStringLiteral("<data>") + xmlEscaped(value.toString()) + QStringLiteral("</data>");
  } else if (type == QLatin1String("onecolumn")) {
    out += QStringLiteral("<meta>") + xmlEscaped(meta) + QStringLiteral("</meta><data>") + escapeParameterText(value.toString()) +
           QStringLiteral("</data>");
  } else if (type == QLatin1String("bool")) {
    out += value.toBool() ? QLatin1Char('1') : QLatin1Char('0');
  } else if (type == QLatin1String("double")) {
    out += doubleToParameterText(value.toDouble());
  } else if (type == QLatin1String("allcolumns")) {
    out += xmlEscaped(meta);
  }
  out += QStringLiteral("</Parameter>\n");
}

// Clears what names a column, file, directory, global parameter or secret. Strings, numbers,
// flags, colours and combobox choices keep their values.
void ScriptParameter::resetValue() {
  if (type == QLatin1String("onecolumn") || isFileType(type) || type == QLatin1String("onedir") ||
      type == QLatin1String("globalparam") || type == QLatin1String("password")) {
    value = QString(QLatin1String(""));
    // Without this the next save would find an empty value and write the old stored password back.
    undecipheredPassword.clear();
  } else if (type == QLatin1String("manycolumns") || type == QLatin1String("manyfilesopen")) {
    value = QStringList();
  }
}

// ---- ActionScript: the definition ----

const AttributeTable& ActionScript::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  using A = ActionScript;
  const QString none = QStringLiteral("");
  // Built once, at the first call. The order of the rows is the order in which save writes them. A
  // row marked readByHand or Read::ByHand gets its value in the constructor, and one marked
  // savedByHand needs its own branch in save, except "v", which saveAI writes.
  static const AttributeTable table = {
      R::text("id", none).field<&A::id>().always().layout(" ", "\n").means("the script's name, in every message"),
      R::text("orignalId", none)
          .readByHand()
          .savedByHand()
          .layout("  ", "\n")
          .means("(sic) the id of the script the action was made from; missing: the id; saved when it differs"),
      R::flag("deprecated", false)
          .readByHand()
          .savedByHand()
          .layout(" ", "\n")
          .means("the action is shown as deprecated"),
      R::text("longName", none).field<&A::longName>().always().layout("  ", "\n").means("the name shown to users"),
      R::flag("crypted", false)
          .access<A, bool>([](const A& a) { return a.source.crypted; }, [](A& a, bool on) { a.source.crypted = on; })
          .layout(" ", "\n")
          .means("the Script text is enciphered"),
      R::integer("nPinIn", 1, Read::ByHand)
          .field<&ActionItem::nPinIn>()
          .layout("  ", "\n")
          .means("number of input pins (at most nPinInMax when that is not 0)"),
      R::integer("nPinOut", 1, Read::ByHand)
          .field<&ActionItem::nPinOut>()
          .layout("  ", "\n")
          .means("number of output pins (at most nPinOutMax when that is not 0)"),
      R::flag("isVariableNPinIn", false, Read::LeadingInt)
          .field<&ActionItem::isVariableNPinIn>()
          .layout("  ", "\n")
          .means("the user may choose the number of input pins"),
      R::flag("isVariableNPinOut", false, Read::LeadingInt)
          .field<&ActionItem::isVariableNPinOut>()
          .layout("  ", "\n")
          .means("the user may choose the number of output pins"),
      R::integer("nPinInMin", 1, Read::LeadingInt)
          .field<&A::nPinInMin>()
          .layout("  ", "\n")
          .means("the fewest input pins a user may choose"),
      R::integer("nPinInMax", 0, Read::LeadingInt)
          .field<&A::nPinInMax>()
          .layout("  ", "\n")
          .means("the most input pins (0: no most)"),
      R::integer("nPinOutMin", 1, Read::LeadingInt)
          .field<&A::nPinOutMin>()
          .layout("  ", "\n")
          .means("the fewest output pins a user may choose"),
      R::integer("nPinOutMax", 0, Read::LeadingInt)
          .field<&A::nPinOutMax>()
          .layout("  ", "\n")
          .means("the most output pins (0: no most)"),
      R::integer("pinSeparator", 12, Read::LeadingInt)
          .access<ActionItem, int>([](const ActionItem& a) { return a.d->pinSeparator; },
                                   [](ActionItem& a, int v) { a.d->pinSeparator = v; })
          .layout("  ", "\n")
          .means("display spacing of the pins; kept and saved, no other use"),
      R::integer("le", 0, Read::LeadingLong).field<&A::le>().layout("  ", "\n").means("kept and saved, no other use"),
      R::flag("abortOnMissingColumn", true)
          .field<&A::abortOnMissingColumn>()
          .layout("  ", "\n")
          .means("a column parameter naming a missing column fails the run (else a warning)"),
      R::integer("shape", 0, Read::LeadingInt)
          .field<&ActionItem::shape>()
          .layout("  ", "\n")
          .means("display shape; no effect on the run"),
      R::text("color", none)
          .readByHand()
          .savedByHand()
          .layout("  ", "\n")
          .means("display colour, # and six hexadecimal digits; no effect on the run"),
      R::text("keywords", none)
          .readByHand()
          .savedByHand()
          .layout("  ", "\n")
          .means("words separated by blanks, kept in lower case"),
      R::text("image", QString())
          .notRead()
          .field<&A::image>()
          .always()
          .layout("  ", "\n")
          .means("an image of the action, kept empty"),
      R::text("author", none).field<&A::author>().always().layout("  ", "\n").means("the script's author"),
      R::real("revision", 0.01, Read::LeadingReal)
          .field<&A::revision>()
          .always()
          .writtenAs(WrittenForm::TwoDecimals)
          .layout("  ", "")
          .means("the script's revision; the library replaces a script only by an equal or higher one"),
      R::text("meta", none)
          .field<&A::meta>()
          .savedByHand()
          .layout("\n  ", "")
          .means("what the lineage report says the action reads or writes (two letters and a file name); nf: "
                 "nothing"),
      R::text("tags", QStringLiteral("900_User Defined"))
          .field<&A::tags>()
          .layout("\n  ", "")
          .means("the script's category"),
      R::text("pdf", none).field<&A::pdf>().layout("\n  ", "").means("the script's documentation"),
      R::text("pdfDestination", none)
          .field<&A::pdfDestination>()
          .layout("\n  ", "")
          .means("the place in pdf to open"),
      R::real("v", 2.08, Read::LeadingReal)
          .field<&A::version>()
          .savedByHand()
          .means("the lowest graph version that reads the element as saved; kept and saved as read"),
  };
  return table;
}

ActionScript::ActionScript(const char* typeName, XMLNode e, int kind, GlobalParameters* globalParameters)
    : ActionItem(e, globalParameters), scriptKind(kind) {
  // Must come first: the lines below use id, the pin maxima, and source.crypted, all filled by the
  // table.
  readAttributes(attributeTable());
  // The id is the default; save leaves orignalId out when both are equal, so reading it back gives
  // the same pair.
  orignalId = id;
  if (XMLCSTR original = e.getAttribute(u"orignalId")) orignalId = QString::fromUtf16(original);
  const XMLNode parametersNode = e.getChildNode(u"Parameters");
  // Counted before any parameter object exists, because the library lookup below needs the number
  // to find the script.
  const int parameterCount = parametersNode.nChildNode();

  // The pin counts are bounded, and held to their maximum when one is given.
  nPinIn = boundedPinCount(xmlInt(e, u"nPinIn", 1));
  nPinOut = boundedPinCount(xmlInt(e, u"nPinOut", 1));
  // 3 is the value that save tests to write the attribute again.
  if (xmlFlag(e, u"deprecated", false)) displayKind = 3;
  // A maximum of 0 means none. With nPinIn 5 and nPinInMax 3 the action gets 3 pins; the minimum
  // is not applied here.
  if (nPinInMax != 0) nPinIn = std::min(nPinIn, boundedPinCount(nPinInMax));
  if (nPinOutMax != 0) nPinOut = std::min(nPinOut, boundedPinCount(nPinOutMax));

  // Empty parts are skipped, so doubled blanks do not produce empty keywords.
  for (const QString& word : xmlTextOr(e, u"keywords", QString()).split(QLatin1Char(' '), Qt::SkipEmptyParts))
    keywords << word.toLower();
  description = childTextOr(e, u"Description", QString(QLatin1String("")));
  color = colorFromText(attributeText(e, u"color"));

  readScriptSource(e);
  // A text of fewer than two characters counts as no script, and the code is then asked for by
  // type name and parameter count. If none is found, the text read stays as it is.
  if (source.script.size() < 2) {
    const QString code = MainUI::getScriptCode(typeName, parameterCount, this);
    if (!code.isEmpty()) {
      source.script = code;
      // The script is known now, so the cipher text kept for save has served its purpose.
      source.undecipheredText.clear();
    }
  }
  // Each parameter reads gp and id of this action while it is built, so both must be set by now.
  // The action owns the objects and deletes them in its destructor.
  for (int i = 0; i < parameterCount; ++i) parameters.append(new ScriptParameter(parametersNode.getChildNode(i), this));
  // Sizes the per-pin vectors, hence after the pin counts have their final values.
  resetInputReadStates();
}

ActionScript::~ActionScript() { qDeleteAll(parameters); }

// Fills source from the Script child; source.crypted must have been read before. Without the child
// the script stays empty, which sends the constructor to the library.
void ActionScript::readScriptSource(const XMLNode& e) {
  const XMLNode scriptNode = e.getChildNode(u"Script");
  if (scriptNode.isEmpty()) return;
  const QString text = ownText(scriptNode);
  if (!source.crypted) {
    source.script = text;
    return;
  }
  QString plain;
  if (!decipher(text, &decryptScriptText, &plain)) {
    source.undecipheredText = text;  // kept for save unless the library has the script
    return;
  }
  const int tab = plain.indexOf(QLatin1Char('\t'));
  if (tab < 0) {
    source.header = plain;
    source.script = plain.mid(1);
  } else {
    // The inverse of writeScriptSource, which puts two tabs between header and script. For "ab",
    // two tabs and "run()", the first tab is at 2: the header is "ab" and the script starts at 4.
    // A header therefore cannot contain a tab.
    source.header = plain.left(tab);
    source.script = plain.mid(tab + 2);
  }
}

void ActionScript::writeScriptSource(QString& out) const {
  out += QStringLiteral("<Script>\n");
  if (!source.crypted) {
    QString script = source.script;
    // The ampersand first, or those of "&lt;" would be escaped too. The ends of the script are not
    // turned into references here, unlike those of a parameter text.
    script.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    script.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out += script;
  } else if (source.script.isEmpty() && !source.undecipheredText.isEmpty()) {
    // The stored cipher goes back untouched, so that saving does not lose a script that could not
    // be deciphered here.
    out += source.undecipheredText;
  } else {
    out += QString::fromLatin1(encryptScriptText(source.header + QStringLiteral("\t\t") + source.script).toBase64());
  }
  out += QStringLiteral("\n</Script>\n");
}

void ActionScript::save(QString& out, const QString& extraAttributes) {
  // The start tag is still open after this call: the attributes below belong to it, and it is
  // closed just before the description. The end tag of the element is not written here.
  saveAI(out, extraAttributes, version);
  // The table gives the order, the names and each attribute's blanks and line ends; the rows it
  // marks saved by hand hang on other values and are written here.
  saveAttributes(out, attributeTable(), [this](QString& o, const AttributeRow& r) {
    // Rows are matched by name, so a new row marked savedByHand is silently left out until it has
    // a branch here.
    if (qstrcmp(r.name, "orignalId") == 0) {
      if (orignalId != id) r.writeValue(o, orignalId);
    } else if (qstrcmp(r.name, "deprecated") == 0) {
      if (displayKind == 3) r.writeValue(o, 1LL);
    } else if (qstrcmp(r.name, "color") == 0) {
      if (color != -1) r.writeValue(o, colorToText(color));
    } else if (qstrcmp(r.name, "keywords") == 0) {
      if (!keywords.isEmpty()) r.writeValue(o, keywords.join(QLatin1Char(' ')));
    } else if (qstrcmp(r.name, "meta") == 0) {
      // "nf" is not written, so it reads back as an empty meta.
      if (!meta.isEmpty() && meta != QLatin1String("nf")) r.writeValue(o, meta);
    }
    // "v" is written by saveAI.
  });
  out += QStringLiteral(">\n<Description>\n") + xmlEscaped(description) + QStringLiteral("\n</Description>\n");
  if (!parameters.isEmpty()) {
    out += QStringLiteral("<Parameters>\n");
    // This can change the parameters too: their paths are held contracted afterwards.
    for (ScriptParameter* p : parameters) p->save(out, gp);
    out += QStringLiteral("</Parameters>\n");
  }
  writeScriptSource(out);
}

// Clears the parameter values that point to data, together with the indexing and buffering
// settings in d; the definition and the script stay.
void ActionScript::resetParameters() {
  d->idx = 0;
  d->keyHD = 0;
  d->forceHDBuffering = false;
  for (ScriptParameter* p : parameters) p->resetValue();
}

// State 0 means that no row has been taken from the pin for a parameter, 1 that it has. Both
// vectors get one entry per input pin.
void ActionScript::resetInputReadStates() {
  const int n = boundedPinCount(nPinIn);
  inputReadState.fill(0, n);
  lastColumnCount.fill(0, n);
}

// ---- Compile check and parameter variables ----

bool ActionScript::precompileScript(QScriptEngine* engine, const QString& script) {
  // evaluate does not just check the syntax: it runs the top-level code, which also defines the
  // script's functions in this engine. Line numbers in a backtrace start at 1. False is the good
  // result, true or false otherwise being what fail returns.
  engine->evaluate(script, QStringLiteral("L"), 1);
  if (!engine->hasUncaughtException()) return false;
  const QString error = engine->uncaughtException().toString();
  const QString backtrace = engine->uncaughtExceptionBacktrace().join(QLatin1Char('\n'));
  // The text and the backtrace are taken above, because clearing the exception discards them.
  engine->clearExceptions();
  return fail(QStringLiteral("An error occurred while initializing (precompiling) the script '") + id + QStringLiteral("'\n") +
              error + QLatin1Char('\n') + backtrace);
}

// Gives the row in which parameters of one pin look up their columns, or null. The first parameter
// on a pin pulls the row and later ones reuse it: with two column parameters on pin 0, the second
// gets the row the first one pulled.
const OneRow* ActionScript::firstRowForParameter(ScriptParameter* p, bool abort) {
  const int pin = metaPin(p);
  if (pin < 0 || pin >= nPinIn) return nullptr;
  // The number of pins has changed since the vectors were sized; they start afresh, with no pin
  // marked as read.
  if (inputReadState.size() != boundedPinCount(nPinIn)) resetInputReadStates();
  const OneRow* row = nullptr;
  if (inputReadState[pin] == 0) {
    row = getNextRowFromInPin(pin);
    // Marked even when no row came, so that the pin is not pulled a second time for the next
    // parameter.
    inputReadState[pin] = 1;
  } else {
    row = getCurRowFromInPin(pin);
  }
  if (!row) {
    // When the run is already in error the missing row is a consequence, and another message would
    // only hide the cause.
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
      // The message is already in the log, so the run is failed without adding one.
      failLogged();
    } else {
      warningFlag = true;
    }
    return nullptr;
  }
  // Keeps the width of the row against which the column indexes were resolved.
  lastColumnCount[pin] = row->sz();
  return row;
}

// Gives the index of the column, or -1 in both modes: with abort the run has been failed, without
// it a warning is left. The caller decides by abort whether to go on.
int ActionScript::checkParameterColumn(ScriptParameter* p, const OneRow* row, const QString& name, bool abort) {
  const int index = row->getIndexOfColumn(name);
  if (index >= 0) return index;
  if (abort) {
    if (runState() != GlobalParameters::Error)
      MainUI::addLog(MainUI::Error, QStringLiteral("An error occurred while initializing the script '") + id +
                                        QStringLiteral("': The column '") + name + QStringLiteral("' is missing on input pin ") +
                                        p->meta + QStringLiteral(": Initialization of parameter variable '") + p->id +
                                        QStringLiteral("' failed.\n"));
    failLogged();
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

// Long because each kind of parameter variable (row, column, global, local) is set up in turn.
bool ActionScript::initParameterVariables(ScriptParameter* p, QScriptEngine* engine, bool namesOnly, bool abort) {
  // Returns false when the variable is set and true when the initialization must stop. The
  // variable is a property of the engine's global object named after the parameter's id.
  QScriptValue global = engine->globalObject();
  const auto set = [&](const QScriptValue& v) { global.setProperty(p->id, v, QScriptValue::KeepExistingFlags); };
  const QString& type = p->type;
  if (type == QLatin1String("onecolumn")) {
    const int pin = metaPin(p);
    QString text = p->value.toString();
    // With a negative pin, or when only names are wanted, the script gets the column's name and no
    // row is pulled. Pin -2 also has the variables in the name expanded.
    if (pin < 0 || namesOnly) {
      if (pin == -2) text = expandString(text);
      set(QScriptValue(engine, text));
      return false;
    }
    // No column chosen: the variable is -1, and no row is pulled for it.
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
    // With abort the failure is already reported. Without it the script gets -1 and has to test
    // for it.
    if (abort) return true;
    set(QScriptValue(engine, -1));
    return false;
  }
  if (type == QLatin1String("manycolumns")) {
    const QStringList names = p->value.toStringList();
    const int pin = metaPin(p);
    // One element per name, also for missing columns, so positions match the list: with a at 0, b
    // missing and c at 4, the script gets 0, -1, 4 when abort is off.
    QScriptValue array = engine->newArray(static_cast<uint>(names.size()));
    if (pin >= 0 && !namesOnly) {
      // An empty list needs no row, so the pin is left untouched.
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
    // Variables in the text are expanded only without a meta; with one, the script gets the text
    // as entered.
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
      // Held only for the search: the text is copied out, so the messages and the conversion below
      // run without the lock.
      QMutexLocker lock(&GlobalParameters::variablesMutex());
      // Searched from the end, so of several variables with the same name the last one counts.
      for (int i = gp->globalVariables.size() - 1; i >= 0; --i) {
        if (gp->globalVariables[i]->name == name) {
          text = gp->globalVariables[i]->value.toString();
          found = true;
          break;
        }
      }
    }
    // This fails the run whatever abort says, unlike a missing column.
    if (!found) {
      return fail(QStringLiteral("An error occurred while initializing the script '") + id +
                  QStringLiteral("'\nThe global parameter '") + name +
                  QStringLiteral("' is missing: Initialization of local parameter variable '") + p->id +
                  QStringLiteral("' failed.\n"));
    }
    // The script gets a number when the text reads as one and a string otherwise: "12.5" becomes
    // the number 12.5, "abc" stays text.
    bool ok = false;
    const double number = parseDoubleTrimmed(text.constData(), &ok, text.size());
    // A variable holding "null" gives null: the missing float has no script number.
    set(ok ? scriptNumber(engine, number) : QScriptValue(engine, text));
  }
  // Types without a branch above, such as allcolumns, get no variable and do not count as a
  // failure.
  return false;
}

// ---- Services for the registry ----

namespace {

bool actionHasScriptText(const ActionItem* action) {
  const auto* script = dynamic_cast<const ActionScript*>(action);
  // An action that is not a script action counts as having its text, since there is none to look
  // for.
  return !script || !script->source.script.isEmpty();
}

QString libraryScriptCode(const char* name, int n, ActionScript* requester) {
  return ScriptLibrary::instance().getScriptCode(name, n, requester);
}

GenericActionMaker& genericMaker() {
  // A static inside the function is initialized at its first use, so the maker can be set during
  // start-up in whatever order the modules run.
  static GenericActionMaker maker = nullptr;
  return maker;
}

}  // namespace

QString scriptIdOfAction(const ActionItem* action) {
  const auto* script = dynamic_cast<const ActionScript*>(action);
  // Null for an action that is not a script action.
  return script ? script->getScriptId() : QString();
}

void setGenericActionMaker(GenericActionMaker maker) { genericMaker() = maker; }

void registerScriptActionServices() {
  ScriptActionServices::Hooks hooks;
  // The pointer is copied here, so setGenericActionMaker must be called before; a maker set later
  // takes effect only after another registration.
  hooks.createGeneric = genericMaker();
  hooks.hasScriptText = &actionHasScriptText;
  hooks.scriptCode = &libraryScriptCode;
  hooks.scriptId = &scriptIdOfAction;
  ScriptActionServices::registerHooks(hooks);
}
