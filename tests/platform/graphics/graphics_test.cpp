// test-label: ui
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "platform/graphics/attributed_string.hpp"
#include "platform/graphics/context.hpp"
#include "platform/graphics/font.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/path.hpp"
#include "platform/graphics/text_layout.hpp"
#include "support/temp_library.hpp"

using namespace murvex::platform::graphics;

namespace {

Color ink() {
    return Color::dynamic("testInk", [](const Appearance& a) {
        return a.is_dark() ? Rgba{1, 1, 1, 1} : Rgba{0, 0, 0, 1};
    });
}

bool near(Pixel p, unsigned r, unsigned g, unsigned b, unsigned a = 255, unsigned tol = 3) {
    auto close = [tol](unsigned x, unsigned y) { return (x > y ? x - y : y - x) <= tol; };
    return close(p.r, r) && close(p.g, g) && close(p.b, b) && close(p.a, a);
}

// A 2 x 2 picture: red top row, blue bottom row.
std::string two_row_png() {
    auto bmp = draw_bitmap({2, 2}, 1, true, [](Context& ctx) {
        ctx.set_fill(Color::srgb(1, 0, 0));
        ctx.fill_rect({0, 0, 2, 1});
        ctx.set_fill(Color::srgb(0, 0, 1));
        ctx.fill_rect({0, 1, 2, 1});
    });
    return bmp->png_bytes();
}

}  // namespace

