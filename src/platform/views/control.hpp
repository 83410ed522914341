// Controls: views that send an action when a person uses them. The action is
// a callable taking the sending control; a click counts when the mouse goes
// up inside the control. Changes made in code never send the action.
#pragma once

#include <functional>
#include <string>

#include "platform/graphics/attributed_string.hpp"
#include "platform/graphics/font.hpp"
#include "platform/views/view.hpp"

namespace murvex::platform::views {

enum class ControlSize { regular, small, mini, large };

// The system's control colours, per appearance.
namespace control_colors {
Color label();            // primary text on controls
Color secondary_label();  // placeholders, disabled text
Color accent();           // selection, on-state of switches and radios
Color bezel();            // the fill of a push button or field
Color bezel_border();
Color text_background();  // an editable field's ground
Color selection();        // selected text's ground
}  // namespace control_colors

class Control : public View {
public:
    using Action = std::function<void(Control&)>;

    explicit Control(Rect frame = {});

    void setAction_(Action action) { action_ = std::move(action); }
    bool hasAction() const { return static_cast<bool>(action_); }
    // Runs the action; an action that throws is logged, the control keeps working.
    bool sendAction();

    bool isEnabled() const { return enabled_; }
    virtual void setEnabled_(bool on);
    bool isHighlighted() const { return highlighted_; }
    ControlSize controlSize() const { return size_; }
    void setControlSize_(ControlSize s) { size_ = s; }
    const graphics::Font& font() const { return font_; }
    void setFont_(graphics::Font f);
    graphics::TextAlignment alignment() const { return alignment_; }
    void setAlignment_(graphics::TextAlignment a);

    virtual std::string stringValue() const { return {}; }
    virtual void setStringValue_(const std::string&) {}
    int intValue() const;
    double doubleValue() const;
    virtual void setIntValue_(int v) { setStringValue_(std::to_string(v)); }
    virtual void setDoubleValue_(double v);

    // A click in code, as though the person clicked the middle.
    void performClick_();

    void mouseDown_(const Event& e) override;
    void mouseUp_(const Event& e) override;
    void mouseDragged_(const Event& e) override;

protected:
    // The control was clicked (down and up inside) at `local`.
    virtual void clicked(Point local);
    // Draws `text` centred vertically in `r`, with the control's font and alignment.
    void draw_text_in(const std::string& text, const Rect& r, const Color& color) const;

private:
    Action action_;
    graphics::Font font_;
    graphics::TextAlignment alignment_ = graphics::TextAlignment::natural;
    ControlSize size_ = ControlSize::regular;
    bool enabled_ = true;
    bool highlighted_ = false;
};

}  // namespace murvex::platform::views
