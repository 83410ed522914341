/*
 * Builds Font values from a family, size and weight, or from a PostScript name looked up through
 * Fontconfig, and measures them through one shared 72-dpi Pango context. Each Font owns a Pango
 * description made at construction. Its metrics are read lazily on first request and cached in a
 * shared block that copies made afterwards also see. Platform weights from -1 to 1 map to Pango's
 * 100 to 1000 scale by piecewise linear interpolation, while fonts found by PostScript name carry
 * the OpenType weight Fontconfig reports.
 */
#include "platform/graphics/font.hpp"

#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <pango/pangocairo.h>

#include <array>
#include <cmath>
#include <map>
#include <utility>

namespace murvex::platform::graphics {

const char* const Font::SYSTEM_FAMILY = "Inter Display, DejaVu Sans";
const char* const Font::MONOSPACED_FAMILY = "DejaVu Sans Mono";

namespace {

struct Face {
    std::string family;
    int weight;
};

// Results are cached per name for the process, failures included, so a missing name costs one
// Fontconfig query. Only the first listed match is used. Its weight falls back to regular when
// absent and is converted to the OpenType scale so it can serve directly as a Pango weight. No
// family string means no face.
std::optional<Face> find_postscript_face(const std::string& name) {
    static std::map<std::string, std::optional<Face>> cache;
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    std::optional<Face> face;
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, FC_STYLE, nullptr);
    FcFontSet* set = FcFontList(nullptr, pat, os);
    if (set && set->nfont > 0) {
        FcChar8* family = nullptr;
        int fc_weight = FC_WEIGHT_REGULAR;
        FcPatternGetInteger(set->fonts[0], FC_WEIGHT, 0, &fc_weight);
        if (FcPatternGetString(set->fonts[0], FC_FAMILY, 0, &family) == FcResultMatch)
            face = Face{reinterpret_cast<const char*>(family), FcWeightToOpenType(fc_weight)};
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    cache[name] = face;
    return face;
}

// Reads xMin, yMin, xMax, yMax and units-per-em from the face's 'head' table.
Rect header_glyph_box(PangoContext* ctx, const PangoFontDescription* desc, double size) {
    PangoFont* font = pango_context_load_font(ctx, desc);
    if (!font) return {};
    Rect box;
    hb_font_t* hb = pango_font_get_hb_font(font);
    hb_blob_t* head = hb ? hb_face_reference_table(hb_font_get_face(hb), HB_TAG('h', 'e', 'a', 'd')) : nullptr;
    unsigned length = 0;
    const char* data = head ? hb_blob_get_data(head, &length) : nullptr;
    // Offset 42 plus its two bytes reaches 44. A shorter or missing table, or a font that fails to
    // load, leaves the box empty.
    if (data && length >= 44) {
        auto u16 = [&](unsigned at) { return unsigned(static_cast<unsigned char>(data[at]) << 8 | static_cast<unsigned char>(data[at + 1])); };
        auto s16 = [&](unsigned at) { return static_cast<int16_t>(u16(at)); };
        const double per_em = u16(18);
        if (per_em > 0) {
            const double k = size / per_em;
            // Offsets 36 to 42 hold xMin, yMin, xMax and yMax as signed big-endian font units,
            // scaled by size over units-per-em. For example, a 12-point face with 2048 units and
            // xMin -200 starts at about -1.17.
            box = Rect(s16(36) * k, s16(38) * k, (s16(40) - s16(36)) * k, (s16(42) - s16(38)) * k);
        }
    }
    if (head) hb_blob_destroy(head);
    g_object_unref(font);
    return box;
}

}  // namespace

int pango_weight_for(double weight) {
    static constexpr std::array<std::pair<double, int>, 9> table{{{-1.0, 100}, {-0.6, 200}, {-0.4, 300},
                                                                  {0.0, 400}, {0.23, 500}, {0.3, 600},
                                                                  {0.4, 700}, {0.56, 800}, {0.62, 900}}};
    if (weight <= table.front().first) return table.front().second;
    for (std::size_t i = 1; i < table.size(); ++i) {
        if (weight <= table[i].first) {
            const auto [w0, p0] = table[i - 1];
            const auto [w1, p1] = table[i];
            return int(std::lround(p0 + (p1 - p0) * (weight - w0) / (w1 - w0)));
        }
    }
    // Past the last row the slope continues at 263 per unit, capped at 1000: 1.0 gives 900 + 0.38
    // × 263 ≈ 999.9, rounded to 1000.
    return std::min(1000, int(std::lround(900 + (weight - 0.62) * 263)));
}

PangoContext* text_context() {
    // Built once on first call and never freed. As a function-local static it is initialised only
    // once even if first calls race.
    static PangoContext* ctx = [] {
        PangoFontMap* map = pango_cairo_font_map_new();
        PangoContext* c = pango_font_map_create_context(map);
        // The context keeps its own reference to the map, so dropping ours leaves the map alive
        // with it.
        g_object_unref(map);
        pango_cairo_context_set_resolution(c, 72.0);
        cairo_font_options_t* opts = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(c, opts);
        cairo_font_options_destroy(opts);
        pango_context_set_round_glyph_positions(c, FALSE);
        return c;
    }();
    return ctx;
}

Font::Font(std::string family, double size, int pango_weight)
    : family_(std::move(family)), size_(size), pango_weight_(pango_weight) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, family_.c_str());
    // Absolute size is in device units times PANGO_SCALE. At the context's 72 dpi, one device unit
    // is one point.
    pango_font_description_set_absolute_size(d, size_ * PANGO_SCALE);
    pango_font_description_set_weight(d, static_cast<PangoWeight>(pango_weight_));
    desc_.reset(d, pango_font_description_free);
}

