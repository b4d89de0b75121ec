#pragma once
// The Windows code pages the text decoder reads, and the decoder name of the ANSI code page of
// this installation (currentACPName reads the settings).

#include <QString>

#include <cstdint>

// The name under which the text decoder (iconv) knows the ANSI code page of this installation:
// the setting "ansiCodePage" (default 1252). For a code page it does not know, the text
// "ERROR: Unknown Windows ANSI code page identifier (ACP=%1)." with the setting's value.
QString currentACPName();

// One row of the code-page table: a Windows code page and a name the decoder accepts for it.
// Several rows may share a code page; the first one wins.
struct CodePageName {
  uint32_t codePage;
  const char* name;
};
// The whole table, ending with a row whose code page is 0.
const CodePageName* codePageTable();
