// Windows and panels: a content view tree on a (headless) screen, with key
// and main status, event routing through hit-testing and tracking areas,
// first responder and Tab order, and rendering to a picture at any scale.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/context.hpp"
#include "platform/runloop.hpp"
#include "platform/views/screen.hpp"
#include "platform/views/view.hpp"

namespace murvex::platform::views {

namespace window_style {
inline constexpr unsigned BORDERLESS = 0;
inline constexpr unsigned TITLED = 1u << 0;
inline constexpr unsigned CLOSABLE = 1u << 1;
inline constexpr unsigned MINIATURIZABLE = 1u << 2;
inline constexpr unsigned RESIZABLE = 1u << 3;
inline constexpr unsigned UTILITY = 1u << 4;
inline constexpr unsigned NONACTIVATING_PANEL = 1u << 7;
inline constexpr unsigned FULL_SIZE_CONTENT_VIEW = 1u << 15;
}  // namespace window_style

namespace window_level {
inline constexpr int NORMAL = 0;
inline constexpr int FLOATING = 3;
inline constexpr int MODAL_PANEL = 8;
inline constexpr int STATUS = 25;
inline constexpr int POP_UP_MENU = 101;
inline constexpr int SCREEN_SAVER = 1000;
}  // namespace window_level

namespace collection {
inline constexpr unsigned CAN_JOIN_ALL_SPACES = 1u << 0;
inline constexpr unsigned MOVE_TO_ACTIVE_SPACE = 1u << 1;
inline constexpr unsigned STATIONARY = 1u << 4;
inline constexpr unsigned IGNORES_CYCLE = 1u << 6;
inline constexpr unsigned FULL_SCREEN_AUXILIARY = 1u << 8;
}  // namespace collection

class Window;

// Optional hooks a window's owner implements; not owned by the window.
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose_(Window&) { return true; }
    virtual void windowWillClose_(Window&) {}
    virtual void windowDidBecomeKey_(Window&) {}
    virtual void windowDidResignKey_(Window&) {}
    virtual void windowDidBecomeMain_(Window&) {}
    virtual void windowDidResignMain_(Window&) {}
    virtual void windowDidResize_(Window&) {}
};

class Window {
public:
    // Height of the title bar, and of a title bar with a unified toolbar.
    static constexpr double TITLE_BAR_HEIGHT = 28;
    static constexpr double TOOLBAR_CHROME_HEIGHT = 52;

    // `content_rect` in screen coordinates.
    Window(Rect content_rect, unsigned style_mask);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // ---- Geometry (screen coordinates, y up)
    Rect frame() const;
    Rect content_rect() const { return content_rect_; }
    Rect frameRectForContentRect_(const Rect& content) const;
    Rect contentRectForFrameRect_(const Rect& frame) const;
    // Keeps the content at least the minimum size; lays the content view out.
    void setFrame_display_(const Rect& frame, bool display);
    void setContentSize_(Size size);
    void setFrameOrigin_(Point origin);
    void setContentMinSize_(Size s);
    Size contentMinSize() const { return min_content_size_; }
    void center();

    unsigned styleMask() const { return style_; }
    void setStyleMask_(unsigned style);
    int level() const { return level_; }
    void setLevel_(int level) { level_ = level; }
    unsigned collectionBehavior() const { return collection_; }
    void setCollectionBehavior_(unsigned c) { collection_ = c; }

    // ---- Title and chrome
    const std::string& title() const { return title_; }
    void setTitle_(std::string t) { title_ = std::move(t); }
    bool titleHidden() const { return title_hidden_; }
    void setTitleHidden_(bool h) { title_hidden_ = h; }
    void setTitlebarAppearsTransparent_(bool t) { titlebar_transparent_ = t; }
    bool titlebarAppearsTransparent() const { return titlebar_transparent_; }
    void setHasToolbar_(bool on) { has_toolbar_ = on; }
    bool hasToolbar() const { return has_toolbar_; }
    // The height of the window chrome above the content: 0 borderless, the
    // title bar, or the title bar with a toolbar.
    double chrome_height() const;
    // The part of the content view that no chrome covers (all of it unless
    // the content runs under the title bar), in window coordinates.
    Rect contentLayoutRect() const;
    // The content view's size: the content rectangle, or the whole frame
    // with a full-size content view.
    Size content_view_size() const;

    // ---- Content
    std::shared_ptr<View> contentView() const { return content_; }
    void setContentView_(std::shared_ptr<View> view);
    Color backgroundColor() const { return background_; }
    void setBackgroundColor_(Color c);
    double alphaValue() const { return alpha_; }
    void setAlphaValue_(double a);
    // Fades the alpha to `target` over `seconds` on the main loop's clock,
    // then calls `done`. A newer fade replaces an older one (whose `done` is dropped).
    void animate_alpha(double target, double seconds, std::function<void()> done = {});
    bool is_fading() const { return fade_ != nullptr; }
    const std::optional<Appearance>& appearance() const { return appearance_; }
    void setAppearance_(std::optional<Appearance> a);
    Appearance effectiveAppearance() const;
    void setDelegate_(WindowDelegate* d) { delegate_ = d; }
    WindowDelegate* delegate() const { return delegate_; }
    bool ignoresMouseEvents() const { return ignores_mouse_; }
    void setIgnoresMouseEvents_(bool on) { ignores_mouse_ = on; }
    bool hidesOnDeactivate() const { return hides_on_deactivate_; }
    void setHidesOnDeactivate_(bool on) { hides_on_deactivate_ = on; }

