/*
 * Draws and drives push buttons, check boxes, radio buttons and switches. Button keeps its title,
 * image, state and type. intrinsicContentSize sizes it from the title's text and the bezel.
 * clicked changes the state by type before sending the action. drawRect_ paints either a mark with
 * a title, or a bezel with centered content. Switch keeps only on and off, and draws a track and a
 * knob.
 */
#include "platform/views/button.hpp"

#include <algorithm>
#include <cmath>

#include "platform/graphics/context.hpp"
#include "platform/graphics/path.hpp"

namespace murvex::platform::views {

using graphics::AttributedString;
using graphics::Context;
using graphics::Path;

namespace {
constexpr double kMarkSize = 14;  // check box and radio mark
constexpr double kMarkGap = 6;
}  // namespace

Button::Button(Rect frame, std::string title, ButtonType type)
    : Control(frame), title_(std::move(title)), type_(type) {
    // Check boxes and radio buttons draw a mark instead of a bezel, so they start unbordered.
    if (type_ == ButtonType::check_box || type_ == ButtonType::radio) bordered_ = false;
}

std::shared_ptr<Button> Button::buttonWithTitle_action_(std::string title, Action action) {
    // Each factory sets the title and action before sizeToFit, which sizes the frame from
    // intrinsicContentSize.
    auto b = make_view<Button>(Rect{}, std::move(title));
    b->setAction_(std::move(action));
    b->sizeToFit();
    return b;
}

std::shared_ptr<Button> Button::checkboxWithTitle_action_(std::string title, Action action) {
    auto b = make_view<Button>(Rect{}, std::move(title), ButtonType::check_box);
    b->setAction_(std::move(action));
    b->sizeToFit();
    return b;
}

std::shared_ptr<Button> Button::radioButtonWithTitle_action_(std::string title, Action action) {
    auto b = make_view<Button>(Rect{}, std::move(title), ButtonType::radio);
    b->setAction_(std::move(action));
    b->sizeToFit();
    return b;
}

std::shared_ptr<Button> Button::buttonWithImage_action_(std::shared_ptr<graphics::Image> image, Action action) {
    auto b = make_view<Button>();
    b->setImage_(std::move(image));
    b->setImagePosition_(ImagePosition::image_only);
    b->setAction_(std::move(action));
    b->sizeToFit();
    return b;
}

void Button::setTitle_(std::string t) {
    title_ = std::move(t);
    setNeedsDisplay_(true);
}

void Button::setImage_(std::shared_ptr<graphics::Image> i) {
    image_ = std::move(i);
    setNeedsDisplay_(true);
}

void Button::setState_(int s) {
    // An unchanged state asks for no redraw.
    if (s == state_) return;
    state_ = s;
    setNeedsDisplay_(true);
}

Size Button::intrinsicContentSize() const {
    const Size text = title_.empty() ? Size{} : AttributedString(title_, {.font = font()}).size();
    const Size img = image_ ? image_->size() : Size{};
    // The 4-unit gap separates text from image only when both have width. The text width is
    // rounded up here but not in the mark branch.
    const double content_w = std::ceil(text.width) + img.width + (text.width > 0 && img.width > 0 ? 4 : 0);
    switch (type_) {
        case ButtonType::check_box:
        case ButtonType::radio:
            // For a check box whose title is 40.3 wide and 16 high, this gives 60.3 by 18.
            return {kMarkSize + kMarkGap + text.width, std::max(kMarkSize + 4, text.height)};
        default:
            break;
    }
    if (!bordered_ || bezel_ == BezelStyle::borderless) return {content_w, std::max(text.height, img.height)};
    const double pad = bezel_ == BezelStyle::pill ? 28 : 24;
    // A bordered button is always 28 high and at least 32 wide: a title 40.3 wide with no image
    // gives 41 plus 24, so 65.
    return {std::max(content_w + pad, 32.0), 28};
}

bool Button::performKeyEquivalent_(const Event& e) {
    if (key_equivalent_.empty() || !isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
    // Only these four modifiers are compared, and they must match exactly; any other flag in the
    // event is ignored.
    const unsigned relevant = modifier::COMMAND | modifier::CONTROL | modifier::OPTION | modifier::SHIFT;
    const bool key_matches = e.characters == key_equivalent_ ||
                             (key_equivalent_ == "\r" && e.key_code == key_code::RETURN);
    if (!key_matches || (e.modifier_flags & relevant) != (key_mask_ & relevant)) return false;
    performClick_();
    return true;
}

void Button::clicked(Point) {
    switch (type_) {
        case ButtonType::check_box:
        case ButtonType::push_on_off:
        case ButtonType::toggle:
            setState_(state_ == STATE_ON ? STATE_OFF : STATE_ON);
            break;
        case ButtonType::radio:
            setState_(STATE_ON);
            // Radio buttons group by superview: every other radio button among the siblings is
            // turned off.
            if (superview())
                for (auto& sib : superview()->subviews())
                    if (auto* other = dynamic_cast<Button*>(sib.get());
                        other && other != this && other->buttonType() == ButtonType::radio)
                        other->setState_(STATE_OFF);
            break;
        case ButtonType::momentary_push:
            break;
    }
    // The action is sent after the state change, so it sees the new state.
    sendAction();
}

Color Button::ink() const {
    const Color base = tint_ ? *tint_ : control_colors::label();
    // Disabled buttons draw the tint or label color at 35% opacity.
    return isEnabled() ? base : base.with_alpha(0.35);
}

void Button::draw_content(const Rect& r, const Color& ink) const {
    auto* ctx = Context::current();
    double x = r.x();
    Rect text_rect = r;
    if (image_ && image_position_ != ImagePosition::no_image) {
        const Size isz = image_->size();
        const bool only = image_position_ == ImagePosition::image_only || title_.empty();
        const double text_w = only ? 0 : AttributedString(title_, {.font = font()}).size().width + 4;
        // Image and title are centered together. In a rect 100 wide, with a 16-wide image and a
        // 40-wide title, text_w is 44: the image starts 20 in and the text starts at 40.
        x = r.x() + (r.width() - isz.width - text_w) / 2;
        ctx->set_fill(ink);
        image_->draw_in_rect({x, r.y() + (r.height() - isz.height) / 2, isz.width, isz.height},
                             isEnabled() ? 1.0 : 0.35);
        // Image-only buttons stop here; otherwise the title starts 4 units to the right of the
        // image.
        if (only) return;
        text_rect = {x + isz.width + 4, r.y(), text_w, r.height()};
    }
    draw_text_in(title_, text_rect, ink);
}

void Button::drawRect_(const Rect&) {
    auto* ctx = Context::current();
    const Rect b = bounds();
    const Color ink_color = ink();
    if (type_ == ButtonType::check_box || type_ == ButtonType::radio) {
        // The mark sits at the left edge, centered vertically; the title starts after the mark and
        // the gap, at 20.
        const Rect mark{0, b.mid_y() - kMarkSize / 2, kMarkSize, kMarkSize};
        const bool on = state_ == STATE_ON;
        Path shape = type_ == ButtonType::radio ? Path::oval(mark.inset(0.5, 0.5))
                                                : Path::rounded_rect(mark.inset(0.5, 0.5), 3, 3);
        ctx->set_fill(on ? control_colors::accent() : control_colors::bezel());
        shape.fill();
        ctx->set_stroke(control_colors::bezel_border());
        shape.stroke();
        if (on) {
            ctx->set_fill(Color::white());
            ctx->set_stroke(Color::white());
            if (type_ == ButtonType::radio) {
                // An inset of 4.5 on each side of the 14-unit mark leaves a dot 5 units across.
                Path::oval(mark.inset(4.5, 4.5)).fill();
            } else {
                Path tick;
                const bool f = ctx->is_flipped();
                auto at = [&](double fx, double fy) {
                    // Tick points are fractions of the mark measured down from its top, whichever
                    // way the context is flipped.
                    return Point{mark.x() + fx * mark.width(), f ? mark.y() + fy * mark.height()
                                                                 : mark.max_y() - fy * mark.height()};
                };
                tick.move_to(at(0.25, 0.52));
                tick.line_to(at(0.43, 0.7));
                tick.line_to(at(0.76, 0.3));
                tick.set_line_width(2);
                tick.stroke();
            }
        }
        draw_text_in(title_, {kMarkSize + kMarkGap, 0, b.width() - kMarkSize - kMarkGap, b.height()}, ink_color);
        return;
    }
    if (bordered_ && bezel_ != BezelStyle::borderless) {
        const Rect bezel = b.inset(0.5, 0.5);
        // A pill's radius is half its height, which gives round ends; other bezels use 6.
        const double radius = bezel_ == BezelStyle::pill ? bezel.height() / 2 : 6;
        Path shape = Path::rounded_rect(bezel, radius, radius);
        // A toggling button that is on draws pressed, like a highlighted one; a momentary push
        // button looks pressed only while highlighted.
        const bool pressed = isHighlighted() || (type_ != ButtonType::momentary_push && state_ == STATE_ON);
        ctx->set_fill(pressed ? control_colors::bezel_border() : control_colors::bezel());
        shape.fill();
        ctx->set_stroke(control_colors::bezel_border());
        shape.stroke();
    }
    // Content is inset 14 units on each side for a pill and 10 otherwise, and keeps the full
    // height.
    draw_content(b.inset(bezel_ == BezelStyle::pill ? 14 : 10, 0), ink_color);
}

void Switch::setState_(int s) {
    // Any value other than STATE_ON, such as a mixed state, is stored as off.
    const int v = s == STATE_ON ? STATE_ON : STATE_OFF;
    if (v == state_) return;
    state_ = v;
    setNeedsDisplay_(true);
}

void Switch::clicked(Point) {
    setState_(state_ == STATE_ON ? STATE_OFF : STATE_ON);
    sendAction();
}

void Switch::drawRect_(const Rect&) {
    auto* ctx = Context::current();
    const Rect b = bounds();
    const Size s = FITTING_SIZE;
    // The track is 2 units narrower than FITTING_SIZE and centered horizontally; it is 20 high
    // with radius 10, so its ends are fully round.
    const Rect track{b.x() + (b.width() - s.width) / 2 + 1, b.mid_y() - 10, s.width - 2, 20};
    const bool on = state_ == STATE_ON;
    ctx->set_fill(on ? control_colors::accent() : control_colors::bezel_border());
    // Disabled switches use the same color at 35% opacity.
    if (!isEnabled()) ctx->set_fill((on ? control_colors::accent() : control_colors::bezel_border()).with_alpha(0.35));
    Path::rounded_rect(track, 10, 10).fill();
    // The 18-unit knob keeps a 1-unit margin inside the 20-high track at either end.
    const double knob_x = on ? track.max_x() - 19 : track.x() + 1;
    ctx->set_fill(Color::white());
    Path::oval({knob_x, track.y() + 1, 18, 18}).fill();
}

}  // namespace murvex::platform::views
