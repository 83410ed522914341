// test-label: ui
// Renders a sample window in light and dark at 1x and 2x, checks pixels at a
// few points and keeps the pictures in the test output folder.
#include <gtest/gtest.h>

#include "platform/graphics/attributed_string.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/path.hpp"
#include "platform/views/button.hpp"
#include "platform/views/image_view.hpp"
#include "platform/views/popup_button.hpp"
#include "platform/views/segmented_control.hpp"
#include "platform/views/stepper.hpp"
#include "platform/views/text_field.hpp"
#include "platform/views/window.hpp"
#include "support/temp_library.hpp"

using namespace murvex::platform;
using namespace murvex::platform::graphics;
using namespace murvex::platform::views;

namespace {

// Built once, on the first call. Color::dynamic resolves it again for each appearance, so one
// window and card can be re-rendered after setAppearance_ without being rebuilt. Its byte values
// match the ground column of the first test's case table.
const Color& base_color() {
    static const Color c = Color::dynamic("sampleBase", [](const Appearance& a) {
        return a.is_dark() ? Rgba{0x26 / 255.0, 0x1f / 255.0, 0x1f / 255.0, 1} : Rgba{1, 1, 1, 1};
    });
    return c;
}

// Resolved per appearance the same way as base_color. Its bytes are the ink column that the first
// test's title search looks for.
const Color& ink_color() {
    static const Color c = Color::dynamic("sampleInk", [](const Appearance& a) {
        return a.is_dark() ? Rgba{0xf8 / 255.0, 0xf8 / 255.0, 0xf8 / 255.0, 1}
                           : Rgba{0x16 / 255.0, 0x12 / 255.0, 0x14 / 255.0, 1};
    });
    return c;
}

// A symbol mask: a filled disc, coverage only.
std::shared_ptr<Image> disc_mask() {
    // One 16×16-point image with a bitmap for 1x and one for 2x, so each scale the tests render at
    // has a bitmap of its own.
    auto img = std::make_shared<Image>(Size{16, 16});
    for (double scale : {1.0, 2.0})
        img->add_representation(draw_bitmap({16, 16}, scale, false, [](Context& ctx) {
            ctx.set_fill(Color::black());
            // Inset by one point, so the disc spans points 1 to 15 and its centre is at (8, 8).
            Path::oval({1, 1, 14, 14}).fill(ctx);
        }));
    // Marked as a template, so only coverage counts. The tests expect the drawn pixels to take the
    // current fill (in Card) or the content tint (in the gallery's ImageView).
    img->set_template(true);
    return img;
}

// A flipped card: hairline, a title, and a tinted symbol at its right.
class Card : public View {
public:
    using View::View;
    // Flipped, so y grows downward inside the card: the title's 14 and the symbol's 14 are both
    // measured from the card's top edge.
    bool isFlipped() const override { return true; }
    void drawRect_(const Rect&) override {
        auto* ctx = Context::current();
        const Rect b = bounds();
        // Inset by half a point, so the one-point stroke is centred on the edge pixels and covers
        // card points 0 to 1 on each side.
        auto card = Path::rounded_rect({0.5, 0.5, b.width() - 1, b.height() - 1}, 12, 12);
        ctx->set_fill(base_color());
        card.fill();
        ctx->set_stroke(Color::separator());
        card.set_line_width(1);
        card.stroke();
        AttributedString("Dictation", {.font = Font::named("Inter-SemiBold", 15), .color = ink_color()})
            .draw_at_point({16, 14});
        // The fill set here is what the template symbol is painted with. The test expects exactly
        // this colour at the symbol's centre in both appearances.
        ctx->set_fill(Color::hex(0xfd4190));
        // For the 200-point-wide card this is x 168 to 184 and y 14 to 30. Its centre is (176, 22)
        // in card points, which is (196, 42) in the window, the point the first test checks.
        symbol_->draw_in_rect({b.width() - 32, 14, 16, 16});
    }

private:
    // Each Card builds its own disc image when it is constructed.
    std::shared_ptr<Image> symbol_ = disc_mask();
};

// Turns a point measured from the top into pixel indices by scaling and truncating: (120, 20.5) is
// pixel (240, 41) at 2x and pixel (120, 20) at 1x.
Pixel expect_rgb(const Bitmap& b, Point p_points_from_top, double scale) {
    return b.pixel_at(int(p_points_from_top.x * scale), int(p_points_from_top.y * scale));
}

}  // namespace

