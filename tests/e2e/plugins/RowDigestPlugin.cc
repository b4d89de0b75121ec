// A plug-in module for the console tests: its action "RowDigest" pulls every row of its
// inputs (attribute nPinIn, 1 to 8, default 1; one input after the other) and then logs one line "RowDigest: <rows> rows, digest <16 hex digits>", so that a
// case sees how many rows were delivered and whether their cells were the right ones. The
// digest is 64-bit FNV-1a over every cell's encoded bytes, column after column, each cell
// followed by its length. The action produces no row. The .cc suffix keeps the source out
// of the test program.

#include <QObject>

#include <cstdint>

#include "engine/core/ActionItem.h"
#include "engine/core/TarvelinPluginInterface.h"
#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

inline uint64_t mix(uint64_t h, const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

class RowDigest : public ActionItem {
 public:
  RowDigest(XMLNode e, GlobalParameters* gp) : ActionItem(e, gp) {
    if (XMLCSTR n = e.getAttribute(u"nPinIn")) nPinIn = qBound(1, QString::fromUtf16(n).toInt(), 8);
  }
  const char* getTypeName() const override { return "RowDigest"; }
  void save(QString& out, const QString& extra) override {
    saveAI(out, extra, 4.2);
    if (nPinIn != 1) out += QStringLiteral(" nPinIn='%1'").arg(nPinIn);
    out += QStringLiteral("/>\n");
  }
  void resetStepFunction() override { stepFunction = &RowDigest::step; }
  ActionItem* createFromXML(XMLNode e, GlobalParameters* gp, int) override { return new RowDigest(e, gp); }

  static bool step(ActionItem* a) {
    uint64_t rows = 0;
    uint64_t h = kFnvOffset;
    for (int in = 0; in < a->nPinIn; ++in) {
      while (const OneRow* row = a->getNextRowFromInPin(in)) {
        ++rows;
        const unsigned char* const* cols = row->getAllColForRead();
        for (int c = 0; c < row->sz(); ++c) {
          const int n = row->totalLengthField(c);
          h = mix(h, cols[c], n);
          const unsigned char len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
          h = mix(h, len, 4);
        }
      }
    }
    MainUI::addLog(MainUI::Warning, QStringLiteral("RowDigest: %1 rows, digest %2")
                                        .arg(rows)
                                        .arg(h, 16, 16, QLatin1Char('0')));
    return true;
  }
};

}  // namespace

class RowDigestPlugin : public QObject, public TarvelinPluginInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "TarvelinPluginInterface/1.0")
  Q_INTERFACES(TarvelinPluginInterface)

 public:
  ActionItem* actionPrototype(int index) override {
    return index == 0 ? new RowDigest(XMLNode::emptyNode(), nullptr) : nullptr;
  }
  void setupEngine(QScriptEngine*) override {}
  double versionNumber() override { return 4.2; }
  ActionItem* createAction(XMLNode, int, GlobalParameters*) override { return nullptr; }
};

#include "RowDigestPlugin.moc"
