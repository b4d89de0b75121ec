#pragma once
// Splitting of a command-line text into arguments by the Windows conventions, for the texts
// the system splits itself (a language-model server's extra arguments, script command lines).

#include <QString>
#include <QStringList>

// Blanks, tabs, carriage returns and line feeds separate arguments; double quotes group;
// a run of backslashes before a double quote is halved (an odd run leaves a literal quote);
// other backslashes stay. An empty or blank text gives an empty list.
QStringList commandLineToSL(const QString& text);
