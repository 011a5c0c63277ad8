// Small text helpers shared by the JSON reading rules and the settings model.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// Length of the UTF-8 sequence at s[i] when it is valid, else 0; sets *cp.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp);
// White space as Unicode defines it (the ASCII blanks, NEL, NBSP, the U+2000 block, ...).
bool IsUnicodeSpace(uint32_t cp);
// Unicode white space trimmed from both ends.
std::string_view TrimSpace(std::string_view s);
// A..Z made a..z; every other byte kept, so UTF-8 and the locale play no part.
std::string AsciiLower(std::string_view s);

}  // namespace orv
