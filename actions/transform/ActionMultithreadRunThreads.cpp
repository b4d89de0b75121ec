// The set-up of the copies and the threads of a MultithreadRun action, and its data path.

#include "actions/transform/ActionMultithreadRun.h"

#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "engine/model/OneRow.h"

MultithreadWorkerThread::~MultithreadWorkerThread() {
  if (ownsLink_) delete link;
}

void MultithreadWorkerThread::run() {}

void MultithreadDistributorThread::run() { owner->runDistributor(); }

char ActionMultithreadRun::init() {
  if (gp != nullptr && gp->metadataOnly) return false;
  return ActionItem::init();
}

void ActionMultithreadRun::resetStepFunction() { stepFunction = &ActionMultithreadRun::runMultithreadRun; }

bool ActionMultithreadRun::runMultithreadRun(ActionItem* action) {
  ActionMultithreadRun* self = static_cast<ActionMultithreadRun*>(action);
  if (self->gp != nullptr && self->gp->metadataOnly) {
    if (self->nPinIn > 1) return true;
    const OneRow* in = self->getNextRowFromInPin(0);
    if (in == nullptr) return true;
    self->getOutputRowForOutputPin(0)->copyFrom(in);
    self->setRowReadyForOutput(0);
    return false;
  }
  return true;
}

bool ActionMultithreadRun::startThreads() { return false; }
void ActionMultithreadRun::stopThreads() { wakeAll(); }
void ActionMultithreadRun::runDistributor() {}
void ActionMultithreadRun::releaseClones() {}
