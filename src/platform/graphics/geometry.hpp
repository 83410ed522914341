// Points, sizes and rectangles in points, as every view and drawing call
// takes them. A rectangle's origin is its minimum corner in the coordinate
// system it is expressed in (lower-left when y grows up, upper-left when flipped).
#pragma once

#include <algorithm>

namespace murvex::platform::graphics {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    Rect(Point o, Size s) : origin(o), size(s) {}

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double min_x() const { return origin.x; }
    double min_y() const { return origin.y; }
    double max_x() const { return origin.x + size.width; }
    double max_y() const { return origin.y + size.height; }
    double mid_x() const { return origin.x + size.width / 2; }
    double mid_y() const { return origin.y + size.height / 2; }
    bool is_empty() const { return size.width <= 0 || size.height <= 0; }

    // Half-open, like the platform's mouse-in-rect test: the far edges are outside.
    bool contains(Point p) const {
        return p.x >= min_x() && p.x < max_x() && p.y >= min_y() && p.y < max_y();
    }
    bool intersects(const Rect& o) const {
        return !is_empty() && !o.is_empty() && min_x() < o.max_x() && o.min_x() < max_x() &&
               min_y() < o.max_y() && o.min_y() < max_y();
    }
    Rect intersection(const Rect& o) const {
        const double x0 = std::max(min_x(), o.min_x()), y0 = std::max(min_y(), o.min_y());
        const double x1 = std::min(max_x(), o.max_x()), y1 = std::min(max_y(), o.max_y());
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    Rect inset(double dx, double dy) const {
        return {origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy};
    }
    Rect offset(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }
    bool operator==(const Rect&) const = default;
};

// Per-edge amounts: content insets, text-block borders, padding and margins.
struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

}  // namespace murvex::platform::graphics
