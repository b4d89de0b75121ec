#pragma once
// The rule for pin cache files found on disk: a file is served only when it is whole, and a
// run that served part of one never ends as a success. Before the first row, the file's
// block headers are walked to its end (CItemHDReader::checkWholeFile); one that fails is
// deleted and the pin computed again, with the reader's message in the log. Damage that only
// reading can find (a checksum, a block that does not decode) ends the run with the action's
// error flag and deletes the file, so that the next run computes it again.
//
// The files of readTub and writeTub are their users' data, not caches: they are opened as
// before and never deleted here.

#include <QString>

class ActionItem;
class CItemHDReader;
class OneRow;

class PinCacheReuse {
 public:
  enum class Outcome {
    Serve,      // the file is whole: *firstRow is its first row
    NoColumns,  // a whole file of a table without columns: no row, the file stays
    Compute,    // no file, or one that cannot be used (deleted): compute the pin
  };

  // A consumer's reuse of the cache file of pin: prepares reader on it and, when it is whole,
  // reads its first row.
  static Outcome openForReuse(ActionItem* action, int pin, CItemHDReader* reader, const OneRow** firstRow);

  // The shared cache: true when every pin to be cached (every pin with forceHDBuffering) has
  // a whole file. The first that has not, when it exists, is reported and deleted.
  static bool sharedFilesWhole(ActionItem* action);

  // Without messages: true when file, the cache file of one of action's pins (not a readTub
  // or writeTub), is whole.
  static bool isWhole(ActionItem* action, const QString& file);

  // Prepares reader on file, a cache file of action, for a consumer of the shared cache.
  static void prepareReader(ActionItem* action, const QString& file, CItemHDReader* reader);

  // A read of the cache file of pin gave no row: when the reader ended on damage, the run
  // fails (the action's error flag, run state Error) and the file is deleted. Several
  // consumers of a shared cache may call it at once.
  static void readEnded(ActionItem* action, int pin, const CItemHDReader* reader);
};
