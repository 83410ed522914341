// Text fields: labels (not editable), editable fields and secure fields.
// While a field is first responder it edits in place (the field editor);
// editing ends when focus moves away, on Return or on Tab, posting the
// end-of-editing notice and, when asked, sending the action.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/views/control.hpp"

namespace murvex::platform::views {

class TextField : public Control {
public:
    using Notice = std::function<void(TextField&)>;

    explicit TextField(Rect frame = {}, std::string text = {});
    // Not editable, not selectable, no bezel, no background.
    static std::shared_ptr<TextField> labelWithString_(std::string text);
    static std::shared_ptr<TextField> textFieldWithString_(std::string text);

    std::string stringValue() const override { return text_; }
    // A change in code: no notices, no action.
    void setStringValue_(const std::string& s) override;
    const std::optional<graphics::AttributedString>& attributedStringValue() const { return attributed_; }
    void setAttributedStringValue_(graphics::AttributedString s);
    const std::string& placeholderString() const { return placeholder_; }
    void setPlaceholderString_(std::string p) { placeholder_ = std::move(p); setNeedsDisplay_(true); }

    bool isEditable() const { return editable_; }
    void setEditable_(bool on) { editable_ = on; if (on) selectable_ = true; }
    bool isSelectable() const { return selectable_; }
    void setSelectable_(bool on) { selectable_ = on; }
    bool isBezeled() const { return bezeled_; }
    void setBezeled_(bool on) { bezeled_ = on; setNeedsDisplay_(true); }
    bool isBordered() const { return bordered_; }
    void setBordered_(bool on) { bordered_ = on; setNeedsDisplay_(true); }
    bool drawsBackground() const { return draws_background_; }
    void setDrawsBackground_(bool on) { draws_background_ = on; setNeedsDisplay_(true); }
    Color backgroundColor() const { return background_; }
    void setBackgroundColor_(Color c) { background_ = std::move(c); setNeedsDisplay_(true); }
    Color textColor() const { return text_color_; }
    void setTextColor_(Color c) { text_color_ = std::move(c); setNeedsDisplay_(true); }
    bool isSecure() const { return secure_; }
    void setSecure_(bool on) { secure_ = on; setNeedsDisplay_(true); }
    int maximumNumberOfLines() const { return max_lines_; }
    void setMaximumNumberOfLines_(int n) { max_lines_ = n; }
    graphics::LineBreakMode lineBreakMode() const { return line_break_; }
    void setLineBreakMode_(graphics::LineBreakMode m) { line_break_ = m; setNeedsDisplay_(true); }
    double preferredMaxLayoutWidth() const { return preferred_width_; }
    void setPreferredMaxLayoutWidth_(double w) { preferred_width_ = w; }
    bool sendsActionOnEndEditing() const { return sends_on_end_; }
    void setSendsActionOnEndEditing_(bool on) { sends_on_end_ = on; }

    // Delegate hooks; the same notices also go through the notification centre.
    Notice controlTextDidBeginEditing;
    Notice controlTextDidChange;
    Notice controlTextDidEndEditing;

    bool is_editing() const { return editing_; }
    std::size_t caret() const { return caret_; }
    // What the field shows: bullets for a secure field.
    std::string displayed_text() const;

    Size intrinsicContentSize() const override;
    void sizeToFit() { setFrameSize_(intrinsicContentSize()); }

    bool acceptsFirstResponder() const override { return isEnabled() && (editable_ || selectable_); }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void keyDown_(const Event& e) override;
    void mouseDown_(const Event& e) override;
    void mouseUp_(const Event&) override {}
    void drawRect_(const Rect& dirty) override;

    // Types text as the person would (the field must be editing).
    void insertText_(const std::string& text);
    void deleteBackward_();

private:
    void changed();
    void end_editing(bool send_action);
    Rect text_rect() const;

    std::string text_;
    std::optional<graphics::AttributedString> attributed_;
    std::string placeholder_;
    Color background_ = control_colors::text_background();
    Color text_color_ = control_colors::label();
    graphics::LineBreakMode line_break_ = graphics::LineBreakMode::clip;
    double preferred_width_ = 0;
    std::size_t caret_ = 0;
    bool select_all_ = false;  // typing replaces everything after focus arrives
    int max_lines_ = 1;
    bool editable_ = true;
    bool selectable_ = true;
    bool bezeled_ = true;
    bool bordered_ = false;
    bool draws_background_ = true;
    bool secure_ = false;
    bool sends_on_end_ = false;
    bool editing_ = false;  // focused and typing in place
    bool began_ = false;    // the begin notice went out for this edit
    bool session_open_ = false;  // an edit is under way that has not ended
};

}  // namespace murvex::platform::views
