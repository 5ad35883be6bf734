// Settings read from the environment. Values count without the white space
// around them, and an empty value counts as unset; a value that is not
// understood is said on standard error by its reader, which reads each
// setting once per process.
#pragma once

#include <string_view>

namespace sorvek {
namespace detail {

// `text` without the white space around it.
std::string_view trimmed(std::string_view text);

// The value of environment variable `name` without surrounding white space;
// empty when it is unset.
std::string_view environmentSetting(const char* name);

// Whether `text` is `word` (lower case) in any letter case.
bool sameWord(std::string_view text, const char* word);

// Writes one line on standard error:
//   sorvek: NAME="value" <problem>; using <instead>
void reportSetting(const char* name, const char* problem, const char* instead);

}  // namespace detail
}  // namespace sorvek
