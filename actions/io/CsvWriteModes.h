#pragma once
// The modes of a writeCSV action, made from the numbers of its attributes where they are used;
// the action keeps the numbers as read, so that any number saves back as it was.

// "split": how the output is divided; any other number writes nothing.
enum class CsvSplit { OneFile = 0, BySize = 1, ByValue = 2, Append = 3, Other };
// "eol": the line end; any other number writes none.
enum class CsvLineEnd { LF = 0, CRLF = 1, CR = 2, None };
// "encoding": above 3 UTF-16 without a mark, below 0 UTF-8 without one.
enum class CsvEncoding { Utf8WithMark = 0, Utf8 = 1, Ansi = 2, Utf16WithMark = 3, Utf16 };
// "forceQualifier": 2 and above quote every value; a negative number quotes texts as 1 does.
enum class CsvQuoting { AsNeeded = 0, Texts = 1, Everything = 2 };

inline CsvSplit csvSplit(int n) { return n >= 0 && n <= 3 ? CsvSplit(n) : CsvSplit::Other; }
inline CsvLineEnd csvLineEnd(int n) { return n >= 0 && n <= 2 ? CsvLineEnd(n) : CsvLineEnd::None; }
inline CsvEncoding csvEncoding(int n) { return n > 3 ? CsvEncoding::Utf16 : n < 0 ? CsvEncoding::Utf8 : CsvEncoding(n); }
inline CsvQuoting csvQuoting(int n) { return n == 0 ? CsvQuoting::AsNeeded : n >= 2 ? CsvQuoting::Everything : CsvQuoting::Texts; }
inline bool isUtf16(CsvEncoding e) { return e == CsvEncoding::Utf16WithMark || e == CsvEncoding::Utf16; }
