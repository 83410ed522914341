/*
 * Implements a text view that stores its text as an attributed string, edits it through one
 * selection-replacing path and lays it out lazily for the current width. Typing and deletion go
 * through replace_selection. It snapshots storage and selection for undo, rebuilds the runs around
 * the new text, then calls text_changed to drop the layout, refit the height and post the begin
 * and change notices. layout() rebuilds the cached layout whenever it was reset or the usable
 * width changed, and drawing, hit testing and height fitting all read it. Link styling is applied
 * to a drawn copy only, so stored runs keep their own attributes.
 */
#include "platform/views/text_view.hpp"

#include <algorithm>

#include "platform/graphics/context.hpp"
#include "platform/log.hpp"
#include "platform/views/control.hpp"
#include "platform/views/cursor.hpp"
#include "platform/views/notification_center.hpp"
#include "platform/views/text_editing.hpp"
#include "platform/views/window.hpp"

namespace murvex::platform::views {

using graphics::AttributedString;
using graphics::TextAttributes;

namespace {
// Calls an optional delegate hook. An empty hook is skipped, and any exception it throws is logged
// and swallowed, so a failing delegate cannot abort the edit or focus change that fired it.
void run(const TextView::Notice& hook, TextView& view) {
    if (!hook) return;
    try {
        hook(view);
    } catch (...) {
        log::get_logger("murvex.views").exception("text view delegate failed");
    }
}
}  // namespace

// Typing attributes start as the 12-point system font in the label colour. Links default to the
// link colour, a single underline and a pointing-hand cursor, which display_text overlays only
// when drawing.
TextView::TextView(Rect frame) : View(frame), background_(control_colors::text_background()) {
    typing_.font = graphics::Font::system(12);
    typing_.color = control_colors::label();
    link_attributes_.color = Color::link();
    link_attributes_.underline = graphics::UnderlineStyle::single;
    link_attributes_.cursor = "pointing_hand";
}

void TextView::setString_(const std::string& text) {
    storage_ = AttributedString(text, typing_);
    // The caret goes to the end of the new text: setting "abc" leaves the selection at (3, 0).
    // Undo history is dropped because the snapshots describe the old text, and no change notice is
    // posted here, unlike replace_selection.
    sel_start_ = sel_end_ = anchor_ = text.size();
    undo_stack_.clear();
    redo_stack_.clear();
    coalescing_ = EditKind::none;
    invalidate_layout();
}

void TextView::setTextStorage_(AttributedString text) {
    storage_ = std::move(text);
    // Unlike setString_, the caret goes to the start of the new text.
    sel_start_ = sel_end_ = anchor_ = 0;
    undo_stack_.clear();
    redo_stack_.clear();
    coalescing_ = EditKind::none;
    invalidate_layout();
}

void TextView::setTypingAttributes_(TextAttributes a) { typing_ = std::move(a); }

void TextView::setFont_(graphics::Font f) {
    typing_.font = f;
    // A plain-text view restyles every run with the new font. A rich-text view changes only what
    // future typing uses.
    if (!rich_) storage_.update_attributes(0, storage_.text().size(), [&](TextAttributes& a) { a.font = f; });
    invalidate_layout();
}

void TextView::setTextColor_(Color c) {
    typing_.color = c;
    if (!rich_) storage_.update_attributes(0, storage_.text().size(), [&](TextAttributes& a) { a.color = c; });
    invalidate_layout();
}

void TextView::setSelectedRange_(std::size_t start, std::size_t length) {
    const std::size_t n = storage_.text().size();
    sel_start_ = std::min(start, n);
    // Both ends are clamped into the text. With 5 bytes of text, (3, 10) becomes 3..5 and (9, 1)
    // becomes 5..5. Resetting coalescing makes the next edit open a new undo group.
    sel_end_ = std::min(n, sel_start_ + length);
    anchor_ = sel_start_;
    coalescing_ = EditKind::none;
    setNeedsDisplay_(true);
}

void TextView::selectAll_() { setSelectedRange_(0, storage_.text().size()); }

void TextView::record_undo(EditKind kind) {
    // An edit of the same kind as the open group adds no new snapshot, so typing "abc" in a row is
    // undone in one step. Selection changes, clicks, undo and losing focus close the group. Any
    // other edit pushes the pre-edit state and drops the redo history.
    if (kind != EditKind::none && kind == coalescing_ && !undo_stack_.empty()) return;  // joins the open group
    undo_stack_.push_back({storage_, sel_start_, sel_end_});
    redo_stack_.clear();
    coalescing_ = kind;
}

void TextView::replace_selection(const std::string& text, EditKind kind) {
    record_undo(kind);
    const std::string& s = storage_.text();
    // Keep the runs before and after the selection; the new text takes the
    // typing attributes.
    AttributedString next;
    // Copies each run, or the part of it, that lies before the selection. With runs [0,4) and
    // [4,10) and selection 2..6, this keeps bytes 0..2 of the first run; the second loop then
    // keeps bytes 6..10 of the second run.
    for (const auto& r : storage_.runs())
        if (r.start < sel_start_) next.append(s.substr(r.start, std::min(r.end, sel_start_) - r.start), r.attributes);
    next.append(text, typing_);
    for (const auto& r : storage_.runs())
        if (r.end > sel_end_) {
            const std::size_t from = std::max(r.start, sel_end_);
            next.append(s.substr(from, r.end - from), r.attributes);
        }
    storage_ = std::move(next);
    // The caret lands just after the inserted text. For a deletion the text is empty, so the caret
    // stays at the old selection start.
    sel_start_ = sel_end_ = anchor_ = sel_start_ + text.size();
    text_changed();
}

void TextView::text_changed() {
    invalidate_layout();
    // began_ makes the begin notice fire once per focus session. becomeFirstResponder clears it,
    // and resignFirstResponder posts the end notice only when it is set.
    if (!began_) {
        began_ = true;
        NotificationCenter::default_center().post(notice::TEXT_DID_BEGIN_EDITING, this);
        run(textDidBeginEditing, *this);
    }
    NotificationCenter::default_center().post(notice::TEXT_DID_CHANGE, this);
    run(textDidChange, *this);
}

void TextView::insertText_(const std::string& text) {
    if (!editable_) return;
    replace_selection(text, EditKind::typing);
}

void TextView::deleteBackward_() {
    if (!editable_) return;
    if (sel_start_ == sel_end_) {
        if (sel_start_ == 0) return;
        // An empty selection is first widened back to the boundary that
        // text_editing::prev_boundary reports, so the empty replacement deletes that one step. At
        // offset 0 nothing happens.
        sel_start_ = text_editing::prev_boundary(storage_.text(), sel_start_);
    }
    replace_selection("", EditKind::deleting);
}

void TextView::undo_() {
    if (undo_stack_.empty()) return;
    // The current state is pushed onto the redo stack before the snapshot is restored, so redo_
    // can return to it. text_changed then posts the usual notices.
    redo_stack_.push_back({storage_, sel_start_, sel_end_});
    Snapshot s = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    storage_ = std::move(s.text);
    sel_start_ = anchor_ = s.sel_start;
    sel_end_ = s.sel_end;
    coalescing_ = EditKind::none;
    text_changed();
}

void TextView::redo_() {
    if (redo_stack_.empty()) return;
    // Mirrors undo_: the current state goes back onto the undo stack before the redo snapshot is
    // restored.
    undo_stack_.push_back({storage_, sel_start_, sel_end_});
    Snapshot s = std::move(redo_stack_.back());
    redo_stack_.pop_back();
    storage_ = std::move(s.text);
    sel_start_ = anchor_ = s.sel_start;
    sel_end_ = s.sel_end;
    coalescing_ = EditKind::none;
    text_changed();
}

// Returns a copy in which every run carrying a link takes the link attributes. Only the link
// fields that are set override: colour, underline color and cursor when present, and underline
// when it is not none.
AttributedString TextView::display_text() const {
    AttributedString shown = storage_;
    for (const auto& r : storage_.runs()) {
        if (!r.attributes.link) continue;
        shown.update_attributes(r.start, r.end - r.start, [&](TextAttributes& a) {
            if (link_attributes_.color) a.color = link_attributes_.color;
            if (link_attributes_.underline != graphics::UnderlineStyle::none) a.underline = link_attributes_.underline;
            if (link_attributes_.underline_color) a.underline_color = link_attributes_.underline_color;
            if (link_attributes_.cursor) a.cursor = link_attributes_.cursor;
        });
    }
    return shown;
}

void TextView::invalidate_layout() {
    // Drops the cached layout so the next layout() call rebuilds it, then redraws and refits the
    // height.
    layout_.reset();
    setNeedsDisplay_(true);
    fit_height();
}

const graphics::TextLayout& TextView::layout() {
    // The layout width is the bounds width minus the inset on both sides, floored at 1. A 200-wide
    // view with a 5 inset lays out at 190. The layout is rebuilt under this view's effective
    // appearance, so colours resolve for that appearance.
    const double width = std::max(1.0, bounds().width() - 2 * inset_.width);
    if (!layout_ || layout_width_ != width) {
        graphics::perform_as_current_drawing_appearance(effectiveAppearance(), [&] {
            layout_ = std::make_unique<graphics::TextLayout>(display_text(), width);
        });
        layout_width_ = width;
    }
    return *layout_;
}

void TextView::ensureLayout() {
    layout();
    fit_height();
}

Size TextView::used_size() {
    // Empty text reports width 0 and the line height of the typing font, or 0 without a font.
    // Twice the inset is added on each axis.
    const Size s = storage_.empty() ? Size{0, typing_.font ? typing_.font->line_height() : 0} : layout().size();
    return {s.width + 2 * inset_.width, s.height + 2 * inset_.height};
}

void TextView::fit_height() {
    // fitting_ stops a nested call from fitting again while this one resizes the frame. The height
    // is rounded up and kept at least the minimum: a used height of 60.3 gives 61, and 40.2 with a
    // minimum of 50 gives 50. The width is left unchanged.
    if (!vertically_resizable_ || fitting_) return;
    fitting_ = true;
    const double h = std::max(min_size_.height, std::ceil(used_size().height));
    if (h != frame().height()) setFrameSize_({frame().width(), h});
    fitting_ = false;
}

void TextView::setFrame_(const Rect& frame) {
    // The width is compared before the base class stores the new frame. Only a width change resets
    // the layout, because the layout depends on width alone.
    const bool width_changed = frame.width() != this->frame().width();
    View::setFrame_(frame);
    if (width_changed) {
        layout_.reset();
        fit_height();
    }
}

// Subtracts the inset to turn a view point into layout coordinates.
std::size_t TextView::index_at(Point local) { return layout().index_at({local.x - inset_.width, local.y - inset_.height}); }

std::optional<std::string> TextView::link_at(Point local) {
    return layout().link_at({local.x - inset_.width, local.y - inset_.height});
}

bool TextView::becomeFirstResponder() {
    // Clears began_ so that the first edit in this focus session posts the begin notice.
    began_ = false;
    setNeedsDisplay_(true);
    return true;
}

bool TextView::resignFirstResponder() {
    // The end notice is posted only if something was edited while focused.
    if (began_) {
        began_ = false;
        NotificationCenter::default_center().post(notice::TEXT_DID_END_EDITING, this);
        run(textDidEndEditing, *this);
    }
    coalescing_ = EditKind::none;
    setNeedsDisplay_(true);
    return true;
}

void TextView::mouseDown_(const Event& e) {
    const Point p = convertPoint_fromView_(e.location_in_window, nullptr);
    // A link is followed only in a non-editable view. If the handler is missing, throws or returns
    // false, the click falls through to placing the caret.
    if (auto url = link_at(p); url && !editable_) {
        bool handled = false;
        if (clickedOnLink) {
            try {
                handled = clickedOnLink(*this, *url);
            } catch (...) {
                log::get_logger("murvex.views").exception("link handler failed");
            }
        }
        if (handled) return;
    }
    // A non-selectable view uses the base handler, which forwards the click to the superview.
    if (!selectable_) return View::mouseDown_(e);
    // The anchor stays fixed at the click point, so later drags extend the selection from it.
    anchor_ = index_at(p);
    sel_start_ = sel_end_ = anchor_;
    coalescing_ = EditKind::none;
    setNeedsDisplay_(true);
}

void TextView::mouseDragged_(const Event& e) {
    if (!selectable_) return;
    const std::size_t i = index_at(convertPoint_fromView_(e.location_in_window, nullptr));
    // The range is ordered so that start never exceeds end, whichever side of the anchor the
    // pointer is on.
    sel_start_ = std::min(anchor_, i);
    sel_end_ = std::max(anchor_, i);
    setNeedsDisplay_(true);
}

void TextView::mouseMoved_(const Event& e) {
    const auto url = link_at(convertPoint_fromView_(e.location_in_window, nullptr));
    // Shows a pointing hand over a link, an I-beam over selectable text and an arrow otherwise.
    cursor::set(url ? Cursor::pointing_hand : (selectable_ ? Cursor::ibeam : Cursor::arrow));
}

void TextView::mouseExited_(const Event&) { cursor::set(Cursor::arrow); }

void TextView::updateTrackingAreas() {
    // Replaces any existing areas with a single one covering the bounds. It reports entering,
    // leaving and movement while the window is key.
    for (auto a : trackingAreas()) removeTrackingArea_(a);
    addTrackingArea_(std::make_shared<TrackingArea>(
        bounds(),
        tracking::MOUSE_ENTERED_AND_EXITED | tracking::MOUSE_MOVED | tracking::ACTIVE_IN_KEY_WINDOW |
            tracking::IN_VISIBLE_RECT,
        this));
}

bool TextView::performKeyEquivalent_(const Event& e) {
    // Acts only as the window's first responder with Command held. Command-Z undoes and
    // Command-Shift-Z redoes, but only when editable. Command-A selects all even when read-only.
    if (!window() || window()->firstResponder() != this || !(e.modifier_flags & modifier::COMMAND)) return false;
    if (e.characters == "z" || e.characters == "Z") {
        if (!editable_) return false;
        if (e.modifier_flags & modifier::SHIFT) redo_();
        else undo_();
        return true;
    }
    if (e.characters == "a") {
        selectAll_();
        return true;
    }
    return false;
}

void TextView::keyDown_(const Event& e) {
    // A read-only view forwards every key up the responder chain.
    if (!editable_) return pass_up_key_down(e);
    // Delete is recognised either by key code or by a DEL or backspace character.
    if (e.key_code == key_code::DELETE_BACKWARD || e.characters == "\x7f" || e.characters == "\b")
        return deleteBackward_();
    if (e.key_code == key_code::RETURN || e.characters == "\r") return insertText_("\n");
    if (e.key_code == key_code::TAB || e.characters == "\t") return insertText_("\t");
    // Arrow keys collapse the selection. Left moves to the boundary before the selection start,
    // and right moves to the boundary after the selection end.
    if (e.key_code == key_code::LEFT || e.key_code == key_code::RIGHT) {
        const std::size_t at = e.key_code == key_code::LEFT ? text_editing::prev_boundary(storage_.text(), sel_start_)
                                                            : text_editing::next_boundary(storage_.text(), sel_end_);
        return setSelectedRange_(at, 0);
    }
    // Command and Control combinations not handled above go up the chain. Only characters that
    // text_editing::is_typed_text accepts are inserted.
    if (e.modifier_flags & (modifier::COMMAND | modifier::CONTROL)) return pass_up_key_down(e);
    if (text_editing::is_typed_text(e.characters)) insertText_(e.characters);
}

void TextView::drawRect_(const Rect& dirty) {
    auto* ctx = graphics::Context::current();
    // Draws in order: background over the dirty area, selection highlight, text, then the caret.
    if (draws_background_) {
        ctx->set_fill(background_);
        ctx->fill_rect(dirty);
    }
    const auto& l = layout();
    const Point origin{inset_.width, inset_.height};
    if (sel_end_ > sel_start_) {
        ctx->set_fill(control_colors::selection());
        for (const Rect& r : l.selection_rects(sel_start_, sel_end_)) ctx->fill_rect(r.offset(origin.x, origin.y));
    }
    l.draw(*ctx, origin);
    // The caret is drawn only for an editable view with a collapsed selection that is first
    // responder in the key window. With empty text, its height falls back to the typing font's
    // line height, or 14 without a font.
    if (editable_ && sel_start_ == sel_end_ && window() && window()->firstResponder() == this &&
        window()->isKeyWindow()) {
        const Rect c = storage_.empty() ? Rect{0, 0, 1, typing_.font ? typing_.font->line_height() : 14}
                                        : l.caret_rect(sel_start_);
        ctx->set_fill(control_colors::label());
        ctx->fill_rect({origin.x + c.x(), origin.y + c.y(), 1, c.height()});
    }
}

}  // namespace murvex::platform::views
