// UTF-8 stepping for the editors: carets move and delete by code point.
#pragma once

#include <cstddef>
#include <string>

namespace murvex::platform::views::text_editing {

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

inline std::size_t prev_boundary(const std::string& s, std::size_t i) {
    if (i == 0) return 0;
    --i;
    while (i > 0 && is_continuation(static_cast<unsigned char>(s[i]))) --i;
    return i;
}

inline std::size_t next_boundary(const std::string& s, std::size_t i) {
    if (i >= s.size()) return s.size();
    ++i;
    while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

inline std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += !is_continuation(c);
    return n;
}

// Typed text: printable characters only (no control codes).
inline bool is_typed_text(const std::string& chars) {
    if (chars.empty()) return false;
    for (unsigned char c : chars)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace murvex::platform::views::text_editing
