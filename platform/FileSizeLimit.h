#pragma once
// A write beyond the file-size limit (ulimit -f) must fail with EFBIG, which the checked
// writes report, instead of killing the process with SIGXFSZ and leaving a partial file
// without a word.

// Ignores SIGXFSZ for the whole process. Children start with every signal at its default.
void ignoreFileSizeSignal();
