/*
 * Implements a pop-up button that owns a Menu of MenuItems and remembers its selection as a weak
 * pointer. Item edits go through the menu, then fix up the selection and request a redraw. Every
 * selection call ends in selectItemAtIndex_. selectedItem reports the item only while its menu()
 * is this button's menu. A click asks ui_script which item was chosen, selects it unless the
 * button pulls down, and then fires either the item's own action or the control's action.
 */
#include "platform/views/popup_button.hpp"

#include <algorithm>

#include "platform/graphics/context.hpp"
#include "platform/graphics/path.hpp"
#include "platform/views/ui_script.hpp"

namespace murvex::platform::views {

using graphics::Context;
using graphics::Path;

PopUpButton::PopUpButton(Rect frame, bool pulls_down)
    : Control(frame), menu_(std::make_shared<Menu>()), pulls_down_(pulls_down) {
    // Items are enabled unless set otherwise; they carry no actions of their own.
    menu_->setAutoenablesItems_(false);
}

void PopUpButton::addItemWithTitle_(const std::string& title) { insertItemWithTitle_atIndex_(title, numberOfItems()); }

void PopUpButton::addItemsWithTitles_(const std::vector<std::string>& titles) {
    for (const auto& t : titles) addItemWithTitle_(t);
}

void PopUpButton::insertItemWithTitle_atIndex_(const std::string& title, int index) {
    // Titles are unique in a pop-up: an existing item of that title goes.
    if (auto existing = menu_->itemWithTitle_(title)) menu_->removeItem_(existing);
    menu_->insertItem_atIndex_(std::make_shared<MenuItem>(title), index);
    // When nothing is selected, item 0 becomes selected; if item 0 is a separator,
    // selectItemAtIndex_ leaves the selection empty.
    if (!selectedItem()) selectItemAtIndex_(0);
    setNeedsDisplay_(true);
}

// Separators skip the title-uniqueness check and the selection fix-up, and request no redraw.
void PopUpButton::addSeparator() { menu_->addItem_(MenuItem::separatorItem()); }

void PopUpButton::removeAllItems() {
    menu_->removeAllItems();
    selected_.reset();
    setNeedsDisplay_(true);
}

void PopUpButton::removeItemAtIndex_(int index) {
    auto item = menu_->itemAtIndex_(index);
    menu_->removeItemAtIndex_(index);
    // Removing the selected item moves the selection to item 0, or clears it when the menu is now
    // empty.
    if (item && selected_.lock() == item) selectItemAtIndex_(numberOfItems() > 0 ? 0 : -1);
    setNeedsDisplay_(true);
}

int PopUpButton::indexOfItemWithTitle_(const std::string& title) const {
    auto item = menu_->itemWithTitle_(title);
    return item ? menu_->indexOfItem_(item.get()) : -1;
}

std::vector<std::string> PopUpButton::itemTitles() const {
    std::vector<std::string> out;
    // Separators report an empty title so positions in this list match menu indexes.
    for (const auto& i : menu_->items()) out.push_back(i->isSeparatorItem() ? "" : i->title());
    return out;
}

void PopUpButton::selectItemAtIndex_(int index) {
    auto item = menu_->itemAtIndex_(index);
    // An index with no item, such as -1, or one holding a separator clears the selection.
    selected_ = item && !item->isSeparatorItem() ? item : nullptr;
    setNeedsDisplay_(true);
}

void PopUpButton::selectItemWithTitle_(const std::string& title) { selectItemAtIndex_(indexOfItemWithTitle_(title)); }

void PopUpButton::selectItem_(const MenuItem* item) { selectItemAtIndex_(item ? menu_->indexOfItem_(item) : -1); }

int PopUpButton::indexOfSelectedItem() const {
    auto item = selected_.lock();
    return item ? menu_->indexOfItem_(item.get()) : -1;
}

std::shared_ptr<MenuItem> PopUpButton::selectedItem() const {
    auto item = selected_.lock();
    // A live weak pointer is not enough: an item kept alive elsewhere whose menu() is no longer
    // this menu is not reported.
    return item && item->menu() == menu_.get() ? item : nullptr;
}

std::string PopUpButton::titleOfSelectedItem() const {
    auto item = selectedItem();
    return item ? item->title() : std::string{};
}

Size PopUpButton::intrinsicContentSize() const {
    double widest = 0;
    for (const auto& i : menu_->items())
        if (!i->isSeparatorItem())
            widest = std::max(widest, graphics::AttributedString(i->title(), {.font = font()}).size().width);
    // Width is the widest non-separator title plus 40 for the left inset and chevron area; height
    // is fixed at 28. With titles 60 and 85 wide, the result is 125 by 28.
    return {widest + 40, 28};
}

void PopUpButton::clicked(Point local) {
    if (numberOfItems() == 0) return;
    MenuItem* chosen = ui_script::next_menu_choice(
        {*menu_, local, this, selectedItem().get(), false});
    // The script's answer is ignored unless it is a visible, enabled item of this menu.
    if (!chosen || chosen->menu() != menu_.get() || chosen->isHidden() || !chosen->isEnabled()) return;
    // A pull-down keeps its current selection, and so its shown title, when an item is chosen.
    if (!pulls_down_) selectItem_(chosen);
    // An item with its own action runs that instead of the button's action.
    if (chosen->hasAction()) chosen->perform();
    else sendAction();
}

void PopUpButton::drawRect_(const Rect&) {
    auto* ctx = Context::current();
    const Rect b = bounds().inset(0.5, 2.5);
    Path bezel = Path::rounded_rect(b, 6, 6);
    ctx->set_fill(control_colors::bezel());
    bezel.fill();
    ctx->set_stroke(control_colors::bezel_border());
    bezel.stroke();
    const Color ink = isEnabled() ? control_colors::label() : control_colors::secondary_label();
    // The title box starts 10 in and ends 24 short of the right edge, leaving room for the
    // chevrons centred 14 from it.
    draw_text_in(titleOfSelectedItem(), {b.x() + 10, b.y(), b.width() - 34, b.height()}, ink);
    // Up and down chevrons at the right edge.
    ctx->set_stroke(ink);
    const double cx = b.max_x() - 14, cy = b.mid_y();
    // s mirrors the y offsets so the up chevron points up on screen whether or not the context is
    // flipped.
    const double s = ctx->is_flipped() ? -1 : 1;
    Path up, down;
    up.move_to({cx - 3.5, cy + s * 1.5});
    up.line_to({cx, cy + s * 5});
    up.line_to({cx + 3.5, cy + s * 1.5});
    down.move_to({cx - 3.5, cy - s * 1.5});
    down.line_to({cx, cy - s * 5});
    down.line_to({cx + 3.5, cy - s * 1.5});
    for (Path* p : {&up, &down}) {
        p->set_line_width(1.5);
        p->stroke();
    }
}

}  // namespace murvex::platform::views
