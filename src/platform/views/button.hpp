// Buttons: push (rounded bezel), pill (capsule), check box and radio kinds,
// with a title and/or an image. Radio buttons that share a superview form one
// group: choosing one turns the others off.
#pragma once

#include <memory>
#include <string>

#include "platform/graphics/image.hpp"
#include "platform/views/control.hpp"

namespace murvex::platform::views {

enum class ButtonType { momentary_push, push_on_off, toggle, check_box, radio };
enum class BezelStyle { rounded, pill, recessed, small_square, circular, borderless };
enum class ImagePosition { no_image, image_only, image_left, image_right, image_above, image_below };

inline constexpr int STATE_OFF = 0;
inline constexpr int STATE_ON = 1;
inline constexpr int STATE_MIXED = -1;

class Button : public Control {
public:
    explicit Button(Rect frame = {}, std::string title = {}, ButtonType type = ButtonType::momentary_push);
    static std::shared_ptr<Button> buttonWithTitle_action_(std::string title, Action action);
    static std::shared_ptr<Button> checkboxWithTitle_action_(std::string title, Action action);
    static std::shared_ptr<Button> radioButtonWithTitle_action_(std::string title, Action action);
    static std::shared_ptr<Button> buttonWithImage_action_(std::shared_ptr<graphics::Image> image, Action action);

    const std::string& title() const { return title_; }
    void setTitle_(std::string t);
    std::shared_ptr<graphics::Image> image() const { return image_; }
    void setImage_(std::shared_ptr<graphics::Image> i);
    ImagePosition imagePosition() const { return image_position_; }
    void setImagePosition_(ImagePosition p) { image_position_ = p; setNeedsDisplay_(true); }
    // Ink for template images and titles; the label colour when none.
    const std::optional<Color>& contentTintColor() const { return tint_; }
    void setContentTintColor_(std::optional<Color> c) { tint_ = std::move(c); setNeedsDisplay_(true); }
    ButtonType buttonType() const { return type_; }
    void setButtonType_(ButtonType t) { type_ = t; setNeedsDisplay_(true); }
    BezelStyle bezelStyle() const { return bezel_; }
    void setBezelStyle_(BezelStyle b) { bezel_ = b; setNeedsDisplay_(true); }
    bool isBordered() const { return bordered_; }
    void setBordered_(bool b) { bordered_ = b; setNeedsDisplay_(true); }
    int state() const { return state_; }
    void setState_(int s);
    // "\r" makes this the default button (Return presses it).
    const std::string& keyEquivalent() const { return key_equivalent_; }
    void setKeyEquivalent_(std::string k) { key_equivalent_ = std::move(k); }
    unsigned keyEquivalentModifierMask() const { return key_mask_; }
    void setKeyEquivalentModifierMask_(unsigned m) { key_mask_ = m; }

    std::string stringValue() const override { return title_; }
    void setStringValue_(const std::string& s) override { setTitle_(s); }
    Size intrinsicContentSize() const override;
    void sizeToFit() { setFrameSize_(intrinsicContentSize()); }

    bool performKeyEquivalent_(const Event& e) override;
    void drawRect_(const Rect& dirty) override;

protected:
    void clicked(Point local) override;
    Color ink() const;

private:
    void draw_content(const Rect& r, const Color& ink) const;
    std::string title_;
    std::shared_ptr<graphics::Image> image_;
    ImagePosition image_position_ = ImagePosition::image_left;
    std::optional<Color> tint_;
    ButtonType type_;
    BezelStyle bezel_ = BezelStyle::rounded;
    bool bordered_ = true;
    int state_ = STATE_OFF;
    std::string key_equivalent_;
    unsigned key_mask_ = 0;
};

// An on/off switch. A click flips it and sends the action; the action reads
// the new state from the sender.
class Switch : public Control {
public:
    static constexpr Size FITTING_SIZE{38, 22};
    explicit Switch(Rect frame = {}) : Control(frame) {}
    int state() const { return state_; }
    // Any value other than on is off.
    void setState_(int s);
    Size intrinsicContentSize() const override { return FITTING_SIZE; }
    void drawRect_(const Rect& dirty) override;

protected:
    void clicked(Point local) override;

private:
    int state_ = STATE_OFF;
};

}  // namespace murvex::platform::views
