// Menus and their items: titles, actions, key equivalents, represented
// objects, images, hidden and separator items, submenus. A menu that pops up
// is answered by the ui script (a person in the real desktop, a script here).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/image.hpp"
#include "platform/views/event.hpp"

namespace murvex::platform::views {

class Menu;
class View;

class MenuItem {
public:
    using Action = std::function<void(MenuItem&)>;

    explicit MenuItem(std::string title = {}, Action action = {}, std::string key_equivalent = {});
    static std::shared_ptr<MenuItem> separatorItem();

    const std::string& title() const { return title_; }
    void setTitle_(std::string t) { title_ = std::move(t); }
    bool hasAction() const { return static_cast<bool>(action_); }
    void setAction_(Action a) { action_ = std::move(a); }
    // Runs the action; false when there is none. An action that throws is
    // logged and the menu keeps working.
    bool perform();
    const std::string& keyEquivalent() const { return key_equivalent_; }
    void setKeyEquivalent_(std::string k) { key_equivalent_ = std::move(k); }
    unsigned keyEquivalentModifierMask() const { return key_mask_; }
    void setKeyEquivalentModifierMask_(unsigned m) { key_mask_ = m; }
    const std::any& representedObject() const { return represented_; }
    void setRepresentedObject_(std::any o) { represented_ = std::move(o); }
    std::shared_ptr<graphics::Image> image() const { return image_; }
    void setImage_(std::shared_ptr<graphics::Image> i) { image_ = std::move(i); }
    bool isHidden() const { return hidden_; }
    void setHidden_(bool h) { hidden_ = h; }
    // The flag set in code; what the user sees is `isEnabled`.
    void setEnabled_(bool e) { enabled_ = e; }
    bool isEnabled() const;
    bool isSeparatorItem() const { return separator_; }
    std::shared_ptr<Menu> submenu() const { return submenu_; }
    void setSubmenu_(std::shared_ptr<Menu> m);
    bool hasSubmenu() const { return submenu_ != nullptr; }
    int tag() const { return tag_; }
    void setTag_(int t) { tag_ = t; }
    int state() const { return state_; }  // 0 off, 1 on, -1 mixed
    void setState_(int s) { state_ = s; }
    const std::string& toolTip() const { return tool_tip_; }
    void setToolTip_(std::string t) { tool_tip_ = std::move(t); }
    Menu* menu() const { return menu_; }

private:
    friend class Menu;
    std::string title_;
    Action action_;
    std::string key_equivalent_;
    unsigned key_mask_;
    std::any represented_;
    std::shared_ptr<graphics::Image> image_;
    std::shared_ptr<Menu> submenu_;
    std::string tool_tip_;
    Menu* menu_ = nullptr;
    int tag_ = 0;
    int state_ = 0;
    bool hidden_ = false;
    bool enabled_ = true;
    bool separator_ = false;
};

class Menu : public std::enable_shared_from_this<Menu> {
public:
    explicit Menu(std::string title = {}) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    void setTitle_(std::string t) { title_ = std::move(t); }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    int numberOfItems() const { return int(items_.size()); }
    void addItem_(std::shared_ptr<MenuItem> item);
    std::shared_ptr<MenuItem> addItemWithTitle_action_keyEquivalent_(std::string title, MenuItem::Action action,
                                                                    std::string key = {});
    void insertItem_atIndex_(std::shared_ptr<MenuItem> item, int index);
    void removeItem_(const std::shared_ptr<MenuItem>& item);
    void removeItemAtIndex_(int index);
    void removeAllItems();
    std::shared_ptr<MenuItem> itemAtIndex_(int index) const;
    std::shared_ptr<MenuItem> itemWithTitle_(const std::string& title) const;
    int indexOfItem_(const MenuItem* item) const;
    // With auto-enabling (the default) an item is enabled exactly when it has
    // an action or a submenu.
    bool autoenablesItems() const { return autoenables_; }
    void setAutoenablesItems_(bool on) { autoenables_ = on; }
    // The items a person sees, in order: not hidden.
    std::vector<MenuItem*> visible_items() const;

    // Finds an enabled item whose key equivalent and modifiers match and runs it.
    bool performKeyEquivalent_(const Event& e);

    // Hooks run as the menu opens and after it closes.
    std::function<void(Menu&)> menuWillOpen;
    std::function<void(Menu&)> menuDidClose;

    // Shows the menu with `item` at `location` in `view` (window coordinates
    // when null) and waits for a choice; true when an item was chosen (its
    // action has then run).
    bool popUpMenuPositioningItem_atLocation_inView_(MenuItem* item, graphics::Point location, View* view);
    static bool popUpContextMenu_withEvent_forView_(const std::shared_ptr<Menu>& menu, const Event& e, View* view);
    // Opens the menu as a status-bar or pop-up-button menu does.
    bool open_from(View* view, graphics::Point location, MenuItem* positioned, bool context);

private:
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    bool autoenables_ = true;
};

}  // namespace murvex::platform::views
