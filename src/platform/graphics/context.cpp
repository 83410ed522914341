/*
 * Wraps Cairo. Bitmap owns an image surface through a shared_ptr whose deleter is
 * cairo_surface_destroy; Context borrows a cairo_t and keeps its own colours, compositing and flip
 * in a stack pushed and popped together with cairo_save and cairo_restore. One process-wide slot
 * holds the current context, which ContextScope sets and puts back. Colours resolve to Rgba when
 * set and reach Cairo only through use_fill or use_stroke. draw_bitmap chains these: new bitmap,
 * transform, current context, caller's drawing. PNG loads go through adopt_png, which converts
 * each image to ARGB32.
 */
#include "platform/graphics/context.hpp"

#include <cmath>
#include <stdexcept>

namespace murvex::platform::graphics {

namespace {

// Null outside any ContextScope.
Context*& current_slot() {
    static Context* current = nullptr;
    return current;
}

// The surface is destroyed when the last copy of the pointer goes.
std::shared_ptr<cairo_surface_t> own(cairo_surface_t* s) {
    return std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
}

// PNG write callback: appends each chunk to the string passed as closure and never fails.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

struct ByteReader {
    std::string_view bytes;
    std::size_t pos = 0;
};

cairo_status_t read_bytes(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<ByteReader*>(closure);
    // Fails instead of reading short when fewer than `length` bytes remain; pos never passes the
    // size, so the subtraction cannot wrap.
    if (r->bytes.size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->bytes.data() + r->pos, length, data);
    r->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

std::shared_ptr<Bitmap> adopt_png(cairo_surface_t* s) {
    // A failed load still yields a surface object, which is released before returning null.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    // Normalise to ARGB32 so pixel reads and tinting see one format.
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, s, 0, 0);
    // SOURCE copies pixels, alpha included, instead of blending onto the new surface.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    // The point size equals the pixel size, so the loaded bitmap has scale 1.
    return std::make_shared<Bitmap>(argb, Size{double(w), double(h)});
}

}  // namespace

cairo_operator_t to_cairo(Compositing op) {
    switch (op) {
        case Compositing::source_over: return CAIRO_OPERATOR_OVER;
        case Compositing::copy: return CAIRO_OPERATOR_SOURCE;
        case Compositing::clear: return CAIRO_OPERATOR_CLEAR;
        case Compositing::source_in: return CAIRO_OPERATOR_IN;
        case Compositing::source_out: return CAIRO_OPERATOR_OUT;
        case Compositing::source_atop: return CAIRO_OPERATOR_ATOP;
        case Compositing::destination_over: return CAIRO_OPERATOR_DEST_OVER;
        case Compositing::destination_in: return CAIRO_OPERATOR_DEST_IN;
        case Compositing::destination_out: return CAIRO_OPERATOR_DEST_OUT;
        case Compositing::destination_atop: return CAIRO_OPERATOR_DEST_ATOP;
    }
    // Reached only for a value outside the enumerators.
    return CAIRO_OPERATOR_OVER;
}

// ---- Bitmap

Bitmap::Bitmap(int pixel_width, int pixel_height, Size point_size)
    : surface_(own(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixel_width, pixel_height))),
      point_size_(point_size) {
    // Cairo reports a failed allocation through the status, not a null pointer; it becomes an
    // exception here.
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("bitmap allocation failed");
}

// Takes ownership; the surface is destroyed with the last Bitmap copy of it.
Bitmap::Bitmap(cairo_surface_t* adopted, Size point_size) : surface_(own(adopted)), point_size_(point_size) {}

std::shared_ptr<Bitmap> Bitmap::from_png_file(const std::filesystem::path& path) {
    return adopt_png(cairo_image_surface_create_from_png(path.c_str()));
}

std::shared_ptr<Bitmap> Bitmap::from_png_bytes(std::string_view bytes) {
    ByteReader reader{bytes};
    return adopt_png(cairo_image_surface_create_from_png_stream(read_bytes, &reader));
}

int Bitmap::pixel_width() const { return cairo_image_surface_get_width(surface_.get()); }
int Bitmap::pixel_height() const { return cairo_image_surface_get_height(surface_.get()); }

Pixel Bitmap::pixel_at(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixel_width() || y >= pixel_height()) return {};
    // Flushes pending drawing into the data before reading it.
    cairo_surface_flush(surface_.get());
    const unsigned char* row = cairo_image_surface_get_data(surface_.get()) +
                               static_cast<std::size_t>(y) * cairo_image_surface_get_stride(surface_.get());
    // ARGB32 is a native-endian 32-bit word with alpha in the top byte.
    const auto px = reinterpret_cast<const std::uint32_t*>(row)[x];
    const unsigned a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
    // A fully transparent pixel would divide by zero below.
    if (a == 0) return {0, 0, 0, 0};
    // Un-premultiplies with rounding: a=128 and stored r=64 give (16320+64)/128 = 128; min caps
    // the result at 255.
    auto un = [a](unsigned c) { return std::min(255u, (c * 255 + a / 2) / a); };
    return {un(r), un(g), un(b), a};
}

