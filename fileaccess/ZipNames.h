#pragma once
// Zip entry names as this system reads them: bytes in IBM code page 850, whatever the
// archive's flags say.

#include <QString>

#include <minizip/unzip.h>

// bytes decoded as code page 850 (bytes below 128 as themselves).
QString zipNameToQString(const char* bytes, int length);

// Makes the entry whose name equals name (NUL-terminated UTF-16, compared with case after
// decoding the entry's bytes as code page 850) the current entry. 0 found; -102 for a null
// handle or name, or a name of 256 units or more; -100 when no entry matches (the entry that
// was current before stays current).
int unzLocateFileUtf16(unzFile file, const ushort* name);
