/*
 * Implements the Control base. It builds the appearance-aware control colours once, sends actions,
 * redraws on setter changes, derives numeric values from the string value, and tracks the mouse.
 * Mouse down highlights the control, drag keeps the highlight in step with whether the pointer is
 * inside, and mouse up calls clicked only when the press was highlighted and ends inside. clicked
 * sends the action by default and subclasses override it, while performClick_ calls it directly at
 * the bounds' centre.
 */
#include "platform/views/control.hpp"

#include <cstdlib>

#include "platform/graphics/context.hpp"
#include "platform/graphics/text_layout.hpp"
#include "platform/log.hpp"

namespace murvex::platform::views {

using graphics::Rgba;

namespace control_colors {
namespace {
// Both colours are captured by value, so the resolver picks dark or light each time it is asked
// for an appearance.
Color pair(const char* name, Rgba light, Rgba dark) {
    return Color::dynamic(name, [light, dark](const Appearance& a) { return a.is_dark() ? dark : light; });
}
}  // namespace
Color label() {
    // A function-local static, built on the first call; every later call returns the same dynamic
    // colour.
    static const Color c = pair("labelColor", {0, 0, 0, 0.85}, {1, 1, 1, 0.85});
    return c;
}
Color secondary_label() {
    static const Color c = pair("secondaryLabelColor", {0, 0, 0, 0.5}, {1, 1, 1, 0.55});
    return c;
}
Color accent() {
    static const Color c = pair("controlAccentColor", {0, 0.478, 1, 1}, {0.039, 0.518, 1, 1});
    return c;
}
Color bezel() {
    static const Color c = pair("controlColor", {1, 1, 1, 1}, {1, 1, 1, 0.25});
    return c;
}
Color bezel_border() {
    static const Color c = pair("controlBorderColor", {0, 0, 0, 0.18}, {1, 1, 1, 0.12});
    return c;
}
Color text_background() {
    static const Color c = pair("textBackgroundColor", {1, 1, 1, 1}, {0.118, 0.118, 0.118, 1});
    return c;
}
Color selection() {
    static const Color c = pair("selectedTextBackgroundColor", {0.702, 0.843, 1, 1}, {0.247, 0.388, 0.545, 1});
    return c;
}
}  // namespace control_colors

Control::Control(Rect frame) : View(frame), font_(graphics::Font::system(13)) {}

bool Control::sendAction() {
    if (!action_) return false;
    // Running a copy lets the action replace or clear action_ through setAction_ without
    // destroying the callable that is still executing.
    Action action = action_;
    try {
        action(*this);
    } catch (...) {
        log::get_logger("murvex.views").exception("control action failed");
    }
    // True means an action existed and ran, even if it threw.
    return true;
}

void Control::setEnabled_(bool on) {
    if (enabled_ == on) return;
    enabled_ = on;
    setNeedsDisplay_(true);
}

void Control::setFont_(graphics::Font f) {
    font_ = std::move(f);
    setNeedsDisplay_(true);
}

void Control::setAlignment_(graphics::TextAlignment a) {
    alignment_ = a;
    setNeedsDisplay_(true);
}

// atoi reads a leading number only: "12px" gives 12, and text with no number gives 0.
int Control::intValue() const { return std::atoi(stringValue().c_str()); }
double Control::doubleValue() const { return std::atof(stringValue().c_str()); }
void Control::setDoubleValue_(double v) {
    std::string s = std::to_string(v);
    // to_string prints six decimals, so 2.5 becomes "2.500000" and then "2.5", and 3.0 becomes
    // "3." and then "3"; the dot stops the stripping, so 100.0 keeps its zeros.
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    setStringValue_(s);
}

void Control::performClick_() {
    if (!enabled_) return;
    const Rect b = bounds();
    clicked({b.mid_x(), b.mid_y()});
}

void Control::mouseDown_(const Event&) {
    if (!enabled_) return;
    // Pressing only highlights; nothing is sent until the mouse goes up inside.
    highlighted_ = true;
    setNeedsDisplay_(true);
}

void Control::mouseDragged_(const Event& e) {
    if (!enabled_) return;
    // A null view converts from window coordinates into this control's own.
    const bool inside = bounds().contains(convertPoint_fromView_(e.location_in_window, nullptr));
    if (inside != highlighted_) {
        highlighted_ = inside;
        setNeedsDisplay_(true);
    }
}

void Control::mouseUp_(const Event& e) {
    const bool was = highlighted_;
    highlighted_ = false;
    // The highlight is cleared even when the control is disabled, so a control disabled mid-press
    // is not left highlighted.
    setNeedsDisplay_(true);
    if (!enabled_ || !was) return;
    const Point p = convertPoint_fromView_(e.location_in_window, nullptr);
    if (bounds().contains(p)) clicked(p);
}

void Control::clicked(Point) { sendAction(); }

void Control::draw_text_in(const std::string& text, const Rect& r, const Color& color) const {
    auto* ctx = graphics::Context::current();
    // With no current graphics context or no text, nothing is drawn.
    if (!ctx || text.empty()) return;
    auto para = std::make_shared<graphics::ParagraphStyle>();
    para->alignment = alignment_;
    para->line_break = graphics::LineBreakMode::truncate_tail;
    graphics::AttributedString s(text, {.font = font_, .color = color, .paragraph = para});
    graphics::TextLayout layout(s, r.width());
    const double h = layout.size().height;
    // Centre the line box vertically, whichever way y runs.
    const double top = ctx->is_flipped() ? r.min_y() + (r.height() - h) / 2 : r.max_y() - (r.height() - h) / 2;
    // With r.height() 22 and h 16 the inset is 3, so the top edge is min_y + 3 when flipped and
    // max_y − 3 otherwise.
    layout.draw_upright(*ctx, {r.x(), top});
}

}  // namespace murvex::platform::views