TEST(Color, NamedColoursResolveAtDrawTimeAndAlphaReplaces) {
    const Color c = ink();
    struct Case {
        Appearance appearance;
        Rgba expected;
    };
    const Case cases[] = {{Appearance::light(), {0, 0, 0, 1}},
                          {Appearance::dark(), {1, 1, 1, 1}},
                          {Appearance("high_contrast_dark"), {1, 1, 1, 1}},
                          {Appearance("vibrant_light"), {0, 0, 0, 1}},
                          {Appearance("something_else"), {0, 0, 0, 1}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.appearance.name());
        Rgba got;
        perform_as_current_drawing_appearance(k.appearance, [&] { got = c.resolve(); });
        EXPECT_EQ(got, k.expected);
    }
    // An alpha given with a colour replaces its own, also a lower one.
    EXPECT_DOUBLE_EQ(Color::srgb(1, 0, 0, 0.2).with_alpha(1.0).resolve().a, 1.0);
    EXPECT_DOUBLE_EQ(c.with_alpha(0.55).with_alpha(0.3).resolve(Appearance::dark()).a, 0.3);
    // The drawing appearance comes back after a throw.
    EXPECT_THROW(perform_as_current_drawing_appearance(Appearance::dark(), [] { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_FALSE(current_drawing_appearance().is_dark());
}

TEST(Drawing, KnockoutInsideALayerCutsOnlyTheLayer) {
    auto bmp = draw_bitmap({20, 20}, 2, false, [](Context& ctx) {
        ctx.set_fill(Color::srgb(1, 0, 0));
        ctx.fill_rect({0, 0, 20, 20});
        TransparencyLayer layer(ctx);
        ctx.set_fill(Color::white());
        Path::oval({2, 2, 16, 16}).fill(ctx);
        ctx.set_compositing(Compositing::destination_out);
        Path slash;
        slash.move_to({0, 10});
        slash.line_to({20, 10});
        slash.set_line_width(4);
        slash.stroke(ctx);
    });
    EXPECT_TRUE(near(bmp->pixel_at(20, 20), 255, 0, 0)) << "the slash shows the red ground, not a hole";
    EXPECT_TRUE(near(bmp->pixel_at(20, 10), 255, 255, 255)) << "the disc outside the slash stays";
    EXPECT_TRUE(near(bmp->pixel_at(1, 1), 255, 0, 0));
}

TEST(Drawing, ArcsTurnFromXTowardYOfTheViewsOwnCoordinates) {
    // A half disc from 0 to 180 degrees lies on the +y side: above the centre
    // when y grows up, below it in a flipped view.
    for (bool flipped : {false, true}) {
        SCOPED_TRACE(flipped);
        auto bmp = draw_bitmap({20, 20}, 1, flipped, [](Context& ctx) {
            Path half;
            half.move_to({10, 10});
            half.arc({10, 10}, 8, 0, 180);
            half.close();
            ctx.set_fill(Color::black());
            half.fill(ctx);
        });
        const int plus_y_row = flipped ? 14 : 5;  // pixel rows count from the top
        const int minus_y_row = flipped ? 5 : 14;
        EXPECT_EQ(bmp->pixel_at(10, plus_y_row).a, 255u);
        EXPECT_EQ(bmp->pixel_at(10, minus_y_row).a, 0u);
    }
    Path cw;
    cw.move_to({10, 10});
    cw.arc({10, 10}, 8, 0, 180, true);  // clockwise: the other half
    cw.close();
    EXPECT_TRUE(cw.contains({10, 5}));
    EXPECT_FALSE(cw.contains({10, 15}));
    EXPECT_NEAR(Path::oval({0, 0, 10, 4}).bounds().height(), 4, 1e-6);
}

TEST(Drawing, TransparencyLayerClosesWhenDrawingThrows) {
    auto bmp = draw_bitmap({4, 4}, 1, true, [](Context& ctx) {
        try {
            TransparencyLayer layer(ctx);
            ctx.set_fill(Color::srgb(0, 1, 0));
            ctx.fill_rect({0, 0, 4, 4});
            throw std::runtime_error("mid-layer");
        } catch (const std::runtime_error&) {
        }
        // Drawing after the throw lands on the bitmap itself.
        ctx.set_fill(Color::srgb(0, 0, 1));
        ctx.fill_rect({0, 0, 2, 4});
    });
    EXPECT_TRUE(near(bmp->pixel_at(0, 0), 0, 0, 255));
    EXPECT_TRUE(near(bmp->pixel_at(3, 0), 0, 255, 0));
}

TEST(Drawing, RoundedRectHairlineAndCompositingModes) {
    // A card: fill and a 1-point hairline inset by half a point.
    auto bmp = draw_bitmap({40, 30}, 2, true, [](Context& ctx) {
        auto card = Path::rounded_rect({0.5, 0.5, 39, 29}, 12, 12);
        ctx.set_fill(Color::white());
        card.fill(ctx);
        ctx.set_stroke(Color::black());
        card.set_line_width(1);
        card.stroke(ctx);
    });
    EXPECT_EQ(bmp->pixel_at(0, 0).a, 0u) << "the rounded corner leaves the corner clear";
    EXPECT_TRUE(near(bmp->pixel_at(40, 1), 0, 0, 0)) << "the hairline sits inside the bounds at the top";
    EXPECT_TRUE(near(bmp->pixel_at(40, 30), 255, 255, 255));

    // Source-in keeps only where the destination has ink; source-atop keeps its alpha.
    auto atop = draw_bitmap({4, 4}, 1, true, [](Context& ctx) {
        ctx.set_fill(Color::srgb(1, 0, 0, 0.5));
        ctx.fill_rect({0, 0, 2, 4});
        ctx.set_compositing(Compositing::source_atop);
        ctx.set_fill(Color::srgb(0, 0, 1));
        ctx.fill_rect({0, 0, 4, 4});
    });
    EXPECT_TRUE(near(atop->pixel_at(0, 0), 0, 0, 255, 128, 4));
    EXPECT_EQ(atop->pixel_at(3, 0).a, 0u);
}

TEST(Fonts, InterFacesByExactNameAndTabularDigits) {
    for (const char* name : {"Inter-Regular", "Inter-Medium", "Inter-SemiBold", "Inter-Bold"}) {
        auto f = Font::named(name, 13);
        ASSERT_TRUE(f) << name;
        EXPECT_EQ(f->family_name(), "Inter");
    }
    EXPECT_GT(Font::named("Inter-Bold", 13)->pango_weight(), Font::named("Inter-Regular", 13)->pango_weight());
    EXPECT_FALSE(Font::named("NoSuch-Face", 13));

    const Font tab = Font::named("Inter-Regular", 20)->with_tabular_digits();
    auto width = [](const Font& f, const char* s) { return AttributedString(s, {.font = f}).size().width; };
    EXPECT_NEAR(width(tab, "1111"), width(tab, "0000"), 0.01);
    EXPECT_GT(width(Font::system(20), "0000"), 0);
    const Font mono = Font::monospaced(12);
    EXPECT_NEAR(width(mono, "iiii"), width(mono, "WWWW"), 0.01);
    EXPECT_GT(Font::system(12).cap_height(), Font::system(12).x_height());
    // The glyph box of the face: below the baseline and above the caps.
    const Rect box = Font::named("Inter-Regular", 11)->bounding_rect_for_font();
    EXPECT_LT(box.min_y(), 0);
    EXPECT_GT(box.max_y(), Font::named("Inter-Regular", 11)->cap_height());
    EXPECT_NEAR(Font::named("Inter-Regular", 22)->bounding_rect_for_font().height(), 2 * box.height(), 1e-9);
}

TEST(Text, MeasuredHeightEqualsDrawnHeight) {
    auto block = std::make_shared<TextBlock>();
    block->background = Color::srgb(0, 1, 0);
    block->padding = {4, 6, 4, 6};
    auto para = std::make_shared<ParagraphStyle>();
    para->line_spacing = 3;
    para->paragraph_spacing = 5;
    para->text_blocks = {block};
    AttributedString s;
    const Font body = *Font::named("Inter-Regular", 13);
    s.append("A first paragraph that is long enough to wrap onto more than one line here.\n",
             {.font = body, .paragraph = para});
    s.append("Second paragraph.", {.font = body, .paragraph = para});

    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        const double width = 160;
        const Rect measured = s.bounding_rect({width, 0});
        ASSERT_GT(measured.height(), 40);
        auto bmp = draw_bitmap({width, 200}, scale, true, [&](Context&) { s.draw_in_rect({0, 0, width, 200}); });
        // The block's background spans exactly the measured height.
        int last_green = -1;
        for (int y = 0; y < bmp->pixel_height(); ++y)
            if (near(bmp->pixel_at(1, y), 0, 255, 0)) last_green = y;
        EXPECT_NEAR((last_green + 1) / scale, measured.height(), 1.0 / scale);
    }
    // Wrapping: a narrow rectangle is taller than the unbounded size.
    EXPECT_GT(s.bounding_rect({120, 0}).height(), s.bounding_rect({1000, 0}).height());
    EXPECT_EQ(AttributedString("").size().width, 0);
}

TEST(Text, PointIsLowerLeftUnflippedAndUpperLeftFlipped) {
    const AttributedString s("Hxg", {.font = Font::named("Inter-Bold", 20), .color = Color::black()});
    const Size sz = s.size();
    auto rows_with_ink = [](const Bitmap& b) {
        int first = -1, last = -1;
        for (int y = 0; y < b.pixel_height(); ++y)
            for (int x = 0; x < b.pixel_width(); ++x)
                if (b.pixel_at(x, y).a > 0) {
                    if (first < 0) first = y;
                    last = y;
                    break;
                }
        return std::pair{first, last};
    };
    auto up = draw_bitmap({100, 100}, 1, false, [&](Context&) { s.draw_at_point({10, 10}); });
    auto [uf, ul] = rows_with_ink(*up);
    // y-up: the line box runs from 10 to 10 + height above the bottom edge.
    EXPECT_GE(uf, int(100 - 10 - sz.height) - 1);
    EXPECT_LE(ul, 90);
    auto down = draw_bitmap({100, 100}, 1, true, [&](Context&) { s.draw_at_point({10, 10}); });
    auto [df, dl] = rows_with_ink(*down);
    EXPECT_GE(df, 10);
    EXPECT_LE(dl, int(10 + sz.height) + 1);
}

TEST(Text, LinksAreFoundUnderThePoint) {
    AttributedString s("See ", {.font = Font::system(14)});
    s.append("the docs", {.font = Font::system(14), .link = "https://example.test/docs"});
    TextLayout layout(s, 0);
    const Size size = layout.size();
    EXPECT_EQ(layout.link_at({size.width - 3, size.height / 2}), std::optional<std::string>("https://example.test/docs"));
    EXPECT_FALSE(layout.link_at({2, size.height / 2}));
    EXPECT_FALSE(layout.link_at({size.width + 30, size.height / 2}));
}

TEST(Images, ScalesTemplatesAndUprightDrawing) {
    auto img = Image::from_png_bytes(two_row_png());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), (Size{2, 2}));
    EXPECT_FALSE(Image::from_png_bytes("not a png"));

    // Upright in both orientations: the red row is on top.
    for (bool flipped : {false, true}) {
        SCOPED_TRACE(flipped);
        auto bmp = draw_bitmap({10, 10}, 1, flipped, [&](Context&) { img->draw_in_rect({0, 0, 10, 10}); });
        EXPECT_TRUE(near(bmp->pixel_at(5, 1), 255, 0, 0));
        EXPECT_TRUE(near(bmp->pixel_at(5, 8), 0, 0, 255));
    }

    // Part of the picture: its lower (blue) row fills the whole target.
    auto part = draw_bitmap({10, 10}, 1, true, [&](Context&) {
        img->draw_in_rect_from_rect({0, 0, 10, 10}, {0, 1, 2, 1}, Compositing::source_over, 1.0);
    });
    EXPECT_TRUE(near(part->pixel_at(5, 1), 0, 0, 255));
    EXPECT_TRUE(near(part->pixel_at(5, 8), 0, 0, 255));

    // A template draws in the current ink, at the given opacity.
    auto mask = std::make_shared<Image>(*img);
    mask->set_template(true);
    auto tinted = draw_bitmap({4, 4}, 1, true, [&](Context& ctx) {
        ctx.set_fill(Color::srgb(0, 1, 0));
        mask->draw_in_rect({0, 0, 4, 4}, 0.5);
    });
    EXPECT_TRUE(near(tinted->pixel_at(1, 1), 0, 255, 0, 128, 4));

    // 1x and 2x representations: drawing picks by backing scale.
    auto pair = std::make_shared<Image>(Size{2, 2});
    pair->add_representation(Bitmap::from_png_bytes(two_row_png()));
    auto big = draw_bitmap({2, 2}, 2, true, [](Context& ctx) {
        ctx.set_fill(Color::srgb(0, 1, 0));
        ctx.fill_rect({0, 0, 2, 2});
    });
    pair->add_representation(big);
    EXPECT_EQ(pair->best_representation(1)->pixel_width(), 2);
    EXPECT_EQ(pair->best_representation(2)->pixel_width(), 4);

    // A translucent tint over the mask lets the mask's own colour through.
    auto half = img->tinted(Color::srgb(0, 1, 0, 0.5));
    const Pixel p = half->representations()[0]->pixel_at(0, 0);
    EXPECT_NEAR(int(p.r), 128, 3);
    EXPECT_NEAR(int(p.g), 128, 3);
    EXPECT_EQ(p.a, 255u);

    EXPECT_EQ(fit_proportionally({200, 100}, {50, 50}), (Size{50, 25}));
    EXPECT_EQ(fit_proportionally({10, 10}, {50, 50}), (Size{10, 10}));
    EXPECT_EQ(fit_proportionally({10, 10}, {50, 40}, true), (Size{40, 40}));
}

