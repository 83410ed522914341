/*
 * Implements text fields that edit in place. Becoming first responder opens an edit session with
 * the whole text selected. keyDown_ routes keys to caret moves, deletion, insertion or ending the
 * edit. Every text change goes through changed, which posts the begin notice once per edit and the
 * change notice each time. Resigning, or pressing Return, ends the edit: it posts the end notice
 * and sends the action when asked. Each notice goes both to the default notification centre and to
 * the matching hook, and hook exceptions are logged rather than passed on.
 */
#include "platform/views/text_field.hpp"

#include <algorithm>

#include "platform/graphics/context.hpp"
#include "platform/graphics/path.hpp"
#include "platform/graphics/text_layout.hpp"
#include "platform/log.hpp"
#include "platform/views/notification_center.hpp"
#include "platform/views/text_editing.hpp"
#include "platform/views/window.hpp"

namespace murvex::platform::views {

using graphics::AttributedString;
using graphics::Context;

namespace {
constexpr double kLabelInset = 2;
constexpr double kBezelInset = 4;

// Empty hooks are skipped. Any exception from a hook is logged and swallowed, so editing
// continues.
void run(const TextField::Notice& hook, TextField& field) {
    if (!hook) return;
    try {
        hook(field);
    } catch (...) {
        log::get_logger("murvex.views").exception("text field delegate failed");
    }
}
}  // namespace

TextField::TextField(Rect frame, std::string text) : Control(frame), text_(std::move(text)) {
    // The caret is a byte offset into the UTF-8 text and starts at the end.
    caret_ = text_.size();
}

std::shared_ptr<TextField> TextField::labelWithString_(std::string text) {
    auto f = make_view<TextField>(Rect{}, std::move(text));
    f->editable_ = false;
    f->selectable_ = false;
    f->bezeled_ = false;
    f->draws_background_ = false;
    // Sized after the bezel and background flags are cleared, so the label measures with the
    // 2-point label inset.
    f->sizeToFit();
    return f;
}

std::shared_ptr<TextField> TextField::textFieldWithString_(std::string text) {
    auto f = make_view<TextField>(Rect{}, std::move(text));
    f->setFrameSize_({96, 22});
    return f;
}

void TextField::setStringValue_(const std::string& s) {
    text_ = s;
    // Dropping the attributed value makes plain text draw from text_.
    attributed_.reset();
    caret_ = text_.size();
    setNeedsDisplay_(true);
}

void TextField::setAttributedStringValue_(AttributedString s) {
    text_ = s.text();
    attributed_ = std::move(s);
    caret_ = text_.size();
    setNeedsDisplay_(true);
}

std::string TextField::displayed_text() const {
    if (!secure_) return text_;
    std::string bullets;
    // One bullet per code point, not per byte: "héllo" is 6 bytes but shows 5 bullets.
    for (std::size_t i = 0; i < text_editing::code_points(text_); ++i) bullets += "\u2022";
    return bullets;
}

Rect TextField::text_rect() const {
    const double inset = bezeled_ || bordered_ ? kBezelInset : kLabelInset;
    // A bezeled 96x22 field gets an 88x16 text rect (inset 4 and 3). A plain label is inset 2
    // horizontally and 0 vertically.
    return bounds().inset(inset, bezeled_ || bordered_ ? 3 : 0);
}

Size TextField::intrinsicContentSize() const {
    const AttributedString s = attributed_ ? *attributed_ : AttributedString(displayed_text(), {.font = font()});
    const double inset = bezeled_ || bordered_ ? kBezelInset : kLabelInset;
    // A multi-line field with a preferred width wraps at that width minus both insets. Otherwise
    // it uses the natural single-line size.
    Size t = (max_lines_ != 1 && preferred_width_ > 0) ? s.bounding_rect({preferred_width_ - 2 * inset, 0}).size
                                                        : s.size();
    // Empty text still reserves one line of height, so the field does not collapse.
    if (s.empty()) t.height = graphics::Font(font()).line_height();
    // Text 40x16 in a bezeled field gives 48x22 after the insets and 6 points of vertical padding.
    return {std::ceil(t.width + 2 * inset), std::ceil(t.height + (bezeled_ || bordered_ ? 6 : 0))};
}

bool TextField::becomeFirstResponder() {
    if (editable_ && isEnabled()) {
        editing_ = true;
        // The begin notice waits for the first real change (began_ false). select_all_ makes the
        // first typing replace the whole text.
        session_open_ = true;
        began_ = false;
        caret_ = text_.size();
        select_all_ = true;
        setNeedsDisplay_(true);
    }
    // Focus is accepted either way; only editable, enabled fields start editing.
    return true;
}

bool TextField::resignFirstResponder() {
    if (editing_) {
        // If Return already closed the session, no second end notice or action goes out.
        if (session_open_) end_editing(sends_on_end_);
        editing_ = false;
        select_all_ = false;
        setNeedsDisplay_(true);
    }
    return true;
}

void TextField::end_editing(bool send_action) {
    // Reset first so the next change after this starts a fresh begin notice.
    session_open_ = false;
    began_ = false;
    NotificationCenter::default_center().post(notice::CONTROL_TEXT_DID_END_EDITING, this);
    run(controlTextDidEndEditing, *this);
    if (send_action) sendAction();
}

void TextField::changed() {
    attributed_.reset();
    // A change after Return reopens the session, so a later resign ends it again.
    if (!session_open_) session_open_ = true;
    if (!began_) {
        began_ = true;
        NotificationCenter::default_center().post(notice::CONTROL_TEXT_DID_BEGIN_EDITING, this);
        run(controlTextDidBeginEditing, *this);
    }
    NotificationCenter::default_center().post(notice::CONTROL_TEXT_DID_CHANGE, this);
    run(controlTextDidChange, *this);
    setNeedsDisplay_(true);
}

void TextField::insertText_(const std::string& text) {
    if (!editing_) return;
    // The first typing after focus or Return replaces everything.
    if (select_all_) {
        text_.clear();
        caret_ = 0;
        select_all_ = false;
    }
    text_.insert(caret_, text);
    // The caret advances by the byte length of the inserted text, staying on a code point
    // boundary.
    caret_ += text.size();
    changed();
}

void TextField::deleteBackward_() {
    if (!editing_) return;
    if (select_all_) {
        select_all_ = false;
        // Deleting a select-all on empty text only clears the flag, without a change notice.
        if (text_.empty()) return;
        text_.clear();
        caret_ = 0;
        changed();
        return;
    }
    if (caret_ == 0) return;
    // Deletes a whole code point: with the caret just after "é" (2 bytes), both bytes are removed.
    const std::size_t from = text_editing::prev_boundary(text_, caret_);
    text_.erase(from, caret_ - from);
    caret_ = from;
    changed();
}

void TextField::keyDown_(const Event& e) {
    if (!editing_) return pass_up_key_down(e);
    // Tab is not handled here and goes up the responder chain.
    if (e.key_code == key_code::TAB || e.characters == "\t") return pass_up_key_down(e);
    if (e.key_code == key_code::RETURN || e.characters == "\r" || e.characters == "\n") {
        // Return ends this edit and sends the action; the field keeps focus.
        end_editing(true);
        // The field stays focused, and the next typing replaces the text again.
        select_all_ = true;
        return;
    }
    // Escape is swallowed with no effect.
    if (e.key_code == key_code::ESCAPE) return;
    if (e.key_code == key_code::DELETE_BACKWARD || e.characters == "\x7f" || e.characters == "\b")
        return deleteBackward_();
    if (e.key_code == key_code::LEFT) {
        select_all_ = false;
        caret_ = text_editing::prev_boundary(text_, caret_);
        return setNeedsDisplay_(true);
    }
    if (e.key_code == key_code::RIGHT) {
        select_all_ = false;
        caret_ = text_editing::next_boundary(text_, caret_);
        return setNeedsDisplay_(true);
    }
    // Command and control shortcuts go up rather than being typed.
    if (e.modifier_flags & (modifier::COMMAND | modifier::CONTROL)) return pass_up_key_down(e);
    // Text containing control codes or DEL is dropped.
    if (text_editing::is_typed_text(e.characters)) insertText_(e.characters);
}

void TextField::mouseDown_(const Event&) {
    if (!editing_) return;
    select_all_ = false;
    // A click does no hit testing: it just clears the selection and puts the caret at the end.
    caret_ = text_.size();
    setNeedsDisplay_(true);
}

void TextField::drawRect_(const Rect&) {
    auto* ctx = Context::current();
    const Rect b = bounds();
    if (bezeled_ || bordered_) {
        ctx->set_fill(background_);
        ctx->fill_rect(b);
        ctx->set_stroke(control_colors::bezel_border());
        graphics::Path::rect(b.inset(0.5, 0.5)).stroke();
    } else if (draws_background_) {
        ctx->set_fill(background_);
        ctx->fill_rect(b);
    }
    const Rect r = text_rect();
    const bool empty = text_.empty();
    auto para = std::make_shared<graphics::ParagraphStyle>();
    para->alignment = alignment();
    // Fields allowing more than one line always word-wrap, whatever line break mode is set.
    para->line_break = max_lines_ == 1 ? line_break_ : graphics::LineBreakMode::word_wrap;
    const Color ink = isEnabled() ? text_color_ : text_color_.with_alpha(0.35);
    AttributedString s = attributed_ && !secure_
                             ? *attributed_
                             : AttributedString(empty ? placeholder_ : displayed_text(),
                                                {.font = font(),
                                                 .color = empty ? control_colors::secondary_label() : ink,
                                                 .paragraph = para});
    // A clipping single-line field lays out with width 0 (unconstrained), so long text runs past
    // the rect and the clip cuts it.
    graphics::TextLayout layout(s, max_lines_ == 1 && line_break_ == graphics::LineBreakMode::clip ? 0 : r.width());
    // Single-line fields centre their line; labels read from the top.
    const double h = layout.size().height;
    // A text rect 16 high with a 14-high line gives pad 1, centring the line. Multi-line fields
    // start at the top.
    const double pad = max_lines_ == 1 ? std::max(0.0, (r.height() - h) / 2) : 0;
    graphics::GraphicsStateScope state(*ctx);
    ctx->clip_to_rect(r);
    // The line's top edge is found in both coordinate systems: min y plus pad when flipped, max y
    // minus pad otherwise.
    const Point top_left{r.x(), ctx->is_flipped() ? r.min_y() + pad : r.max_y() - pad};
    layout.draw_upright(*ctx, top_left);
    // The caret shows only when this field is first responder of the key window.
    if (editing_ && window() && window()->isKeyWindow() && window()->firstResponder() == this) {
        std::size_t shown_caret = caret_;
        // Maps the byte caret onto the bullet string: 2 code points before the caret become byte
        // 6.
        if (secure_) shown_caret = text_editing::code_points(text_.substr(0, caret_)) * 3;  // bullets are 3 bytes
        // An empty field shows the placeholder, so the caret goes to the origin at line height
        // instead of into the placeholder's layout.
        const Rect c = empty ? Rect{0, 0, 1, h} : layout.caret_rect(shown_caret);
        ctx->set_fill(control_colors::label());
        const double y = ctx->is_flipped() ? top_left.y + c.y() : top_left.y - c.y() - c.height();
        ctx->fill_rect({r.x() + c.x(), y, 1, c.height()});
    }
}

}  // namespace murvex::platform::views
