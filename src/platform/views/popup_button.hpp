// A pop-up button: a menu of choices showing the selected one. A choice made
// by the person (answered by the ui script headless) selects the item and
// sends the action; selecting in code sends nothing.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "platform/views/control.hpp"
#include "platform/views/menu.hpp"

namespace murvex::platform::views {

class PopUpButton : public Control {
public:
    explicit PopUpButton(Rect frame = {}, bool pulls_down = false);

    std::shared_ptr<Menu> menu_items() const { return menu_; }
    bool pullsDown() const { return pulls_down_; }
    void addItemWithTitle_(const std::string& title);
    void addItemsWithTitles_(const std::vector<std::string>& titles);
    void insertItemWithTitle_atIndex_(const std::string& title, int index);
    void addSeparator();
    void removeAllItems();
    void removeItemAtIndex_(int index);
    int numberOfItems() const { return menu_->numberOfItems(); }
    std::shared_ptr<MenuItem> itemAtIndex_(int index) const { return menu_->itemAtIndex_(index); }
    std::shared_ptr<MenuItem> itemWithTitle_(const std::string& t) const { return menu_->itemWithTitle_(t); }
    std::shared_ptr<MenuItem> lastItem() const { return menu_->itemAtIndex_(numberOfItems() - 1); }
    int indexOfItemWithTitle_(const std::string& title) const;
    std::vector<std::string> itemTitles() const;
    // The first item whose represented object holds `value` (of type T), or -1.
    template <typename T>
    int indexOfItemWithRepresentedObject_(const T& value) const {
        for (int i = 0; i < numberOfItems(); ++i)
            if (const T* v = std::any_cast<T>(&itemAtIndex_(i)->representedObject()); v && *v == value) return i;
        return -1;
    }

    // Selection in code: no action is sent. -1 selects nothing.
    void selectItemAtIndex_(int index);
    void selectItemWithTitle_(const std::string& title);
    void selectItem_(const MenuItem* item);
    int indexOfSelectedItem() const;
    std::shared_ptr<MenuItem> selectedItem() const;
    std::string titleOfSelectedItem() const;

    std::string stringValue() const override { return titleOfSelectedItem(); }
    Size intrinsicContentSize() const override;
    void drawRect_(const Rect& dirty) override;

protected:
    // Opens the menu at the selected item; the script answers.
    void clicked(Point local) override;

private:
    std::shared_ptr<Menu> menu_;
    std::weak_ptr<MenuItem> selected_;
    bool pulls_down_;
};

}  // namespace murvex::platform::views
