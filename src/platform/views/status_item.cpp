/*
 * Implements the status bar as one process-wide borderless window at status level along the top of
 * the main screen, hosting a StatusBarButton for each StatusItem. The bar keeps its items in
 * creation order. layout walks them and places each visible button leftward from the right edge,
 * adding buttons to the content view or removing them as visibility changes. Each button holds a
 * raw pointer back to its item, which the item clears when it is destroyed or torn down. A click
 * reaches open_menu through that pointer.
 */
#include "platform/views/status_item.hpp"

#include <algorithm>

#include "platform/graphics/context.hpp"
#include "platform/graphics/path.hpp"

namespace murvex::platform::views {

namespace {
constexpr double kItemGap = 8;
constexpr double kButtonPad = 6;
}  // namespace

// ---- StatusBarButton

StatusBarButton::StatusBarButton(StatusItem* item) : Button(Rect{}), item_(item) {
    setBordered_(false);
    setImagePosition_(ImagePosition::image_left);
}

Size StatusBarButton::intrinsicContentSize() const {
    double w = 0;
    if (image()) w += image()->size().width;
    // A 4-point gap separates image and title only when an image is present. The width is at least
    // 16 before the pads, so an empty button is 28 wide.
    if (!title().empty()) w += (w > 0 ? 4 : 0) + graphics::AttributedString(title(), {.font = font()}).size().width;
    return {std::max(w, 16.0) + 2 * kButtonPad, StatusBar::THICKNESS};
}

void StatusBarButton::clicked(Point) {
    // item_ is null after detach, so a click on a detached button does nothing.
    if (item_) item_->open_menu();
}

void StatusBarButton::drawRect_(const Rect&) {
    auto* ctx = graphics::Context::current();
    const Rect b = bounds();
    // The highlight pill is drawn only when the item still exists and has highlight mode on.
    if (isHighlighted() && item_ && item_->highlightMode()) {
        ctx->set_fill(control_colors::bezel_border());
        graphics::Path::rounded_rect(b.inset(1, 2), 4, 4).fill();
    }
    const Color ink = contentTintColor() ? *contentTintColor() : control_colors::label().with_alpha(1.0);
    double x = kButtonPad;
    if (image()) {
        const Size s = image()->size();
        ctx->set_fill(ink);
        image()->draw_in_rect({x, (b.height() - s.height) / 2, s.width, s.height});
        x += s.width + 4;
    }
    if (!title().empty()) draw_text_in(title(), {x, 0, b.width() - x, b.height()}, ink);
}

// ---- StatusItem

StatusItem::StatusItem(double length) : button_(make_view<StatusBarButton>(this)), length_(length) {}

StatusItem::~StatusItem() {
    if (button_) {
        // Detach first so the button no longer points back at this item once it is gone.
        button_->detach();
        button_->removeFromSuperview();
    }
}

void StatusItem::setVisible_(bool v) {
    visible_ = v;
    // Any change to visibility or length re-runs the system bar's layout so the buttons shift.
    StatusBar::system().layout();
}

void StatusItem::setLength_(double l) {
    length_ = l;
    StatusBar::system().layout();
}

void StatusItem::open_menu() {
    if (menu_) {
        // A menu takes precedence. Without one, the click falls back to the button's own action.
        menu_->open_from(button_.get(), Point{}, nullptr, false);
    } else if (button_) {
        button_->sendAction();
    }
}

void StatusItem::lose_for_testing(StatusItemLoss how) {
    visible_ = false;
    // Orphaned keeps the button but hides it. Torn down also drops the button, so button() returns
    // null and layout skips the item.
    if (how == StatusItemLoss::torn_down && button_) {
        button_->detach();
        button_->removeFromSuperview();
        button_.reset();
    }
    StatusBar::system().layout();
}

// ---- StatusBar

StatusBar& StatusBar::system() {
    // Built on first use and shared by every caller.
    static StatusBar bar;
    return bar;
}

StatusBar::StatusBar() {
    const Rect screen = screens::main().frame;
    // Spans the full screen width, with its lower edge THICKNESS (24) below the screen's max y.
    bar_ = std::make_unique<Window>(Rect{screen.x(), screen.max_y() - THICKNESS, screen.width(), THICKNESS},
                                    window_style::BORDERLESS);
    bar_->setLevel_(window_level::STATUS);
    bar_->setBackgroundColor_(Color::dynamic("menuBarColor", [](const Appearance& a) {
        return a.is_dark() ? graphics::Rgba{0.16, 0.16, 0.16, 1} : graphics::Rgba{0.93, 0.93, 0.93, 1};
    }));
    bar_->orderFrontRegardless();
}

std::shared_ptr<StatusItem> StatusBar::statusItemWithLength_(double length) {
    auto item = std::make_shared<StatusItem>(length);
    // While refusing, new items are still stored but start hidden.
    if (refuses_) item->visible_ = false;
    items_.push_back(item);
    layout();
    return item;
}

void StatusBar::removeStatusItem_(const std::shared_ptr<StatusItem>& item) {
    // Removes every entry holding this pointer, then takes its button out of the bar.
    items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end());
    if (item && item->button_) item->button_->removeFromSuperview();
    layout();
}

std::vector<std::shared_ptr<StatusItem>> StatusBar::items() const {
    std::vector<std::shared_ptr<StatusItem>> out;
    for (const auto& i : items_)
        if (i->isVisible() && i->button()) out.push_back(i);
    return out;
}

void StatusBar::layout() {
    View& content = *bar_->contentView();
    // Starting from content width 1000: right = 992. A first item of length 30 lands at x 962, and
    // right moves to 954 for the next one.
    double right = content.bounds().width() - kItemGap;
    // The newest item sits leftmost, as new items join at the left.
    for (const auto& item : items_) {
        StatusBarButton* b = item->button();
        if (!b) continue;
        if (!item->isVisible()) {
            b->removeFromSuperview();
            continue;
        }
        // The button is added only when it is not already hosted, so repeated layouts do not
        // re-add it.
        if (b->superview() != &content) content.addSubview_(item->button_);
        // A negative length such as VARIABLE_LENGTH uses the button's intrinsic width.
        const double w = item->length() >= 0 ? item->length() : b->intrinsicContentSize().width;
        right -= w;
        b->setFrame_({right, 0, w, THICKNESS});
        right -= kItemGap;
    }
}

void StatusBar::reset_for_testing() {
    for (auto& i : items_)
        if (i->button_) i->button_->removeFromSuperview();
    // The items stay alive for any other owners; only their buttons leave the bar.
    items_.clear();
    refuses_ = false;
}

}  // namespace murvex::platform::views