TEST(Text, IndentsTabStopAndClipping) {
    auto para = std::make_shared<ParagraphStyle>();
    para->first_line_head_indent = 4;
    para->head_indent = 24;
    para->tab_stop = 120;
    const TextAttributes at{.font = Font::named("Inter-Regular", 13), .paragraph = para};
    const AttributedString s("Label\tvalue that goes on long enough to wrap onto a second line of text", at);
    TextLayout layout(s, 220);
    ASSERT_GE(layout.line_count(), 2);
    EXPECT_NEAR(layout.caret_rect(0).x(), 4, 0.01) << "first line starts at its own indent";
    EXPECT_NEAR(layout.caret_rect(s.text().find("value")).x(), 120, 0.01) << "the tab stop counts from the leading edge";
    // The first character of the second line sits at the head indent.
    std::size_t second = 0;
    const double first_y = layout.caret_rect(0).y();
    for (std::size_t i = 0; i < s.text().size(); ++i)
        if (layout.caret_rect(i).y() > first_y) {
            second = i;
            break;
        }
    ASSERT_GT(second, 0u);
    EXPECT_NEAR(layout.caret_rect(second).x(), 24, 0.01);

    // Drawing in a rectangle clips to it.
    auto bmp = draw_bitmap({220, 100}, 1, true, [&](Context&) { s.draw_in_rect({0, 0, 220, 10}); });
    for (int y = 10; y < 100; ++y)
        for (int x = 0; x < 220; ++x) ASSERT_EQ(bmp->pixel_at(x, y).a, 0u) << x << "," << y;
}

