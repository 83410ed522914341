// Scrolling: a clip view shows part of a document view through its bounds
// origin; a scroll view frames the clip view, turns wheel events into live
// scrolls and keeps the position inside the document (plus content insets).
#pragma once

#include "platform/views/view.hpp"

namespace murvex::platform::views {

class ClipView : public View {
public:
    explicit ClipView(Rect frame = {});
    // The clip view takes the orientation of its document.
    bool isFlipped() const override;
    View* document_view() const { return document_.get(); }
    std::shared_ptr<View> documentView() const { return document_; }
    void setDocumentView_(std::shared_ptr<View> doc);
    // Moves the visible origin (clamped); posts only bounds-changed.
    void scrollToPoint_(Point p);
    Point constrainBoundsOrigin(Point p) const;
    Rect documentRect() const;
    void scroll_rect_to_visible(const Rect& r_in_document);
    void setContentInsets_(EdgeInsets insets) { insets_ = insets; }
    EdgeInsets contentInsets() const { return insets_; }
    bool drawsBackground() const { return draws_background_; }
    void setDrawsBackground_(bool on) { draws_background_ = on; }
    Color backgroundColor() const { return background_; }
    void setBackgroundColor_(Color c) { background_ = std::move(c); }
    void drawRect_(const Rect& dirty) override;
    void resizeSubviewsWithOldSize_(Size old) override;

private:
    std::shared_ptr<View> document_;
    EdgeInsets insets_;
    bool draws_background_ = false;
    Color background_ = Color::white();
};

enum class BorderType { none, line, bezel, groove };

class ScrollView : public View {
public:
    // Overlay scrollers take no room; a legacy scroller this wide would.
    static constexpr double SCROLLER_WIDTH = 15;

    explicit ScrollView(Rect frame = {});

    ClipView& contentView() const { return *clip_; }
    std::shared_ptr<ClipView> clip_view() const { return clip_; }
    std::shared_ptr<View> documentView() const { return clip_->documentView(); }
    void setDocumentView_(std::shared_ptr<View> doc);
    Rect documentVisibleRect() const;
    Size contentSize() const { return clip_->frame().size; }

    bool hasVerticalScroller() const { return has_vertical_; }
    void setHasVerticalScroller_(bool on) { has_vertical_ = on; }
    bool hasHorizontalScroller() const { return has_horizontal_; }
    void setHasHorizontalScroller_(bool on) { has_horizontal_ = on; }
    bool autohidesScrollers() const { return autohides_; }
    void setAutohidesScrollers_(bool on) { autohides_ = on; }
    // Whether the vertical scroller is shown now: wanted, and not auto-hidden
    // because the document fits.
    bool vertical_scroller_shown() const;
    BorderType borderType() const { return border_; }
    void setBorderType_(BorderType b);
    bool drawsBackground() const { return clip_->drawsBackground(); }
    void setDrawsBackground_(bool on) { clip_->setDrawsBackground_(on); }
    void setBackgroundColor_(Color c) { clip_->setBackgroundColor_(std::move(c)); }
    EdgeInsets contentInsets() const { return clip_->contentInsets(); }
    void setContentInsets_(EdgeInsets insets);
    bool automaticallyAdjustsContentInsets() const { return auto_insets_; }
    void setAutomaticallyAdjustsContentInsets_(bool on) { auto_insets_ = on; }
    double verticalLineScroll() const { return line_scroll_; }
    void setVerticalLineScroll_(double v) { line_scroll_ = v; }

    // Programmatic scroll to a document point: only bounds-changed is posted.
    void scroll_to(Point document_point);
    // Brings the clip view back inside the document after the document changed size.
    void reflectScrolledClipView_();

    void scrollWheel_(const Event& e) override;
    void resizeSubviewsWithOldSize_(Size old) override;
    void drawRect_(const Rect& dirty) override;

private:
    void tile();
    std::shared_ptr<ClipView> clip_;
    bool has_vertical_ = false;
    bool has_horizontal_ = false;
    bool autohides_ = false;
    bool auto_insets_ = true;
    bool in_live_scroll_ = false;
    BorderType border_ = BorderType::none;
    double line_scroll_ = 10;
};

}  // namespace murvex::platform::views
