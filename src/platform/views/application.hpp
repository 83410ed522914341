// Application-wide state the views depend on: whether the application is
// active, its appearance, its activation policy and its main menu.
#pragma once

#include <memory>

#include "platform/graphics/color.hpp"

namespace murvex::platform::views {

class Menu;
class Window;

enum class ActivationPolicy { regular, accessory, prohibited };

namespace application {
bool is_active();
// Activation posts the did-become-active notice and returns key status to
// the key window; deactivation the reverse.
void activate();
void deactivate();
graphics::Appearance appearance();
// The system appearance; views without one of their own follow it.
void set_appearance(const graphics::Appearance& a);
ActivationPolicy activation_policy();
void set_activation_policy(ActivationPolicy p);
std::shared_ptr<Menu> main_menu();
void set_main_menu(std::shared_ptr<Menu> menu);
void reset_for_testing();
}  // namespace application

}  // namespace murvex::platform::views