std::optional<Font> Font::named(const std::string& postscript_name, double size) {
    auto face = find_postscript_face(postscript_name);
    if (!face) return std::nullopt;
    // Fontconfig's OpenType weight becomes the Pango weight directly. postscript_ keeps the name
    // asked for, not the family found.
    Font f(face->family, size, face->weight);
    f.postscript_ = postscript_name;
    return f;
}

Font Font::system(double size, double weight) { return Font(SYSTEM_FAMILY, size, pango_weight_for(weight)); }
Font Font::system_monospaced_digits(double size, double weight) { return system(size, weight).with_tabular_digits(); }
Font Font::monospaced(double size, double weight) { return Font(MONOSPACED_FAMILY, size, pango_weight_for(weight)); }
Font Font::family(const std::string& family, double size, double weight) {
    return Font(family, size, pango_weight_for(weight));
}

// A plain copy shares the description and any cached metrics, which stay valid since neither
// depends on tabular_.
Font Font::with_tabular_digits() const {
    Font f = *this;
    f.tabular_ = true;
    return f;
}

Font Font::with_size(double size) const {
    // Built afresh rather than copied, so the new size gets its own description and metrics cache.
    Font f(family_, size, pango_weight_);
    f.postscript_ = postscript_;
    f.tabular_ = tabular_;
    return f;
}

bool Font::operator==(const Font& o) const {
    // postscript_ is not compared, so a named font equals a family font with the same family, size
    // and weight.
    return family_ == o.family_ && size_ == o.size_ && pango_weight_ == o.pango_weight_ && tabular_ == o.tabular_;
}

const Font::Metrics& Font::metrics() const {
    if (metrics_) return *metrics_;
    auto m = std::make_shared<Metrics>();
    PangoContext* ctx = text_context();
    PangoFontMetrics* fm = pango_context_get_metrics(ctx, desc_.get(), nullptr);
    // Pango reports both values as positive; descender() negates descent to place it below the
    // baseline.
    m->ascent = pango_font_metrics_get_ascent(fm) / double(PANGO_SCALE);
    m->descent = pango_font_metrics_get_descent(fm) / double(PANGO_SCALE);
    pango_font_metrics_unref(fm);
    // Cap and x heights from the ink of "H" and "x".
    PangoLayout* layout = pango_layout_new(ctx);
    pango_layout_set_font_description(layout, desc_.get());
    // Ink extents cover painted glyph area rather than the logical line, so "H" yields the cap
    // height and "x" the x-height.
    auto ink_height = [&](const char* s) {
        pango_layout_set_text(layout, s, -1);
        PangoRectangle ink;
        pango_layout_get_extents(layout, &ink, nullptr);
        return ink.height / double(PANGO_SCALE);
    };
    m->cap = ink_height("H");
    m->x = ink_height("x");
    g_object_unref(layout);
    m->glyph_box = header_glyph_box(ctx, desc_.get(), size_);
    metrics_ = m;
    return *metrics_;
}

double Font::ascender() const { return metrics().ascent; }
double Font::descender() const { return -metrics().descent; }
double Font::line_height() const { return metrics().ascent + metrics().descent; }
double Font::cap_height() const { return metrics().cap; }
double Font::x_height() const { return metrics().x; }
Rect Font::bounding_rect_for_font() const { return metrics().glyph_box; }

}  // namespace murvex::platform::graphics

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, Pango and Cairo keep font caches for the life of the process
// (and Pango a worker thread); LeakSanitizer would report them at exit. The
// price: a Pango object we forgot to free would be hidden as well.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libharfbuzz.so\n";
}
#endif
