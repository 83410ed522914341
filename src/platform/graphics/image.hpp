// Images with bitmap representations at 1x and 2x and a size in points.
// Drawing picks the representation that suits the context's backing scale,
// keeps the image upright in flipped views, and tints template images with
// the context's current fill colour.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/graphics/context.hpp"

namespace murvex::platform::graphics {

class Image {
public:
    explicit Image(Size size = {}) : size_(size) {}
    // One representation; the point size is the pixel size unless `scale` says
    // otherwise (2 for an "@2x" file). None when the data is not a PNG.
    static std::shared_ptr<Image> from_png_file(const std::filesystem::path& path, double scale = 1.0);
    static std::shared_ptr<Image> from_png_bytes(std::string_view bytes, double scale = 1.0);
    // The file and, when present, its "@2x" sibling.
    static std::shared_ptr<Image> from_png_pair(const std::filesystem::path& one_x);

    Size size() const { return size_; }
    void set_size(Size s) { size_ = s; }
    bool is_template() const { return template_; }
    void set_template(bool t) { template_ = t; }

    void add_representation(std::shared_ptr<Bitmap> rep) { reps_.push_back(std::move(rep)); }
    const std::vector<std::shared_ptr<Bitmap>>& representations() const { return reps_; }
    // The representation with the smallest scale at or above `scale`, else the largest.
    std::shared_ptr<Bitmap> best_representation(double scale) const;

    // Draws the image scaled into `dst` with the current context.
    void draw_in_rect(const Rect& dst, double opacity = 1.0,
                      Compositing op = Compositing::source_over) const;
    void draw_in_rect(Context& ctx, const Rect& dst, double opacity = 1.0,
                      Compositing op = Compositing::source_over) const;
    // Draws the part `src` of the image (in its points, y down from its top;
    // an empty rectangle means all of it) scaled into `dst`.
    void draw_in_rect_from_rect(const Rect& dst, const Rect& src, Compositing op, double opacity) const;
    void draw_at_point(Point p, double opacity = 1.0) const { draw_in_rect({p, size_}, opacity); }

    // A copy of a template image filled with `tint` over its coverage.
    std::shared_ptr<Image> tinted(const Color& tint) const;

private:
    void draw_part(Context& ctx, const Rect& dst, const Rect& src, double opacity, Compositing op) const;
    Size size_;
    bool template_ = false;
    std::vector<std::shared_ptr<Bitmap>> reps_;
};

// `content` scaled to fit `box` with its aspect ratio kept; never enlarged
// unless `allow_up`.
Size fit_proportionally(Size content, Size box, bool allow_up = false);
// A rectangle of `size` centred in `box`.
Rect centred(Size size, const Rect& box);

}  // namespace murvex::platform::graphics
