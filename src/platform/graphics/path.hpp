// Vector paths: rectangles, rounded rectangles, ovals, lines, curves and arcs,
// filled or stroked with the current context's colours. Angles are in degrees;
// positive turns from +x toward +y of the view's own coordinates.
#pragma once

#include <vector>

#include "platform/graphics/context.hpp"
#include "platform/graphics/geometry.hpp"

namespace murvex::platform::graphics {

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

class Path {
public:
    Path() = default;
    static Path rect(const Rect& r);
    // Radii are clamped to half the rectangle's sides.
    static Path rounded_rect(const Rect& r, double rx, double ry);
    static Path oval(const Rect& r);

    void move_to(Point p);
    void line_to(Point p);
    void curve_to(Point end, Point c1, Point c2);
    // Arc of a circle; joins the current point with a line first.
    void arc(Point center, double radius, double start_deg, double end_deg, bool clockwise = false);
    void close();
    void append(const Path& other);
    void append_rect(const Rect& r);
    void append_rounded_rect(const Rect& r, double rx, double ry);
    void append_oval(const Rect& r);

    void set_line_width(double w) { line_width_ = w; }
    double line_width() const { return line_width_; }
    void set_line_cap(LineCap c) { cap_ = c; }
    void set_line_join(LineJoin j) { join_ = j; }
    void set_line_dash(std::vector<double> pattern, double phase = 0) { dash_ = std::move(pattern); dash_phase_ = phase; }
    void set_even_odd(bool on) { even_odd_ = on; }

    bool is_empty() const { return ops_.empty(); }
    Rect bounds() const;
    bool contains(Point p) const;

    // Draw with the current context (no-ops outside drawing).
    void fill() const;
    void stroke() const;
    void add_clip() const;
    void fill(Context& ctx) const;
    void stroke(Context& ctx) const;
    void add_clip(Context& ctx) const;

    // Replays the path into Cairo's current path.
    void emit(cairo_t* cr) const;

private:
    enum class Kind { move, line, curve, arc, arc_negative, close };
    struct Op {
        Kind kind;
        double v[6];
    };
    std::vector<Op> ops_;
    double line_width_ = 1.0;
    LineCap cap_ = LineCap::butt;
    LineJoin join_ = LineJoin::miter;
    std::vector<double> dash_;
    double dash_phase_ = 0;
    bool even_odd_ = false;
};

}  // namespace murvex::platform::graphics
