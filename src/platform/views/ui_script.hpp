// The person in front of the headless desktop: a queue of scripted answers
// for menus that pop up and alerts that run. Without a queued answer a menu
// is dismissed and an alert answers with its first button; both are logged.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/graphics/geometry.hpp"

namespace murvex::platform::views {

class Alert;
class Menu;
class MenuItem;
class View;
class Window;

namespace ui_script {

struct MenuRequest {
    Menu& menu;
    graphics::Point location;  // in `view`, or window coordinates
    View* view;
    MenuItem* positioned_item;
    bool context_menu;
};

// Returns the item the person picks (possibly from a submenu), or null to dismiss.
using MenuAnswer = std::function<MenuItem*(const MenuRequest&)>;
// Returns the index of the button pressed (0 for the first).
using AlertAnswer = std::function<int(const Alert&)>;

void answer_menu(MenuAnswer answer);
// Picks an item by title; "Parent > Child" reaches into a submenu.
void choose_menu_item(std::string title_path);
void dismiss_menu();
void answer_alert(AlertAnswer answer);
void press_alert_button(int index);
void press_alert_button(std::string title);

// What was shown, in order: "menu:<title>" and "alert:<message>".
const std::vector<std::string>& history();
std::size_t pending_menu_answers();
std::size_t pending_alert_answers();
void reset();

// Used by menus and alerts.
MenuItem* next_menu_choice(const MenuRequest& request);
int next_alert_choice(const Alert& alert);

}  // namespace ui_script

}  // namespace murvex::platform::views
