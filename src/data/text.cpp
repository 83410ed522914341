/*
 * Walks UTF-8 text one code point at a time through next, which never fails: any malformed
 * sequence yields U+FFFD and consumes a single byte, so every function here accepts arbitrary
 * bytes. is_blank, trim, word_count and code_points are each a single pass over that decoder, and
 * each treats U+FFFD as a character that is not white space.
 */
#include "data/text.hpp"

namespace murvex::data::text {
namespace {

// Decodes one code point at `i` and advances; an invalid byte reads as U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    // Counts the continuation bytes that follow, judged from the lead byte's high bits. A stray
    // continuation byte or a byte from 0xF8 to 0xFF gives -1; for example 0xC3 gives 1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    // A sequence that would run past the end reads as U+FFFD and advances one byte.
    if (extra < 0 || i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the lead byte's payload bits. For C3 A9 that is 0x03, and the loop then gives (0x03 <<
    // 6) | 0x29 = 0xE9.
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            // Advancing by one byte only means the offending byte is decoded again as a lead byte
            // of its own.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += extra + 1;
    return cp;
}

}  // namespace

bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_blank(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();)
        if (!is_space(next(utf8, i))) return false;
    return true;
}

std::string trim(std::string_view utf8) {
    // begin == size means no character other than white space has been seen yet. end is the byte
    // just after the last such character, so text made only of white space gives "".
    std::size_t begin = utf8.size(), end = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t at = i;
        if (!is_space(next(utf8, i))) {
            if (begin == utf8.size()) begin = at;
            end = i;
        }
    }
    return begin < end ? std::string(utf8.substr(begin, end - begin)) : std::string();
}

std::size_t word_count(std::string_view utf8) {
    std::size_t count = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < utf8.size();) {
        bool space = is_space(next(utf8, i));
        // Counts each start of a run that is not white space: "  a  b " gives 2, and "" gives 0.
        if (!space && !in_word) ++count;
        in_word = !space;
    }
    return count;
}

std::size_t code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count) next(utf8, i);
    return count;
}

}  // namespace murvex::data::text
