// A text view: plain editable text with undo, or read-only selectable rich
// text with links. Its text container tracks the view's width; a vertically
// resizable view grows to fit its text (inside a scroll view).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/attributed_string.hpp"
#include "platform/graphics/text_layout.hpp"
#include "platform/views/view.hpp"

namespace murvex::platform::views {

class TextView : public View {
public:
    using Notice = std::function<void(TextView&)>;

    explicit TextView(Rect frame = {});
    bool isFlipped() const override { return true; }

    // ---- Content
    std::string string() const { return storage_.text(); }
    // Replaces the text with the typing attributes; not undoable.
    void setString_(const std::string& text);
    const graphics::AttributedString& textStorage() const { return storage_; }
    void setTextStorage_(graphics::AttributedString text);
    const graphics::TextAttributes& typingAttributes() const { return typing_; }
    void setTypingAttributes_(graphics::TextAttributes a);
    void setFont_(graphics::Font f);
    void setTextColor_(Color c);
    // Applied over every linked run when drawing (colour, underline, cursor).
    const graphics::TextAttributes& linkTextAttributes() const { return link_attributes_; }
    void setLinkTextAttributes_(graphics::TextAttributes a) { link_attributes_ = std::move(a); invalidate_layout(); }

    // ---- Behaviour
    bool isEditable() const { return editable_; }
    void setEditable_(bool on) { editable_ = on; if (on) selectable_ = true; }
    bool isSelectable() const { return selectable_; }
    void setSelectable_(bool on) { selectable_ = on; }
    bool isRichText() const { return rich_; }
    void setRichText_(bool on) { rich_ = on; }
    bool drawsBackground() const { return draws_background_; }
    void setDrawsBackground_(bool on) { draws_background_ = on; setNeedsDisplay_(true); }
    Color backgroundColor() const { return background_; }
    void setBackgroundColor_(Color c) { background_ = std::move(c); setNeedsDisplay_(true); }
    Size textContainerInset() const { return inset_; }
    void setTextContainerInset_(Size s) { inset_ = s; invalidate_layout(); }
    bool isVerticallyResizable() const { return vertically_resizable_; }
    void setVerticallyResizable_(bool on) { vertically_resizable_ = on; fit_height(); }
    Size minSize() const { return min_size_; }
    void setMinSize_(Size s) { min_size_ = s; fit_height(); }

    // ---- Selection and editing (byte offsets)
    std::pair<std::size_t, std::size_t> selectedRange() const { return {sel_start_, sel_end_ - sel_start_}; }
    void setSelectedRange_(std::size_t start, std::size_t length);
    // As typed: replaces the selection, is undoable, posts the change notices.
    void insertText_(const std::string& text);
    void deleteBackward_();
    void selectAll_();
    bool canUndo() const { return !undo_stack_.empty(); }
    bool canRedo() const { return !redo_stack_.empty(); }
    void undo_();
    void redo_();

    // ---- Delegate hooks (also posted through the notification centre)
    Notice textDidBeginEditing;
    Notice textDidChange;
    Notice textDidEndEditing;
    // A click on a link; return true when handled.
    std::function<bool(TextView&, const std::string& url)> clickedOnLink;

    // ---- Layout
    // Lays the text out for the current width now (and resizes a vertically
    // resizable view); the used size includes the container inset.
    void ensureLayout();
    Size used_size();
    const graphics::TextLayout& layout();
    std::optional<std::string> link_at(Point local);

    // ---- View overrides
    bool acceptsFirstResponder() const override { return selectable_ || editable_; }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void setFrame_(const Rect& frame) override;
    void mouseDown_(const Event& e) override;
    void mouseDragged_(const Event& e) override;
    void mouseUp_(const Event&) override {}
    void mouseMoved_(const Event& e) override;
    void mouseExited_(const Event& e) override;
    void keyDown_(const Event& e) override;
    bool performKeyEquivalent_(const Event& e) override;
    void updateTrackingAreas() override;
    void viewDidChangeEffectiveAppearance() override { invalidate_layout(); }
    void drawRect_(const Rect& dirty) override;

private:
    struct Snapshot {
        graphics::AttributedString text;
        std::size_t sel_start, sel_end;
    };
    // Consecutive edits of one kind undo as one step.
    enum class EditKind { none, typing, deleting };
    void replace_selection(const std::string& text, EditKind kind);
    void record_undo(EditKind kind);
    void text_changed();
    void invalidate_layout();
    void fit_height();
    graphics::AttributedString display_text() const;
    std::size_t index_at(Point local);

    graphics::AttributedString storage_;
    graphics::TextAttributes typing_;
    graphics::TextAttributes link_attributes_;
    std::unique_ptr<graphics::TextLayout> layout_;
    double layout_width_ = -1;
    std::vector<Snapshot> undo_stack_;
    std::vector<Snapshot> redo_stack_;
    EditKind coalescing_ = EditKind::none;
    std::size_t sel_start_ = 0, sel_end_ = 0, anchor_ = 0;
    Size inset_;
    Size min_size_;
    Color background_;
    bool editable_ = true;
    bool selectable_ = true;
    bool rich_ = false;
    bool draws_background_ = true;
    bool vertically_resizable_ = false;
    bool began_ = false;
    bool fitting_ = false;
};

}  // namespace murvex::platform::views
