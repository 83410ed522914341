// The status bar of the headless desktop and its items. An item has a button
// (image, title, tooltip) and optionally a menu that opens on a click (and is
// answered by the ui script). The bar is a borderless window at status level
// along the top of the main screen, so it renders and hit-tests like any
// window. Tests can make an item get lost the ways the real bar loses them.
#pragma once

#include <memory>
#include <vector>

#include "platform/views/button.hpp"
#include "platform/views/menu.hpp"
#include "platform/views/window.hpp"

namespace murvex::platform::views {

class StatusItem;

class StatusBarButton : public Button {
public:
    explicit StatusBarButton(StatusItem* item);
    bool isFlipped() const override { return false; }
    void drawRect_(const Rect& dirty) override;
    Size intrinsicContentSize() const override;
    bool acceptsFirstMouse_(const Event*) override { return true; }
    void detach() { item_ = nullptr; }

protected:
    void clicked(Point local) override;

private:
    StatusItem* item_;
};

// How an item gets lost: torn down (no button any more) or orphaned (keeps
// its button but is not shown).
enum class StatusItemLoss { torn_down, orphaned };

class StatusItem {
public:
    static constexpr double VARIABLE_LENGTH = -1;
    explicit StatusItem(double length);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // Null once the item was torn down.
    StatusBarButton* button() const { return button_.get(); }
    std::shared_ptr<Menu> menu() const { return menu_; }
    void setMenu_(std::shared_ptr<Menu> m) { menu_ = std::move(m); }
    bool isVisible() const { return visible_; }
    void setVisible_(bool v);
    bool highlightMode() const { return highlight_; }
    void setHighlightMode_(bool on) { highlight_ = on; }
    double length() const { return length_; }
    void setLength_(double l);

    // Opens the menu (or sends the button's action) as a click would.
    void open_menu();
    void lose_for_testing(StatusItemLoss how);

private:
    friend class StatusBar;
    std::shared_ptr<StatusBarButton> button_;
    std::shared_ptr<Menu> menu_;
    double length_;
    bool visible_ = true;
    bool highlight_ = false;
};

class StatusBar {
public:
    static constexpr double THICKNESS = 24;
    static StatusBar& system();

    std::shared_ptr<StatusItem> statusItemWithLength_(double length);
    void removeStatusItem_(const std::shared_ptr<StatusItem>& item);
    // Items currently shown, oldest (rightmost) first.
    std::vector<std::shared_ptr<StatusItem>> items() const;
    double thickness() const { return THICKNESS; }
    // The bar as a window: render it to see the items.
    Window& window() { return *bar_; }
    // Lays the hosted buttons out from the right edge.
    void layout();
    // New items come back orphaned while this is on.
    void set_refuses_new_items_for_testing(bool on) { refuses_ = on; }
    void reset_for_testing();

private:
    StatusBar();
    std::unique_ptr<Window> bar_;
    std::vector<std::shared_ptr<StatusItem>> items_;
    bool refuses_ = false;
};

}  // namespace murvex::platform::views
