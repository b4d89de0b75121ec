#pragma once
// The console's way into the batch engine. runConsole prepares the process, creates the one
// batch engine and runs the graph named on the command line; the result is the process exit
// code (2 when the graph was not run). Called once, on the console's main thread.
// MainUI::init (foundation/MainUI.h) forwards to it.

int runConsole(int argc, char** argv);
