#include "engine/core/ScriptEngineMaker.h"

#include <atomic>

#include "foundation/MainUI.h"
#include "platform/AddressSpace.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// What the script runtime reserves for its code when the first engine is made.
constexpr uint64_t kEngineReservation = 2048 * kMiB;
// What the engine itself and its first objects need beside it.
constexpr uint64_t kEngineMargin = 64 * kMiB;

std::atomic<bool> engineMade{false};
std::atomic<bool> refused{false};

}  // namespace

QString scriptEngineRefusal() {
  if (engineMade.load()) return QString();
  for (const AddressSpace::Limit& l : AddressSpace::current()) {
    if (l.limit == AddressSpace::kUnlimited) continue;
    const uint64_t needed = kEngineReservation + l.used + kEngineMargin;
    if (needed <= l.limit) continue;
    return QStringLiteral("ERROR: not enough address space for the JavaScript engine (%1 is %2 MB; at least %3 MB "
                          "are needed).")
        .arg(QLatin1String(l.name))
        .arg(l.limit / kMiB)
        .arg((needed + kMiB - 1) / kMiB);
  }
  return QString();
}

bool scriptEngineWasRefused() { return refused.load(); }

void noteScriptEngineMade() {
  // The growth of the script heaps is counted from here, the runtime's reservation included.
  if (!engineMade.exchange(true)) AddressSpace::setGrowthBase();
}

void reportScriptEngineRefusal(const QString& refusal) {
  if (!refused.exchange(true)) MainUI::addLog(MainUI::Error, refusal);
}
