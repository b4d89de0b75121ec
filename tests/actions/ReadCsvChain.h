#pragma once
// A readCSV element wired as a run wires it: its rows go to a sink, and its input pin (for
// fileNameFromPin) is fed by an inlineTable when one is given. Nothing is pulled yet; the
// reader is not initialised.

#include <QString>

#include <memory>

#include "actions/io/ActionInlineTable.h"
#include "actions/io/ActionReadCSV.h"
#include "tests/engine/core/FakeActions.h"

namespace actiontest {

struct ReadCsvChain {
  ReadCsvChain(GlobalParameters* gp, const QString& xml, const QString& pinTable)
      : reader(fakes::parseElement(xml), gp), sink(fakes::parseElement(QStringLiteral("<FakeSink/>")), gp) {
    fakes::chain({&reader, &sink});
    if (pinTable.isEmpty()) return;
    names = std::make_unique<ActionInlineTable>(fakes::parseElement(pinTable), gp);
    fakes::prepare(names.get());
    fakes::link(names.get(), 0, &reader, 0);
    names->init();
  }

  ActionReadCSV reader;
  fakes::FakeSink sink;
  std::unique_ptr<ActionInlineTable> names;
};

}  // namespace actiontest
