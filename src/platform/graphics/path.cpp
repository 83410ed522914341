/*
 * Records path operations as a list of tagged values and replays them into Cairo whenever the path
 * is measured, hit-tested, filled, stroked or clipped. Stroke settings and the fill rule live on
 * the Path and are written to the Cairo context at replay or stroke time. Geometry queries use a
 * private one-pixel scratch context, so they need no drawing in progress.
 */
#include "platform/graphics/path.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace murvex::platform::graphics {

namespace {

double rad(double deg) { return deg * std::numbers::pi / 180.0; }

// A scratch Cairo context for geometry questions (bounds, containment).
cairo_t* scratch() {
    // Path extents and fill tests do not depend on the surface size, so one pixel suffices. The
    // context lives for the process and its path is cleared after each query.
    static cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    static cairo_t* cr = cairo_create(s);
    return cr;
}

}  // namespace

Path Path::rect(const Rect& r) {
    Path p;
    p.append_rect(r);
    return p;
}

Path Path::rounded_rect(const Rect& r, double rx, double ry) {
    Path p;
    p.append_rounded_rect(r, rx, ry);
    return p;
}

Path Path::oval(const Rect& r) {
    Path p;
    p.append_oval(r);
    return p;
}

void Path::move_to(Point p) { ops_.push_back({Kind::move, {p.x, p.y}}); }
void Path::line_to(Point p) { ops_.push_back({Kind::line, {p.x, p.y}}); }
// Stored as c1, c2, end, the order cairo_curve_to takes, though the method receives the end first.
void Path::curve_to(Point e, Point c1, Point c2) { ops_.push_back({Kind::curve, {c1.x, c1.y, c2.x, c2.y, e.x, e.y}}); }
void Path::arc(Point c, double radius, double start_deg, double end_deg, bool clockwise) {
    // Angles are stored in radians. clockwise selects Cairo's decreasing-angle arc.
    ops_.push_back({clockwise ? Kind::arc_negative : Kind::arc, {c.x, c.y, radius, rad(start_deg), rad(end_deg)}});
}
void Path::close() { ops_.push_back({Kind::close, {}}); }
void Path::append(const Path& other) { ops_.insert(ops_.end(), other.ops_.begin(), other.ops_.end()); }

void Path::append_rect(const Rect& r) {
    move_to({r.min_x(), r.min_y()});
    line_to({r.max_x(), r.min_y()});
    line_to({r.max_x(), r.max_y()});
    line_to({r.min_x(), r.max_y()});
    close();
}

void Path::append_rounded_rect(const Rect& r, double rx, double ry) {
    rx = std::clamp(rx, 0.0, r.width() / 2);
    ry = std::clamp(ry, 0.0, r.height() / 2);
    // Negative radii clamp to 0 and, like zero, give a plain rectangle. Radii over half a side
    // clamp to that half.
    if (rx <= 0 || ry <= 0) return append_rect(r);
    // Quarter ellipses as Béziers (kappa), so unequal radii work too.
    const double k = 0.5522847498;
    const double x0 = r.min_x(), y0 = r.min_y(), x1 = r.max_x(), y1 = r.max_y();
    // Runs along the min_y edge, then the max_x edge, back along max_y and along min_x, with a
    // corner curve between each pair of edges.
    move_to({x0 + rx, y0});
    line_to({x1 - rx, y0});
    curve_to({x1, y0 + ry}, {x1 - rx + k * rx, y0}, {x1, y0 + ry - k * ry});
    line_to({x1, y1 - ry});
    curve_to({x1 - rx, y1}, {x1, y1 - ry + k * ry}, {x1 - rx + k * rx, y1});
    line_to({x0 + rx, y1});
    curve_to({x0, y1 - ry}, {x0 + rx - k * rx, y1}, {x0, y1 - ry + k * ry});
    line_to({x0, y0 + ry});
    curve_to({x0 + rx, y0}, {x0, y0 + ry - k * ry}, {x0 + rx - k * rx, y0});
    close();
}

// With radii of half each side, the straight segments shrink to zero length, leaving four
// quarter-ellipse curves.
void Path::append_oval(const Rect& r) { append_rounded_rect(r, r.width() / 2, r.height() / 2); }

void Path::emit(cairo_t* cr) const {
    // Starts from an empty Cairo path, so anything pending is discarded. The fill rule set at the
    // end stays on the context afterwards.
    cairo_new_path(cr);
    for (const auto& op : ops_) {
        switch (op.kind) {
            case Kind::move: cairo_move_to(cr, op.v[0], op.v[1]); break;
            case Kind::line: cairo_line_to(cr, op.v[0], op.v[1]); break;
            case Kind::curve: cairo_curve_to(cr, op.v[0], op.v[1], op.v[2], op.v[3], op.v[4], op.v[5]); break;
            case Kind::arc: cairo_arc(cr, op.v[0], op.v[1], op.v[2], op.v[3], op.v[4]); break;
            case Kind::arc_negative: cairo_arc_negative(cr, op.v[0], op.v[1], op.v[2], op.v[3], op.v[4]); break;
            case Kind::close: cairo_close_path(cr); break;
        }
    }
    cairo_set_fill_rule(cr, even_odd_ ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
}

Rect Path::bounds() const {
    cairo_t* cr = scratch();
    emit(cr);
    double x0, y0, x1, y1;
    cairo_path_extents(cr, &x0, &y0, &x1, &y1);
    cairo_new_path(cr);
    return {x0, y0, x1 - x0, y1 - y0};
}

bool Path::contains(Point p) const {
    cairo_t* cr = scratch();
    emit(cr);
    // Honours the fill rule emit set, so with even-odd a point in an inner hole counts as outside.
    const bool in = cairo_in_fill(cr, p.x, p.y);
    cairo_new_path(cr);
    return in;
}

void Path::fill() const {
    if (auto* ctx = Context::current()) fill(*ctx);
}
void Path::stroke() const {
    if (auto* ctx = Context::current()) stroke(*ctx);
}
void Path::add_clip() const {
    if (auto* ctx = Context::current()) add_clip(*ctx);
}

void Path::fill(Context& ctx) const {
    emit(ctx.cairo());
    ctx.use_fill();
    // cairo_fill consumes the path, leaving the context with none.
    cairo_fill(ctx.cairo());
}

void Path::stroke(Context& ctx) const {
    cairo_t* cr = ctx.cairo();
    emit(cr);
    // The Path's stroke settings are written to the context before each stroke.
    cairo_set_line_width(cr, line_width_);
    cairo_set_line_cap(cr, cap_ == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                           : cap_ == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                     : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, join_ == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                            : join_ == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                       : CAIRO_LINE_JOIN_MITER);
    cairo_set_dash(cr, dash_.empty() ? nullptr : dash_.data(), int(dash_.size()), dash_phase_);
    ctx.use_stroke();
    cairo_stroke(cr);
    // The dash is cleared afterwards so later strokes on the same context are solid. Width, cap
    // and join remain as set.
    cairo_set_dash(cr, nullptr, 0, 0);
}

void Path::add_clip(Context& ctx) const {
    emit(ctx.cairo());
    // cairo_clip intersects with the existing clip and consumes the path.
    cairo_clip(ctx.cairo());
}

}  // namespace murvex::platform::graphics
