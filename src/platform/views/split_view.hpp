// A split view with a sidebar of fixed thickness on the left, a hairline
// divider and a content pane taking the rest; only the pane grows on resize.
#pragma once

#include "platform/views/view.hpp"

namespace murvex::platform::views {

class SplitView : public View {
public:
    SplitView(Rect frame, double sidebar_width);

    void setSidebarView_(std::shared_ptr<View> v);
    void setContentPaneView_(std::shared_ptr<View> v);
    std::shared_ptr<View> sidebarView() const { return sidebar_; }
    std::shared_ptr<View> contentPaneView() const { return pane_; }
    double sidebarWidth() const { return sidebar_width_; }
    void setSidebarWidth_(double w);
    double dividerThickness() const { return 1; }
    bool isDividerHidden() const { return divider_hidden_; }
    void setDividerHidden_(bool h) { divider_hidden_ = h; setNeedsDisplay_(true); }
    Color dividerColor() const { return divider_color_; }
    void setDividerColor_(Color c) { divider_color_ = std::move(c); setNeedsDisplay_(true); }

    void resizeSubviewsWithOldSize_(Size old) override;
    void drawRect_(const Rect& dirty) override;

private:
    void tile();
    std::shared_ptr<View> sidebar_;
    std::shared_ptr<View> pane_;
    double sidebar_width_;
    bool divider_hidden_ = false;
    Color divider_color_ = Color::separator();
};

}  // namespace murvex::platform::views
