/*
 * Checks the brand colour tokens. The semantic state and card names must alias palette entries.
 * Each listed colour must be a seven-character lower-case hex string led by '#'. The card radius
 * and active fill alpha are pinned to fixed values.
 */
#include <gtest/gtest.h>

#include "data/brand_tokens.hpp"

using namespace murvex::data::brand_tokens;

TEST(BrandTokens, AliasesAndColourForm) {
    EXPECT_EQ(CARD_BG, WHITE_SMOKE);
    EXPECT_EQ(STATE_SUCCESS, LIME_GREEN);
    EXPECT_EQ(STATE_WARNING, GOLD);
    EXPECT_EQ(STATE_ERROR, PINK);
    for (auto colour : {BLACK, WHITE_SMOKE, GRAY, PINK, JUCY_TIFFANY, TIFFANY, LIME_GREEN, SOFT_GREEN, GOLD, DIVIDER,
                        DIVIDER_DARK, SURFACE_BASE_LIGHT, SURFACE_BASE_DARK}) {
        ASSERT_EQ(colour.size(), 7u) << colour;
        EXPECT_EQ(colour[0], '#');
        // Upper-case hex digits fail this check, so the tokens must be written in lower case.
        for (char c : colour.substr(1)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << colour;
    }
    EXPECT_EQ(CARD_RADIUS, 12);
    EXPECT_DOUBLE_EQ(ACTIVE_FILL_ALPHA, 0.075);
}
