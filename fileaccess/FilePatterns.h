#pragma once
// Putting a finished file in place, and expanding a file name with wildcards. Local paths only.

#include <QString>
#include <QStringList>

class GlobalParameters;

// Removes the file name and renames name + "_TMP" to it. When that fails it sleeps one
// second, warns and tries again, at most retries more times; a run of gp that is no longer
// Running stops it at once. True when name + "_TMP" now bears the name. gp may be null.
bool renameTMPFile(const QString& name, GlobalParameters* gp, int retries);
// Test seam for the retries of renameTMPFile: its next n attempts fail without touching
// anything (Linux renames open files, so a lock cannot be made otherwise).
void failNextTMPRenamesForTest(int n);

// The files that pattern names: "*" and "?" (any letter case) in its last path element, and
// "**" there for the folder and all its subfolders. *dir receives the absolute folder with a
// final "/" and the entries are relative to it. A pattern without "*" or "?" is given back
// alone with an empty *dir; so is the last element of a pattern that matches nothing.
QStringList listFiles(const QString& pattern, QString* dir);