    // ---- Ordering and status
    bool isVisible() const { return visible_; }
    void makeKeyAndOrderFront_();
    void orderFront_();
    void orderFrontRegardless();
    void orderOut_();
    // Asks the delegate, then closes.
    void performClose_();
    void close();
    bool isKeyWindow() const;
    bool isMainWindow() const;
    void makeKeyWindow();
    void makeMainWindow();
    virtual bool canBecomeKeyWindow() const;
    virtual bool canBecomeMainWindow() const;
    const Screen& screen() const;
    double backingScaleFactor() const { return screen().backing_scale; }

    // ---- Keyboard focus
    View* firstResponder() const { return first_responder_; }
    // Asks the old responder to resign and the new one to accept; false when
    // either refuses. Null clears focus.
    bool makeFirstResponder_(View* view);
    void selectNextKeyView_();
    void selectPreviousKeyView_();
    // The window's end of the responder chain: Tab and Shift-Tab move focus.
    virtual void keyDown_(const Event& e);

    // ---- Events
    // Routes an event as the window server would: mouse events by hit-test,
    // keys to the first responder.
    void sendEvent_(Event e);
    // Pointer in window coordinates from the screen's pointer location.
    Point mouseLocationOutsideOfEventStream() const;
    Point convert_point_from_screen(Point p) const;
    Point convert_point_to_screen(Point p) const;
    // The tooltip shown for the pointer at `p` (window coordinates).
    std::string tooltip_at(Point p) const;
    // The pointer left the window: every tracked area reports an exit.
    void pointer_left();

    // ---- Rendering
    // The content view's area at `scale` pixels per point, over the
    // background (the chrome itself is not drawn).
    std::shared_ptr<graphics::Bitmap> render(double scale) const;
    bool write_png(const std::filesystem::path& path, double scale) const;
    bool needs_display() const { return needs_display_; }
    // Renders every view and clears the needs-display marks.
    void display();
    // A view and its subviews alone, in a picture of its bounds.
    static std::shared_ptr<graphics::Bitmap> render_view(const View& view, double scale);

    // ---- Bookkeeping (called by views)
    void invalidate_tracking_areas() { tracking_dirty_ = true; }
    void mark_needs_display() { needs_display_ = true; }
    void view_leaving(View* view);
    void view_became_hidden(View* view);

protected:
    void set_key(bool key);
    void set_main(bool main);

private:
    friend void application_key_changed(bool active);
    void update_tracking(Point p, const Event* moved_event);
    void refresh_tracking_areas();
    std::vector<View*> key_view_order() const;
    void lay_out_content();

    Rect content_rect_;
    unsigned style_;
    int level_ = window_level::NORMAL;
    unsigned collection_ = 0;
    std::string title_;
    bool title_hidden_ = false;
    bool titlebar_transparent_ = false;
    bool has_toolbar_ = false;
    std::shared_ptr<View> content_;
    Color background_;
    double alpha_ = 1.0;
    std::shared_ptr<runloop::Timer> fade_;
    std::optional<Appearance> appearance_;
    WindowDelegate* delegate_ = nullptr;
    Size min_content_size_;
    bool ignores_mouse_ = false;
    bool hides_on_deactivate_ = false;
    bool visible_ = false;
    bool is_key_ = false;
    bool is_main_ = false;
    View* first_responder_ = nullptr;
    std::weak_ptr<View> mouse_down_view_;
    std::optional<Point> pointer_;  // last pointer location inside the window
    bool tracking_dirty_ = true;
    bool needs_display_ = true;
};

// A panel: a window that can float, and whose non-activating borderless form
// never takes key status or activates the application.
class Panel : public Window {
public:
    Panel(Rect content_rect, unsigned style_mask) : Window(content_rect, style_mask) {}
    bool canBecomeKeyWindow() const override;
    bool canBecomeMainWindow() const override { return false; }
    bool becomesKeyOnlyIfNeeded() const { return key_only_if_needed_; }
    void setBecomesKeyOnlyIfNeeded_(bool on) { key_only_if_needed_ = on; }
    bool isFloatingPanel() const { return level() >= window_level::FLOATING; }
    void setFloatingPanel_(bool on) { setLevel_(on ? window_level::FLOATING : window_level::NORMAL); }

private:
    bool key_only_if_needed_ = false;
};

// Key status follows the application's activation (called by it).
void application_key_changed(bool active);

namespace windows {
// Visible windows, front to back (higher level first).
std::vector<Window*> ordered();
std::vector<Window*> all();
Window* key_window();
Window* main_window();
// The front visible window under a screen point that takes mouse events.
Window* at_screen_point(Point p);
// Injects a pointer event at a screen point, as the window server would:
// into the front window there that takes mouse events. False when none.
bool send_mouse_at_screen_point(EventType type, Point p, unsigned flags = 0);
}  // namespace windows

}  // namespace murvex::platform::views
