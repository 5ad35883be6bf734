/*
 * Reads settings from the environment. environmentSetting fetches a variable and trims its
 * surrounding white space, sameWord matches the result against a lower-case word in any letter
 * case, and reportSetting writes a one-line notice to standard error when a reader does not
 * understand a value.
 */
#include "environment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvek {
namespace detail {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const std::size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    // Once a non-space is found, find_last_not_of cannot return npos; e.g. "  avx2 \n" gives begin
    // 2, last 5, length 4, so "avx2".
    return text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin);
}

std::string_view environmentSetting(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? std::string_view() : trimmed(text);
}

bool sameWord(std::string_view text, const char* word) {
    if (text.size() != std::strlen(word)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only ASCII capitals are folded, so a capital in `word` never matches.
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) return false;
    }
    return true;
}

void reportSetting(const char* name, const char* problem, const char* instead) {
    // the value as set, on one line and not too long
    constexpr std::size_t kShown = 64;
    const char* raw = std::getenv(name);
    if (raw == nullptr) raw = "";
    char value[kShown + 4] = {};
    std::size_t n = 0;
    // At most 64 bytes are copied, with control characters and DEL shown as '?', so the notice
    // stays on one line; the 4 spare zeroed bytes hold "..." and the terminator.
    for (; raw[n] != '\0' && n < kShown; ++n) {
        const unsigned char c = static_cast<unsigned char>(raw[n]);
        value[n] = c < 0x20 || c == 0x7f ? '?' : raw[n];
    }
    if (raw[n] != '\0') std::memcpy(value + n, "...", 3);
    char line[512];
    std::snprintf(line, sizeof line, "sorvek: %s=\"%s\" %s; using %s\n", name, value, problem,
                  instead);
    std::fputs(line, stderr);
}

}  // namespace detail
}  // namespace sorvek
