#pragma once
// The type names of the actions, once: an action's getTypeName, its element name in a graph file
// and the names the core tells apart all come from here. The built-in types come first, in
// registry order (their index is their place in the registry); the script and database types the
// core recognises follow.

#include <cstring>

enum class ActionType : int {
  // ---- Built into the registry, in its order ----
  InlineTable,
  ReadCSV,
  ReadTub,
  RunToFinishLine,
  ParallelRun,
  ChangeDataType,
  Sort,
  PartitionedSort,
  Aggregate,
  WriteCSV,
  WriteTub,
  GetParametersFromFile,
  MergeSort,
  RunSelectedPin,
  ListFiles2,
  Abort,
  MultithreadRun,
  RowCounter,
  MergeSortInput,
  // ---- Script actions ----
  JavaScript,
  RScript,
  PythonScript,
  Macro,
  // ---- Database actions (their runs go to the log table) ----
  ReadODBC,
  UpsertODBC,
  ReadOleDB,
  TeradataWriter,
  OracleOCI,
};

namespace ActionTypeNames {

constexpr const char* kNames[] = {
    // Built-in
    "inlineTable", "readCSV", "readTub", "RunToFinishLine", "parallelRun", "ChangeDataType", "sort",
    "PartitionedSort", "aggregate", "writeCSV", "writeTub", "GetParametersFromFile", "mergeSort",
    "runSelectedPin", "ListFiles2", "Abort", "MultithreadRun", "RowCounter", "mergeSortInput",
    // Scripts
    "Generic", "R", "Python", "Macro",
    // Databases
    "readODBC", "upsertODBC", "readOleDB", "TeradataWriter", "OracleOCI"};

// How many built-in types the registry holds: ActionType values below this one.
constexpr int kBuiltinCount = int(ActionType::MergeSortInput) + 1;

static_assert(sizeof(kNames) / sizeof(kNames[0]) == size_t(ActionType::OracleOCI) + 1,
              "one name for every action type");

constexpr const char* name(ActionType type) { return kNames[int(type)]; }

inline bool sameName(const char* typeName, ActionType type) {
  return typeName != nullptr && std::strcmp(typeName, name(type)) == 0;
}

}  // namespace ActionTypeNames