TEST(WindowRender, SampleWindowInLightAndDarkAtBothScales) {
    Window window({100, 100, 240, 120}, window_style::TITLED);
    window.setBackgroundColor_(base_color());
    // Sits 20 points in from every side of the 240×120 window. It therefore spans 20 to 100
    // vertically whether y is counted from the top or the bottom, and the card checks rely on that
    // symmetry.
    auto card = make_view<Card>(Rect{20, 20, 200, 80});
    window.contentView()->addSubview_(card);

    struct Case {
        Appearance appearance;
        Pixel ground;
        Pixel ink;
    };
    // Each case pairs an appearance with the bytes that base_color and ink_color resolve to under
    // it, written as 0–255 components.
    const Case cases[] = {{Appearance::light(), {255, 255, 255, 255}, {0x16, 0x12, 0x14, 255}},
                          {Appearance::dark(), {0x26, 0x1f, 0x1f, 255}, {0xf8, 0xf8, 0xf8, 255}}};
    for (const auto& c : cases) {
        // The same window serves both appearances; its dynamic colours are resolved again on each
        // render.
        window.setAppearance_(c.appearance);
        for (double scale : {1.0, 2.0}) {
            SCOPED_TRACE(c.appearance.name() + " @" + std::to_string(int(scale)) + "x");
            auto bmp = window.render(scale);
            // A 2x render doubles both pixel dimensions, here to 480×240.
            ASSERT_EQ(bmp->pixel_width(), int(240 * scale));
            ASSERT_EQ(bmp->pixel_height(), int(120 * scale));
            // The PNGs are kept for inspection only; the test passes or fails on the pixel checks
            // below.
            const auto name = "sample_window_" + c.appearance.name() + "@" + std::to_string(int(scale)) + "x.png";
            EXPECT_TRUE(bmp->write_png(murvex::testkit::test_output_dir() / name));

            // Point (4, 4) lies outside the card, so only the window background shows there.
            EXPECT_EQ(expect_rgb(*bmp, {4, 4}, scale), c.ground) << "window background";
            // The card's centre lies below the title's line box (rows 34 to 54) and left of the
            // symbol, so only the card fill shows there.
            EXPECT_EQ(expect_rgb(*bmp, {120, 60}, scale), c.ground) << "card fill shares the base";
            // The hairline at the card's top edge differs from the ground.
            const Pixel hair = expect_rgb(*bmp, {120, 20.5}, scale);
            // The top stroke spans window y 20 to 21, so 20.5 falls inside it at both scales. Only
            // inequality is checked, because the separator colour has no fixed expected value
            // here.
            EXPECT_NE(hair, c.ground);
            // Somewhere in the title's line box the ink colour is drawn.
            bool found_ink = false;
            // Half-point steps visit every device pixel at 2x and each pixel twice at 1x. The box
            // starts at the title origin, card point (16, 14) shifted by the card's (20, 20), and
            // the loops stop at the first exact match.
            for (double y = 34; y < 54 && !found_ink; y += 0.5)
                for (double x = 36; x < 110 && !found_ink; x += 0.5)
                    found_ink = expect_rgb(*bmp, {x, y}, scale) == c.ink;
            EXPECT_TRUE(found_ink);
            // The symbol's centre is the tint (the same in both appearances).
            EXPECT_EQ(expect_rgb(*bmp, {20 + 200 - 24, 20 + 22}, scale), (Pixel{0xfd, 0x41, 0x90, 255}));
        }
    }
    // Alpha makes the whole picture translucent.
    window.setAlphaValue_(0.5);
    // At half alpha the background's alpha of 255 becomes about 127.5; the tolerance of 2 allows
    // for rounding either way.
    EXPECT_NEAR(int(window.render(1)->pixel_at(4, 4).a), 128, 2);
}

