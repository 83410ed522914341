// The drawing context: a Cairo context plus the state views draw with (the
// current fill and stroke colours, the compositing operation, whether user
// space is flipped) and the backing scale. One context is current while a
// view draws, so paths and text can draw without passing it around.
#pragma once

#include <cairo.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/color.hpp"
#include "platform/graphics/geometry.hpp"

namespace murvex::platform::graphics {

enum class Compositing { source_over, copy, clear, source_in, source_out, source_atop,
                         destination_over, destination_in, destination_out, destination_atop };

// 8-bit straight-alpha pixel, as read back for checks.
struct Pixel {
    unsigned r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Pixel&) const = default;
};

// A pixel buffer (premultiplied ARGB) with a size in points; its pixel size
// is the point size times its scale.
class Bitmap {
public:
    Bitmap(int pixel_width, int pixel_height, Size point_size);
    explicit Bitmap(cairo_surface_t* adopted_image_surface, Size point_size);
    static std::shared_ptr<Bitmap> from_png_file(const std::filesystem::path& path);
    static std::shared_ptr<Bitmap> from_png_bytes(std::string_view bytes);

    int pixel_width() const;
    int pixel_height() const;
    Size point_size() const { return point_size_; }
    void set_point_size(Size s) { point_size_ = s; }
    double scale() const { return point_size_.width > 0 ? pixel_width() / point_size_.width : 1.0; }
    cairo_surface_t* surface() const { return surface_.get(); }

    Pixel pixel_at(int x, int y) const;  // x, y in pixels from the top-left
    bool write_png(const std::filesystem::path& path) const;
    std::string png_bytes() const;

private:
    std::shared_ptr<cairo_surface_t> surface_;
    Size point_size_;
};

class Context {
public:
    // Borrows `cr`; `flipped` says whether user space has y growing down.
    Context(cairo_t* cr, double backing_scale, bool flipped);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The context views draw into now, or null outside drawing.
    static Context* current();

    cairo_t* cairo() const { return cr_; }
    double backing_scale() const { return scale_; }
    bool is_flipped() const { return state_.flipped; }
    void set_flipped(bool f) { state_.flipped = f; }

    // Sets both fill and stroke; a named colour resolves now, against the
    // current drawing appearance.
    void set_color(const Color& c);
    void set_fill(const Color& c);
    void set_stroke(const Color& c);
    Rgba fill() const { return state_.fill; }
    Rgba stroke() const { return state_.stroke; }
    void set_compositing(Compositing op);
    Compositing compositing() const { return state_.op; }

    void save();
    void restore();

    void translate(double dx, double dy);
    void scale_by(double sx, double sy);
    void clip_to_rect(const Rect& r);
    void fill_rect(const Rect& r);  // with the fill colour and compositing

    // Applies the fill or stroke colour as Cairo's source.
    void use_fill();
    void use_stroke();

private:
    struct State {
        Rgba fill{0, 0, 0, 1};
        Rgba stroke{0, 0, 0, 1};
        Compositing op = Compositing::source_over;
        bool flipped = false;
    };
    friend class ContextScope;
    cairo_t* cr_;
    double scale_;
    State state_;
    std::vector<State> saved_;
};

// Makes a context current for its lifetime and restores the previous one.
class ContextScope {
public:
    explicit ContextScope(Context& ctx);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    Context* previous_;
};

// Saves the graphics state and restores it on scope exit, also on a throw.
class GraphicsStateScope {
public:
    explicit GraphicsStateScope(Context& ctx) : ctx_(ctx) { ctx_.save(); }
    ~GraphicsStateScope() { ctx_.restore(); }
    GraphicsStateScope(const GraphicsStateScope&) = delete;
    GraphicsStateScope& operator=(const GraphicsStateScope&) = delete;

private:
    Context& ctx_;
};

// Groups drawing so it composites onto what lies below as one picture (a
// knockout drawn inside with destination-out cuts only the layer). The layer
// always closes, also when drawing throws.
class TransparencyLayer {
public:
    explicit TransparencyLayer(Context& ctx, double alpha = 1.0);
    ~TransparencyLayer();
    TransparencyLayer(const TransparencyLayer&) = delete;
    TransparencyLayer& operator=(const TransparencyLayer&) = delete;

private:
    Context& ctx_;
    double alpha_;
};

// Draws into a new transparent bitmap of `points` at `scale`. User space is
// in points, y up unless `flipped`; the bitmap's context is current meanwhile.
std::shared_ptr<Bitmap> draw_bitmap(Size points, double scale, bool flipped,
                                    const std::function<void(Context&)>& draw);

cairo_operator_t to_cairo(Compositing op);

}  // namespace murvex::platform::graphics