TEST(Images, PairFromFilesKeepsPointSizeAndScalesRepresentations) {
    murvex::testkit::TempDir dir;
    auto one = draw_bitmap({8, 6}, 1, true, [](Context& ctx) {
        ctx.set_fill(Color::srgb(1, 0, 0));
        ctx.fill_rect({0, 0, 8, 6});
    });
    auto two = draw_bitmap({8, 6}, 2, true, [](Context& ctx) {
        ctx.set_fill(Color::srgb(0, 0, 1));
        ctx.fill_rect({0, 0, 8, 6});
    });
    ASSERT_TRUE(one->write_png(dir.path() / "mic.png"));
    ASSERT_TRUE(two->write_png(dir.path() / "mic@2x.png"));
    auto img = Image::from_png_pair(dir.path() / "mic.png");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), (Size{8, 6}));
    ASSERT_EQ(img->representations().size(), 2u);
    auto at2 = draw_bitmap({8, 6}, 2, true, [&](Context&) { img->draw_in_rect({0, 0, 8, 6}); });
    EXPECT_TRUE(near(at2->pixel_at(3, 3), 0, 0, 255)) << "a 2x context draws the 2x representation";
    auto at1 = draw_bitmap({8, 6}, 1, true, [&](Context&) { img->draw_in_rect({0, 0, 8, 6}); });
    EXPECT_TRUE(near(at1->pixel_at(3, 3), 255, 0, 0));
    EXPECT_FALSE(Image::from_png_file(dir.path() / "missing.png"));
}