TEST(WindowRender, HiddenAndTranslucentViewsAndOffscreenViewPictures) {
    // Borderless and white, so every pixel no view covers reads 255 in all channels.
    Window window({0, 0, 100, 50}, window_style::BORDERLESS);
    window.setBackgroundColor_(Color::white());
    class Fill : public View {
    public:
        // Fills whatever rectangle it is asked to draw with one colour. It does not override
        // isFlipped, so children use y-up coordinates.
        Fill(Rect f, Color c) : View(f), c_(std::move(c)) {}
        void drawRect_(const Rect& r) override {
            Context::current()->set_fill(c_);
            Context::current()->fill_rect(r);
        }
        Color c_;
    };
    auto red = make_view<Fill>(Rect{0, 0, 50, 50}, Color::srgb(1, 0, 0));
    auto blue = make_view<Fill>(Rect{50, 0, 50, 50}, Color::srgb(0, 0, 1));
    auto green_child = make_view<Fill>(Rect{0, 0, 10, 10}, Color::srgb(0, 1, 0));
    red->addSubview_(green_child);
    window.contentView()->addSubview_(red);
    window.contentView()->addSubview_(blue);
    // Blue at half alpha over white gives each channel 0.5 × its own value plus 0.5 × 255. So (0,
    // 0, 255) becomes (127.5, 127.5, 255), which is checked as 127 below.
    blue->setAlphaValue_(0.5);
    auto bmp = window.render(1);
    EXPECT_EQ(bmp->pixel_at(75, 25), (Pixel{127, 127, 255, 255}));
    EXPECT_EQ(bmp->pixel_at(5, 45), (Pixel{0, 255, 0, 255})) << "y-up: the child sits at the bottom";
    // Hiding the parent hides the green child too, so pixel (5, 45) falls back to the white window
    // background.
    red->setHidden_(true);
    EXPECT_EQ(window.render(1)->pixel_at(5, 45), (Pixel{255, 255, 255, 255}));
    // Shown again so that render_view below draws the red view together with its child.
    red->setHidden_(false);

    // Renders the view on its own at 2x, so the 50-point view becomes 100 pixels a side. Its
    // child's rows, 0 to 10 points from the bottom, become pixel rows 80 to 99 from the top.
    auto alone = Window::render_view(*red, 2);
    EXPECT_EQ(alone->pixel_width(), 100);
    EXPECT_EQ(alone->pixel_at(5, 95), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(alone->pixel_at(50, 10), (Pixel{255, 0, 0, 255}));
}

TEST(WindowRender, ControlsGalleryInBothAppearances) {
    // Frames and origins here are y-up. Only two pixel checks are made, on the on switch and the
    // tinted template icon; the other controls are seen only in the written PNGs.
    Window window({0, 0, 360, 200}, window_style::TITLED);
    window.setBackgroundColor_(base_color());
    auto content = window.contentView();
    auto push = Button::buttonWithTitle_action_("Restart", [](Control&) {});
    push->setFrameOrigin_({16, 150});
    auto pill = Button::buttonWithTitle_action_("Sign in", [](Control&) {});
    pill->setBezelStyle_(BezelStyle::pill);
    pill->sizeToFit();
    pill->setFrameOrigin_({120, 150});
    auto check = Button::checkboxWithTitle_action_("Keep audio", [](Control&) {});
    check->setState_(STATE_ON);
    check->setFrameOrigin_({16, 115});
    auto radio = Button::radioButtonWithTitle_action_("Hold", [](Control&) {});
    radio->setState_(STATE_ON);
    radio->setFrameOrigin_({140, 115});
    auto sw = make_view<Switch>(Rect{290, 150, 38, 22});
    sw->setState_(STATE_ON);
    auto pop = make_view<PopUpButton>(Rect{16, 75, 180, 28});
    pop->addItemsWithTitles_({"System default", "USB mic"});
    auto step = make_view<Stepper>(Rect{210, 75, 19, 28});
    auto field = TextField::textFieldWithString_("12");
    field->setFrameOrigin_({240, 78});
    auto seg = make_view<SegmentedControl>(Rect{16, 35, 60, 24});
    seg->setSegmentCount_(2);
    seg->setLabel_forSegment_("+", 0);
    seg->setLabel_forSegment_("\u2212", 1);
    auto label = TextField::labelWithString_("Microphone");
    label->setFrameOrigin_({100, 38});
    auto icon = make_view<ImageView>(Rect{300, 30, 32, 32});
    icon->setImage_(disc_mask());
    icon->setImageScaling_(ImageScaling::proportionally_up_or_down);
    icon->setContentTintColor_(Color::hex(0x4cd9c3));
    for (std::shared_ptr<View> v : std::vector<std::shared_ptr<View>>{push, pill, check, radio, sw, pop, step, field, seg, label, icon})
        content->addSubview_(v);

    for (const auto& appearance : {Appearance::light(), Appearance::dark()}) {
        window.setAppearance_(appearance);
        for (double scale : {1.0, 2.0}) {
            auto bmp = window.render(scale);
            EXPECT_TRUE(bmp->write_png(murvex::testkit::test_output_dir() /
                                       ("controls_" + appearance.name() + "@" + std::to_string(int(scale)) + "x.png")));
            // Pixel rows run from the top; the window is 200 points high.
            auto at = [&](double x, double y_up) { return bmp->pixel_at(int(x * scale), int((200 - y_up) * scale)); };
            // The accent colour this test expects for each appearance; it differs between light
            // and dark.
            const Pixel accent = appearance.is_dark() ? Pixel{9, 132, 255, 255} : Pixel{0, 122, 255, 255};
            // (295, 161) is 5 points in from the switch's left edge and at its vertical middle
            // (150 + 22 / 2).
            EXPECT_EQ(at(295, 161), accent) << "an on switch shows the accent";
            // (316, 46) is the centre of the 32-point icon frame at (300, 30), where the
            // proportionally scaled disc is painted in the content tint.
            EXPECT_EQ(at(316, 46), (Pixel{0x4c, 0xd9, 0xc3, 255})) << "the template icon takes its tint";
        }
    }
}
