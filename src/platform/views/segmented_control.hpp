// A row of segments with labels or images. A click selects a segment (per
// the tracking mode) and sends the action; selecting in code does not.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/image.hpp"
#include "platform/views/control.hpp"

namespace murvex::platform::views {

enum class SegmentTracking { select_one, select_any, momentary };
enum class SegmentStyle { automatic, rounded, small_square, capsule, separated };

class SegmentedControl : public Control {
public:
    explicit SegmentedControl(Rect frame = {}) : Control(frame) {}

    int segmentCount() const { return int(segments_.size()); }
    void setSegmentCount_(int n);
    void setLabel_forSegment_(std::string label, int i);
    std::string labelForSegment_(int i) const;
    void setImage_forSegment_(std::shared_ptr<graphics::Image> image, int i);
    // 0 means "share the remaining width equally".
    void setWidth_forSegment_(double w, int i);
    double widthForSegment_(int i) const;
    void setEnabled_forSegment_(bool on, int i);
    bool isEnabledForSegment_(int i) const;
    void setSelected_forSegment_(bool on, int i);
    bool isSelectedForSegment_(int i) const;
    // The last segment clicked or selected, or -1.
    int selectedSegment() const { return selected_; }
    void setSelectedSegment_(int i);
    SegmentTracking trackingMode() const { return tracking_; }
    void setTrackingMode_(SegmentTracking t) { tracking_ = t; }
    SegmentStyle segmentStyle() const { return style_; }
    void setSegmentStyle_(SegmentStyle s) { style_ = s; }

    // The segment under a point of the bounds, or -1.
    int segment_at(Point local) const;
    Rect rect_for_segment(int i) const;
    Size intrinsicContentSize() const override;
    void drawRect_(const Rect& dirty) override;

protected:
    void clicked(Point local) override;

private:
    struct Segment {
        std::string label;
        std::shared_ptr<graphics::Image> image;
        double width = 0;
        bool enabled = true;
        bool selected = false;
    };
    bool valid(int i) const { return i >= 0 && i < segmentCount(); }
    std::vector<Segment> segments_;
    int selected_ = -1;
    SegmentTracking tracking_ = SegmentTracking::select_one;
    SegmentStyle style_ = SegmentStyle::automatic;
};

}  // namespace murvex::platform::views
