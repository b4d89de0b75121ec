#pragma once
// mergeSort: merges nPinIn inputs that are each sorted on the action's fields into one sorted
// output, without buffering. One key record per pin points into that pin's current row; a merge
// heap orders the heads, and every step emits the least head and pulls the next row of its pin.
// Every input must have the reference pin's names and types; with checkSort every input must
// also declare the fields' order in its sort entries. What the inputs declare is trusted: rows
// that are not in fact sorted come out unsorted, without a message.
//
// Ownership. The output row borrows the chosen input's current row. The action owns its key
// records and heap.
//
// Threads. The action runs on the thread that pulls from it; it holds no lock.

#include <QString>
#include <QVector>

#include <cstdint>
#include <vector>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/MetaInfo.h"
#include "sort/SortField.h"
#include "sort/SortKeyRecord.h"

class ActionMergeSort : public ActionItem {
 public:
  // Every input pin gets a link when the run starts: a graph must not make that unbounded.
  static constexpr int kMaxInputPins = 4096;

  // Reads the attributes of attributeTable() and the fields.
  ActionMergeSort(XMLNode element, GlobalParameters* gp);
  ~ActionMergeSort() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::MergeSort); }
  void save(QString& out, const QString& extraAttributes) override;
  // True (logged) without a field, or when a date field has no format.
  char init() override;
  // Empties the heap and frees the key records. Never an error.
  char close() override;
  void resetStepFunction() override;
  // The mean of the inputs' completions.
  float computeCompletion() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  static bool runMergeSort(ActionItem* action);

  bool allowNullInput = false;
  bool checkNumeric = true;
  bool checkSort = true;
  bool allowEmpty = true;
  QVector<SortField> fields;
  uint64_t rowsEmitted = 0;
  int32_t heapCount = 0;
  uint8_t keyFlags = 3;
  QVector<SortKeyRecord*> heap;
  std::vector<unsigned char> keyRecords;

 private:
  bool firstStep();
  bool nextStep();
  SortKeyRecord* recordOf(int pin) {
    return reinterpret_cast<SortKeyRecord*>(keyRecords.data() + size_t(pin) * size_t(SortKeyRecord::sizeFor(fields.size())));
  }
  // Checks of the reference pin; fills referenceSort_.
  bool checkReference(int pin, const OneRow& row);
  bool checkLater(int pin, const OneRow& row);
  // Emits the current row of the top record's pin; true when there is none.
  bool emitTop();

  int referencePin_ = -1;
  QVector<QString> referenceNames_;
  QVector<MetaInfo> referenceTypes_;
  QVector<SortInfos> referenceSort_;
};
