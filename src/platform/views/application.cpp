/*
 * Keeps the application's active flag, appearance, activation policy and main menu in one
 * function-local State. Each change of activation posts a notice with the address of
 * kApplicationTag as its sender, then passes the new key status on. An appearance change walks
 * each window's views that have no appearance of their own.
 */
#include "platform/views/application.hpp"

#include "platform/views/menu.hpp"
#include "platform/views/notification_center.hpp"
#include "platform/views/window.hpp"

namespace murvex::platform::views::application {

namespace {
struct State {
    bool active = true;
    graphics::Appearance appearance = graphics::Appearance::light();
    ActivationPolicy policy = ActivationPolicy::regular;
    std::shared_ptr<Menu> main_menu;
};
State& state() {
    static State s;
    return s;
}
const int kApplicationTag = 0;
}  // namespace

bool is_active() { return state().active; }

void activate() {
    // Returns early when nothing changes, so the same notice is never posted twice in a row.
    if (state().active) return;
    state().active = true;
    NotificationCenter::default_center().post(notice::APP_DID_BECOME_ACTIVE, &kApplicationTag);
    application_key_changed(true);
}

void deactivate() {
    if (!state().active) return;
    state().active = false;
    NotificationCenter::default_center().post(notice::APP_DID_RESIGN_ACTIVE, &kApplicationTag);
    application_key_changed(false);
    for (Window* w : windows::all())
        if (w->hidesOnDeactivate()) w->orderOut_();
}

graphics::Appearance appearance() { return state().appearance; }

void set_appearance(const graphics::Appearance& a) {
    state().appearance = a;
    for (Window* w : windows::all()) {
        // Windows with their own appearance, or with no content view, are skipped.
        if (w->appearance() || !w->contentView()) continue;
        // Re-applying no window appearance notifies views that follow the system.
        std::function<void(View&)> notify = [&](View& v) {
            v.viewDidChangeEffectiveAppearance();
            v.setNeedsDisplay_(true);
            for (auto& s : v.subviews())
                if (!s->appearance()) notify(*s);
        };
        if (!w->contentView()->appearance()) notify(*w->contentView());
    }
}

ActivationPolicy activation_policy() { return state().policy; }
void set_activation_policy(ActivationPolicy p) { state().policy = p; }
std::shared_ptr<Menu> main_menu() { return state().main_menu; }
void set_main_menu(std::shared_ptr<Menu> menu) { state().main_menu = std::move(menu); }

// Puts back the defaults: active, light appearance, regular policy and no main menu.
void reset_for_testing() { state() = State{}; }

}  // namespace murvex::platform::views::application
