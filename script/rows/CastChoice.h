#pragma once
// What a cast option of the Generic action asks for a value that does not fit its column: the
// value converted as far as it goes, the missing value, or an error thrown to the script. Each
// option has its own two numbers for the missing value and the error; any other number keeps
// the value.

enum class CastChoice { Value, Missing, Error };

inline CastChoice castChoice(int option, int missing, int error) {
  if (option == missing) return CastChoice::Missing;
  if (option == error) return CastChoice::Error;
  return CastChoice::Value;
}
