/*
 * Implements menu items and menus. An item keeps a non-owning pointer to the menu listing it.
 * Inserting takes the item out of any other menu, and removing clears that pointer. Whether an
 * item shows as enabled comes from the auto-enable rule or from its own flag. Key equivalents are
 * searched through submenus before each item's own. Popping up asks the ui script for a choice
 * between the open and close hooks, then runs the chosen item.
 */
#include "platform/views/menu.hpp"

#include <algorithm>
#include <cctype>

#include "platform/log.hpp"
#include "platform/views/ui_script.hpp"
#include "platform/views/view.hpp"

namespace murvex::platform::views {

MenuItem::MenuItem(std::string title, Action action, std::string key_equivalent)
    : title_(std::move(title)), action_(std::move(action)), key_equivalent_(std::move(key_equivalent)),
      key_mask_(modifier::COMMAND) {}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
    auto item = std::make_shared<MenuItem>();
    item->separator_ = true;
    return item;
}

bool MenuItem::perform() {
    if (!action_) return false;
    Action action = action_;  // the action may replace itself
    try {
        action(*this);
    } catch (...) {
        log::get_logger("murvex.views").exception("menu item action failed: {}", title_);
    }
    // True means an action existed, even if it threw.
    return true;
}

bool MenuItem::isEnabled() const {
    // A separator is never enabled.
    if (separator_) return false;
    // Under auto-enabling the flag from setEnabled_ is ignored; an item in no menu uses the flag.
    if (menu_ && menu_->autoenablesItems()) return hasAction() || hasSubmenu();
    return enabled_;
}

void MenuItem::setSubmenu_(std::shared_ptr<Menu> m) {
    submenu_ = std::move(m);
    // Only an untitled submenu takes the item's title, and later title changes are not passed on.
    if (submenu_ && submenu_->title().empty()) submenu_->setTitle_(title_);
}

void Menu::addItem_(std::shared_ptr<MenuItem> item) { insertItem_atIndex_(std::move(item), numberOfItems()); }

std::shared_ptr<MenuItem> Menu::addItemWithTitle_action_keyEquivalent_(std::string title, MenuItem::Action action,
                                                                      std::string key) {
    auto item = std::make_shared<MenuItem>(std::move(title), std::move(action), std::move(key));
    addItem_(item);
    return item;
}

void Menu::insertItem_atIndex_(std::shared_ptr<MenuItem> item, int index) {
    if (!item) return;
    // An item already in another menu is removed there first.
    if (item->menu_ && item->menu_ != this) item->menu_->removeItem_(item);
    item->menu_ = this;
    // The index is clamped: -3 becomes 0, and 10 in a four-item menu becomes 4, an append.
    index = std::clamp(index, 0, numberOfItems());
    items_.insert(items_.begin() + index, std::move(item));
}

void Menu::removeItem_(const std::shared_ptr<MenuItem>& item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    // An item not in this menu is ignored.
    if (it == items_.end()) return;
    (*it)->menu_ = nullptr;
    items_.erase(it);
}

void Menu::removeItemAtIndex_(int index) {
    if (index < 0 || index >= numberOfItems()) return;
    // The copy keeps the item alive, because removeItem_ takes a reference that erase would
    // otherwise invalidate.
    auto item = items_[std::size_t(index)];
    removeItem_(item);
}

void Menu::removeAllItems() {
    // Back-pointers are cleared before the items are dropped.
    for (auto& i : items_) i->menu_ = nullptr;
    items_.clear();
}

std::shared_ptr<MenuItem> Menu::itemAtIndex_(int index) const {
    if (index < 0 || index >= numberOfItems()) return nullptr;
    return items_[std::size_t(index)];
}

std::shared_ptr<MenuItem> Menu::itemWithTitle_(const std::string& title) const {
    // Returns the first match by title, skipping separators.
    for (const auto& i : items_)
        if (!i->isSeparatorItem() && i->title() == title) return i;
    return nullptr;
}

int Menu::indexOfItem_(const MenuItem* item) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == item) return int(i);
    return -1;
}

std::vector<MenuItem*> Menu::visible_items() const {
    std::vector<MenuItem*> out;
    for (const auto& i : items_)
        if (!i->isHidden()) out.push_back(i.get());
    return out;
}

bool Menu::performKeyEquivalent_(const Event& e) {
    // Caps Lock and Function are left out of the comparison.
    const unsigned relevant = modifier::COMMAND | modifier::CONTROL | modifier::OPTION | modifier::SHIFT;
    std::string chars = e.characters;
    // Typed characters are lower-cased so that "S" typed with Shift compares as "s".
    std::transform(chars.begin(), chars.end(), chars.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& item : items_) {
        // A submenu's items get the event first, even when their parent item is hidden or
        // disabled.
        if (item->submenu() && item->submenu()->performKeyEquivalent_(e)) return true;
        if (item->isHidden() || !item->isEnabled() || item->keyEquivalent().empty()) continue;
        std::string key = item->keyEquivalent();
        unsigned mask = item->keyEquivalentModifierMask();
        // An upper-case key equivalent implies Shift.
        if (key.size() == 1 && std::isupper(static_cast<unsigned char>(key[0]))) {
            key[0] = char(std::tolower(static_cast<unsigned char>(key[0])));
            mask |= modifier::SHIFT;
        }
        // Key "S" with Command becomes "s" with Command and Shift, so Command-Shift-S matches
        // while Command-S alone does not; the first match ends the search.
        if (key == chars && (e.modifier_flags & relevant) == (mask & relevant)) return item->perform();
    }
    return false;
}

bool Menu::open_from(View* view, graphics::Point location, MenuItem* positioned, bool context) {
    // Both hooks run whether or not anything is chosen.
    if (menuWillOpen) menuWillOpen(*this);
    // A null choice means the menu was dismissed.
    MenuItem* chosen = ui_script::next_menu_choice({*this, location, view, positioned, context});
    if (menuDidClose) menuDidClose(*this);
    // A person can only pick a visible, enabled item that is not a submenu.
    if (!chosen || chosen->isHidden() || !chosen->isEnabled() || chosen->hasSubmenu()) return false;
    // The result is true once an item is chosen, whatever perform returns.
    chosen->perform();
    return true;
}

bool Menu::popUpMenuPositioningItem_atLocation_inView_(MenuItem* item, graphics::Point location, View* view) {
    return open_from(view, location, item, false);
}

bool Menu::popUpContextMenu_withEvent_forView_(const std::shared_ptr<Menu>& menu, const Event& e, View* view) {
    if (!menu) return false;
    // Holding a reference keeps the menu alive through its hooks and action, even if they drop the
    // caller's pointer.
    auto keep = menu;
    // With no view the window coordinates are used unchanged.
    const graphics::Point at = view ? view->convertPoint_fromView_(e.location_in_window, nullptr) : e.location_in_window;
    return keep->open_from(view, at, nullptr, true);
}

}  // namespace murvex::platform::views
