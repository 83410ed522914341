// Alerts: a message, informative text, a style and buttons. Running one,
// modally or as a sheet on a window, returns 1000 + the pressed button's
// index; headless, the ui script presses the button.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/image.hpp"

namespace murvex::platform::views {

class Window;

enum class AlertStyle { warning, informational, critical };

inline constexpr int ALERT_FIRST_BUTTON_RETURN = 1000;
inline constexpr int ALERT_SECOND_BUTTON_RETURN = 1001;
inline constexpr int ALERT_THIRD_BUTTON_RETURN = 1002;

class Alert {
public:
    Alert() = default;

    AlertStyle alertStyle() const { return style_; }
    void setAlertStyle_(AlertStyle s) { style_ = s; }
    const std::string& messageText() const { return message_; }
    void setMessageText_(std::string t) { message_ = std::move(t); }
    const std::string& informativeText() const { return informative_; }
    void setInformativeText_(std::string t) { informative_ = std::move(t); }
    std::shared_ptr<graphics::Image> icon() const { return icon_; }
    void setIcon_(std::shared_ptr<graphics::Image> i) { icon_ = std::move(i); }
    // Buttons in the order added; the first is the default button.
    void addButtonWithTitle_(std::string title) { buttons_.push_back(std::move(title)); }
    // With no buttons added the alert shows one "OK" button.
    const std::vector<std::string>& buttons() const;

    // Blocks until a button is pressed; returns 1000 + its index.
    int runModal();
    // Attaches to `window` and calls `done` with the response from the main
    // loop, after this call returns (as a sheet ends later).
    void beginSheetModalForWindow_completionHandler_(Window* window, std::function<void(int)> done);
    // The window the sheet was attached to, if any (for tests).
    Window* sheet_parent() const { return sheet_parent_; }

private:
    int answer();
    AlertStyle style_ = AlertStyle::warning;
    std::string message_;
    std::string informative_;
    std::shared_ptr<graphics::Image> icon_;
    std::vector<std::string> buttons_;
    Window* sheet_parent_ = nullptr;
};

}  // namespace murvex::platform::views
