#pragma once
// Where the programs of the installation live: the folder that holds libtarvelin.so. The
// console, plug-in hosts and tests may start from anywhere, so every path to a program of the
// installation is built from here, never from the running executable's folder.

#include <QString>

namespace ApplicationFolder {

// The absolute folder of libtarvelin.so as the loader opened it (a link to the library is not
// followed), recorded when the library was loaded. Empty when the loader cannot say.
QString path();

// The console program that runs a graph: "TarvelinConsole" in that folder.
QString consoleProgram();

}  // namespace ApplicationFolder
