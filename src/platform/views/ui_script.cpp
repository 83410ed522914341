/*
 * Keeps one process-wide queue of scripted menu answers, one of alert answers, and a history of
 * what was shown. Scripts enqueue answers through the answer, choose and press helpers. Each menu
 * or alert that calls next_menu_choice or next_alert_choice appends itself to the history and
 * consumes the oldest answer of its kind. With no answer queued, a menu is dismissed and an alert
 * picks button 0. reset replaces the whole state.
 */
#include "platform/views/ui_script.hpp"

#include <deque>

#include "platform/log.hpp"
#include "platform/views/alert.hpp"
#include "platform/views/menu.hpp"

namespace murvex::platform::views::ui_script {

namespace {

struct State {
    std::deque<MenuAnswer> menus;
    std::deque<AlertAnswer> alerts;
    std::vector<std::string> history;
};

// The state is a function-local static, created on first use.
State& state() {
    static State s;
    return s;
}

// Matches the text before the first " > " against item titles, skipping separators. "File > Export
// > PDF" finds File, then recurses into its submenu with "Export > PDF". A matching item without a
// submenu is passed over while a deeper path remains, and null means no match.
MenuItem* find_by_path(Menu& menu, const std::string& path) {
    const auto sep = path.find(" > ");
    const std::string head = sep == std::string::npos ? path : path.substr(0, sep);
    for (const auto& item : menu.items()) {
        if (item->isSeparatorItem() || item->title() != head) continue;
        if (sep == std::string::npos) return item.get();
        if (item->submenu()) return find_by_path(*item->submenu(), path.substr(sep + 3));
    }
    return nullptr;
}

}  // namespace

void answer_menu(MenuAnswer answer) { state().menus.push_back(std::move(answer)); }

void choose_menu_item(std::string title_path) {
    // The path is resolved when the menu appears, against that request's menu.
    answer_menu([path = std::move(title_path)](const MenuRequest& r) { return find_by_path(r.menu, path); });
}

void dismiss_menu() {
    answer_menu([](const MenuRequest&) -> MenuItem* { return nullptr; });
}

void answer_alert(AlertAnswer answer) { state().alerts.push_back(std::move(answer)); }
void press_alert_button(int index) {
    answer_alert([index](const Alert&) { return index; });
}
void press_alert_button(std::string title) {
    answer_alert([title = std::move(title)](const Alert& a) {
        // Picks the first button with that title, or button 0 if none matches.
        for (std::size_t i = 0; i < a.buttons().size(); ++i)
            if (a.buttons()[i] == title) return int(i);
        return 0;
    });
}

const std::vector<std::string>& history() { return state().history; }
std::size_t pending_menu_answers() { return state().menus.size(); }
std::size_t pending_alert_answers() { return state().alerts.size(); }
void reset() { state() = State{}; }

MenuItem* next_menu_choice(const MenuRequest& request) {
    state().history.push_back("menu:" + request.menu.title());
    if (state().menus.empty()) {
        log::get_logger("murvex.views").info("ui script: no answer for menu, dismissed title={}", request.menu.title());
        return nullptr;
    }
    // The answer is taken off the queue before it runs, so a menu or alert it triggers consumes
    // the next queued answer.
    auto answer = std::move(state().menus.front());
    state().menus.pop_front();
    return answer(request);
}

int next_alert_choice(const Alert& alert) {
    state().history.push_back("alert:" + alert.messageText());
    if (state().alerts.empty()) {
        log::get_logger("murvex.views").info("ui script: no answer for alert, first button pressed");
        return 0;
    }
    auto answer = std::move(state().alerts.front());
    state().alerts.pop_front();
    return answer(alert);
}

}  // namespace murvex::platform::views::ui_script
