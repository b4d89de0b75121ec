#pragma once
// The one formatter for numbers that users see: printf's rules into UTF-16, whatever the
// process locale, with three-digit exponents. Reentrant.

#include <QString>

#include <cstddef>

// Formats the arguments as the C formatting rules do, into buffer[0, capacity) with a
// terminating NUL, independently of the process locale ("." is always the decimal point),
// except that exponents of e, E, g and G conversions have at least three digits (1e+020,
// 1.500000e+003). Literal units of the format are copied as they are. Conversions: d i u o x X
// with the length modifiers hh h l ll j z t; e E f F g G a A (l ignored, L long double);
// c (a char16_t) and s (a NUL-terminated const char16_t*); "%%". Returns the number of units
// written without the terminator, or -1 when the format holds another conversion (the buffer
// then holds an empty text) or when the text did not fit (the buffer then holds as much as
// fits). A floating conversion whose precision alone makes its text longer than the buffer is
// not formatted: -1 with an empty text.
int wideSprintf(char16_t* buffer, int capacity, const char16_t* format, ...);

// A printf pattern taken from a graph for one floating-point value: literal text, "%%" and
// exactly one conversion %[-+ #0]*[0-9]*(.[0-9]*)?l?[eEfFgGaA]. False for anything else. On
// true, *room (when not null) receives the most units wideSprintf can write for any double.
bool checkFloatFormat(const QString& format, int* room);

// The same into an array whose size is the capacity.
template <size_t N, typename... Args>
inline int wideSprintf(char16_t (&buffer)[N], const char16_t* format, Args... args) {
  static_assert(N > 0 && N < 0x7FFFFFFF, "buffer size");
  return wideSprintf(static_cast<char16_t*>(buffer), static_cast<int>(N), format, args...);
}

// A number as the messages show it: "%g" by wideSprintf, so with the three-digit exponent of
// every float the system prints (4.29497e+009).
QString messageNumberText(double v);
