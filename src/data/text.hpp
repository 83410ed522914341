// Small text helpers shared by the store: white space as Unicode defines it,
// over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murvex::data::text {

// True for the code points that count as white space (category Zs, line and
// paragraph separators, and the ASCII and C1 separators).
bool is_space(char32_t cp);

// True when the text holds no character other than white space (also for "").
bool is_blank(std::string_view utf8);

// The text without white space at either end.
std::string trim(std::string_view utf8);

// The number of pieces the text splits into at runs of white space.
std::size_t word_count(std::string_view utf8);

// The number of code points (an invalid byte counts as one).
std::size_t code_points(std::string_view utf8);

}  // namespace murvex::data::text