bool Bitmap::write_png(const std::filesystem::path& path) const {
    return cairo_surface_write_to_png(surface_.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::string Bitmap::png_bytes() const {
    std::string out;
    // The write status is ignored; the string holds whatever was written.
    cairo_surface_write_to_png_stream(surface_.get(), append_bytes, &out);
    return out;
}

// ---- Context

Context::Context(cairo_t* cr, double backing_scale, bool flipped) : cr_(cr), scale_(backing_scale) {
    state_.flipped = flipped;
}

Context* Context::current() { return current_slot(); }

void Context::set_color(const Color& c) {
    // Resolved now, so a later appearance change does not alter this colour.
    state_.fill = state_.stroke = c.resolve();
}
void Context::set_fill(const Color& c) { state_.fill = c.resolve(); }
void Context::set_stroke(const Color& c) { state_.stroke = c.resolve(); }

void Context::set_compositing(Compositing op) {
    state_.op = op;
    // Set on Cairo at once, and reapplied by use_fill and use_stroke before each draw.
    cairo_set_operator(cr_, to_cairo(op));
}

void Context::save() {
    // Both stacks grow together so each restore pops one of each.
    saved_.push_back(state_);
    cairo_save(cr_);
}

void Context::restore() {
    // An unbalanced restore is ignored and Cairo is left as is.
    if (saved_.empty()) return;
    state_ = saved_.back();
    saved_.pop_back();
    cairo_restore(cr_);
}

void Context::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }
void Context::scale_by(double sx, double sy) { cairo_scale(cr_, sx, sy); }

void Context::clip_to_rect(const Rect& r) {
    // Discards any pending path so only this rectangle is clipped to.
    cairo_new_path(cr_);
    cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
    cairo_clip(cr_);
}

void Context::fill_rect(const Rect& r) {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
    // Source and operator are set just before filling, since other drawing may have changed
    // Cairo's.
    use_fill();
    cairo_fill(cr_);
}

void Context::use_fill() {
    cairo_set_source_rgba(cr_, state_.fill.r, state_.fill.g, state_.fill.b, state_.fill.a);
    cairo_set_operator(cr_, to_cairo(state_.op));
}

void Context::use_stroke() {
    cairo_set_source_rgba(cr_, state_.stroke.r, state_.stroke.g, state_.stroke.b, state_.stroke.a);
    cairo_set_operator(cr_, to_cairo(state_.op));
}

// Keeps the previous context, so scopes nest and unwind in order.
ContextScope::ContextScope(Context& ctx) : previous_(current_slot()) { current_slot() = &ctx; }
ContextScope::~ContextScope() { current_slot() = previous_; }

TransparencyLayer::TransparencyLayer(Context& ctx, double alpha) : ctx_(ctx), alpha_(alpha) {
    ctx_.save();
    // Drawing now goes into a temporary group; inside it compositing starts as source_over.
    cairo_push_group(ctx_.cairo());
    ctx_.set_compositing(Compositing::source_over);
}

TransparencyLayer::~TransparencyLayer() {
    // The group becomes the source and is painted over what lies below at alpha_; the restore
    // after it undoes the constructor's save.
    cairo_pop_group_to_source(ctx_.cairo());
    cairo_set_operator(ctx_.cairo(), CAIRO_OPERATOR_OVER);
    cairo_paint_with_alpha(ctx_.cairo(), alpha_);
    ctx_.restore();
}

std::shared_ptr<Bitmap> draw_bitmap(Size points, double scale, bool flipped,
                                    const std::function<void(Context&)>& draw) {
    // 10.4 points at scale 2 gives 20.8, rounded to 21 pixels; a zero size still gets 1 pixel.
    const int pw = std::max(1, int(std::lround(points.width * scale)));
    const int ph = std::max(1, int(std::lround(points.height * scale)));
    auto bmp = std::make_shared<Bitmap>(pw, ph, points);
    cairo_t* cr = cairo_create(bmp->surface());
    // Destroys the Cairo context on every exit, also when draw throws; the bitmap's surface lives
    // on.
    struct Destroy {
        cairo_t* cr;
        ~Destroy() { cairo_destroy(cr); }
    } destroy{cr};
    // Scaling first puts all later coordinates in points.
    cairo_scale(cr, scale, scale);
    if (!flipped) {
        // Moves the origin to the bottom and mirrors y, so y=0 lands on the bottom row and
        // y=height on the top.
        cairo_translate(cr, 0, points.height);
        cairo_scale(cr, 1, -1);
    }
    Context ctx(cr, scale, flipped);
    ContextScope scope(ctx);
    // Locals unwind in reverse, so the previous current context comes back before cr is destroyed.
    draw(ctx);
    // Flushes so reads of the pixel data see the finished drawing.
    cairo_surface_flush(bmp->surface());
    return bmp;
}

}  // namespace murvex::platform::graphics
