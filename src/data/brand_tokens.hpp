// The brand palette as plain values: "#rrggbb" sRGB texts, a card radius and
// a fill opacity. Aliases carry exactly the value of the colour they name.
#pragma once

#include <string_view>

namespace murvex::data::brand_tokens {

inline constexpr std::string_view BLACK = "#161214";
inline constexpr std::string_view WHITE_SMOKE = "#f8f8f8";
inline constexpr std::string_view GRAY = "#eaeae8";
inline constexpr std::string_view PINK = "#fd4190";
inline constexpr std::string_view JUCY_TIFFANY = "#4cd9c3";
inline constexpr std::string_view TIFFANY = "#a5d9d1";
inline constexpr std::string_view LIME_GREEN = "#3adb5f";
inline constexpr std::string_view SOFT_GREEN = "#74e28d";
inline constexpr std::string_view GOLD = "#f7ce46";
inline constexpr std::string_view DIVIDER = "#d5d0d3";
inline constexpr std::string_view DIVIDER_DARK = "#38383a";
inline constexpr std::string_view SURFACE_BASE_LIGHT = "#ffffff";
inline constexpr std::string_view SURFACE_BASE_DARK = "#261f1f";

inline constexpr std::string_view CARD_BG = WHITE_SMOKE;
inline constexpr int CARD_RADIUS = 12;  // points
inline constexpr std::string_view STATE_SUCCESS = LIME_GREEN;
inline constexpr std::string_view STATE_WARNING = GOLD;
inline constexpr std::string_view STATE_ERROR = PINK;
inline constexpr double ACTIVE_FILL_ALPHA = 0.075;

}  // namespace murvex::data::brand_tokens
