/*
 * Loads PNGs into Images whose bitmaps are tagged with point sizes, picks the bitmap whose pixel
 * density suits a context's backing scale, and draws all or part of it with Cairo into a
 * destination rectangle. A representation's density is its pixel width over the image's point
 * width. Template images are drawn as a mask in the context's fill colour. tinted() rasterises
 * each representation again with a colour laid over its coverage.
 */
#include "platform/graphics/image.hpp"

#include <algorithm>
#include <cmath>

namespace murvex::platform::graphics {

namespace {

// A null bitmap passes through as null. Point size is pixels over scale: a 64-pixel-wide PNG at
// scale 2 is 32 points wide, and the image takes that size.
std::shared_ptr<Image> single(std::shared_ptr<Bitmap> rep, double scale) {
    if (!rep) return nullptr;
    rep->set_point_size({rep->pixel_width() / scale, rep->pixel_height() / scale});
    auto img = std::make_shared<Image>(rep->point_size());
    img->add_representation(std::move(rep));
    return img;
}

}  // namespace

std::shared_ptr<Image> Image::from_png_file(const std::filesystem::path& path, double scale) {
    return single(Bitmap::from_png_file(path), scale);
}

std::shared_ptr<Image> Image::from_png_bytes(std::string_view bytes, double scale) {
    return single(Bitmap::from_png_bytes(bytes), scale);
}

std::shared_ptr<Image> Image::from_png_pair(const std::filesystem::path& one_x) {
    auto img = from_png_file(one_x);
    if (!img) return nullptr;
    auto two_x = one_x;
    two_x.replace_filename(one_x.stem().string() + "@2x" + one_x.extension().string());
    if (auto rep = Bitmap::from_png_file(two_x)) {
        rep->set_point_size(img->size());
        img->add_representation(std::move(rep));
    }
    return img;
}

std::shared_ptr<Bitmap> Image::best_representation(double scale) const {
    std::shared_ptr<Bitmap> best, largest;
    for (const auto& r : reps_) {
        // Density is pixels per point, or the bitmap's own scale when the image has no width. For
        // example, with 32- and 64-pixel bitmaps on a 32-point image, scale 1.5 picks the 64-pixel
        // one. Scale 3 finds none at or above and falls back to the largest. The 1e-9 lets exact
        // matches survive rounding.
        const double s = size_.width > 0 ? r->pixel_width() / size_.width : r->scale();
        const double bs = best ? (size_.width > 0 ? best->pixel_width() / size_.width : best->scale()) : 0;
        if (s + 1e-9 >= scale && (!best || s < bs)) best = r;
        if (!largest || r->pixel_width() > largest->pixel_width()) largest = r;
    }
    return best ? best : largest;
}

void Image::draw_in_rect(const Rect& dst, double opacity, Compositing op) const {
    if (auto* ctx = Context::current()) draw_in_rect(*ctx, dst, opacity, op);
}

void Image::draw_in_rect(Context& ctx, const Rect& dst, double opacity, Compositing op) const {
    draw_part(ctx, dst, {}, opacity, op);
}

void Image::draw_in_rect_from_rect(const Rect& dst, const Rect& src, Compositing op, double opacity) const {
    if (auto* ctx = Context::current()) draw_part(*ctx, dst, src, opacity, op);
}

void Image::draw_part(Context& ctx, const Rect& dst, const Rect& src, double opacity, Compositing op) const {
    auto rep = best_representation(ctx.backing_scale());
    if (!rep || dst.is_empty()) return;
    // The source part in the representation's whole pixels; a view of just
    // that part keeps filtering from pulling in its neighbours.
    const double kx = size_.width > 0 ? rep->pixel_width() / size_.width : 1.0;
    const double ky = size_.height > 0 ? rep->pixel_height() / size_.height : 1.0;
    const Rect whole(0, 0, rep->pixel_width(), rep->pixel_height());
    // The source is widened outward to whole pixels and cut to the bitmap: at 2 pixels per point,
    // src (10, 5, 7.5, 4) becomes (20, 10, 15, 8).
    const Rect part = src.is_empty() ? whole
                                     : Rect(std::floor(src.x() * kx), std::floor(src.y() * ky),
                                            std::ceil(src.width() * kx), std::ceil(src.height() * ky))
                                           .intersection(whole);
    if (part.is_empty()) return;
    cairo_surface_t* surface = cairo_surface_create_for_rectangle(rep->surface(), part.x(), part.y(), part.width(),
                                                                  part.height());
    cairo_t* cr = ctx.cairo();
    GraphicsStateScope state(ctx);
    // Images are stored top row first; in a y-up view, flip locally so the
    // picture stays upright.
    if (ctx.is_flipped()) {
        ctx.translate(dst.x(), dst.y());
    } else {
        // In y-up coordinates the first row must land at dst's top, so the origin moves to max_y
        // and y is mirrored.
        ctx.translate(dst.x(), dst.max_y());
        ctx.scale_by(1, -1);
    }
    // Maps the part's pixels onto dst's points, whatever their aspect ratios.
    ctx.scale_by(dst.width() / part.width(), dst.height() / part.height());
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);  // no fade to clear at the edges
    cairo_set_operator(cr, to_cairo(op));
    // Clipping to the part stops the padded extension from painting beyond dst.
    cairo_rectangle(cr, 0, 0, part.width(), part.height());
    cairo_clip(cr);
    if (template_) {
        const Rgba ink = ctx.fill();
        cairo_set_source_rgba(cr, ink.r, ink.g, ink.b, ink.a * opacity);
        // The bitmap's alpha serves as coverage for the fill colour, with opacity folded into that
        // colour's alpha.
        cairo_mask(cr, pattern);
    } else {
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, opacity);
    }
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(surface);
}

std::shared_ptr<Image> Image::tinted(const Color& tint) const {
    auto out = std::make_shared<Image>(size_);
    for (const auto& rep : reps_) {
        const double scale = size_.width > 0 ? rep->pixel_width() / size_.width : 1.0;
        // Each representation is redrawn at its own density through a one-bitmap Image, so that
        // bitmap is the one drawn. source_atop then paints the tint only where the image left
        // coverage.
        auto bmp = draw_bitmap(size_, scale, true, [&](Context& ctx) {
            Image plain(size_);
            plain.add_representation(rep);
            plain.draw_in_rect(ctx, {{0, 0}, size_});
            ctx.set_fill(tint);
            ctx.set_compositing(Compositing::source_atop);
            ctx.fill_rect({{0, 0}, size_});
        });
        out->add_representation(bmp);
    }
    return out;
}

Size fit_proportionally(Size content, Size box, bool allow_up) {
    if (content.width <= 0 || content.height <= 0) return {};
    // 200×100 into 100×100 gives k = 0.5 and 100×50. 50×20 would give k = 2 but is held at 1
    // unless allow_up. Zero or negative content gives an empty size.
    double k = std::min(box.width / content.width, box.height / content.height);
    if (!allow_up) k = std::min(k, 1.0);
    return {content.width * k, content.height * k};
}

Rect centred(Size size, const Rect& box) {
    // A size larger than the box gets a negative offset and overhangs it evenly on both sides.
    return {box.x() + (box.width() - size.width) / 2, box.y() + (box.height() - size.height) / 2, size.width,
            size.height};
}

}  // namespace murvex::platform::graphics
