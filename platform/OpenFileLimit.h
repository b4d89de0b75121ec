#pragma once
// The console may hold many files at once (pin cache files, sort tapes, readers of a
// wildcard): it raises its soft limit of open files to the hard limit at start-up.

// True when the soft limit now equals the hard limit (or there was nothing to raise).
bool raiseOpenFileLimit();
