// Fonts by family, size, weight and tabular digits, laid out with Pango at 72
// dpi so one point is one unit of user space. Weights use the platform scale
// (-1 to 1: regular 0, medium 0.23, semibold 0.3, bold 0.4).
#pragma once

#include <pango/pango.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/geometry.hpp"

namespace murvex::platform::graphics {

namespace font_weight {
inline constexpr double ULTRA_LIGHT = -0.8;
inline constexpr double THIN = -0.6;
inline constexpr double LIGHT = -0.4;
inline constexpr double REGULAR = 0.0;
inline constexpr double MEDIUM = 0.23;
inline constexpr double SEMIBOLD = 0.3;
inline constexpr double BOLD = 0.4;
inline constexpr double HEAVY = 0.56;
inline constexpr double BLACK = 0.62;
}  // namespace font_weight

class Font {
public:
    // The system UI face and the system monospaced face on this platform.
    static const char* const SYSTEM_FAMILY;
    static const char* const MONOSPACED_FAMILY;

    // A face by its exact PostScript name ("Inter-SemiBold"), or none when no
    // installed face carries that name.
    static std::optional<Font> named(const std::string& postscript_name, double size);
    static Font system(double size, double weight = font_weight::REGULAR);
    static Font system_monospaced_digits(double size, double weight = font_weight::REGULAR);
    static Font monospaced(double size, double weight = font_weight::REGULAR);
    static Font family(const std::string& family, double size, double weight = font_weight::REGULAR);

    Font with_tabular_digits() const;
    Font with_size(double size) const;

    double point_size() const { return size_; }
    const std::string& family_name() const { return family_; }
    // The PostScript name asked for, or empty for a family font.
    const std::string& postscript_name() const { return postscript_; }
    int pango_weight() const { return pango_weight_; }
    bool tabular_digits() const { return tabular_; }

    // Metrics in points; descender is negative (below the baseline).
    double ascender() const;
    double descender() const;
    double line_height() const;  // ascender - descender
    double cap_height() const;
    double x_height() const;
    // The box over all the face's glyphs (from its header), origin at the
    // baseline: y runs up, so the origin's y is at or below 0.
    Rect bounding_rect_for_font() const;

    // Owned by the font; valid while it lives.
    const PangoFontDescription* description() const { return desc_.get(); }

    bool operator==(const Font& o) const;

private:
    Font(std::string family, double size, int pango_weight);
    struct Metrics {
        double ascent = 0, descent = 0, cap = 0, x = 0;
        Rect glyph_box;
    };
    const Metrics& metrics() const;

    std::string family_;
    std::string postscript_;
    double size_ = 12;
    int pango_weight_ = PANGO_WEIGHT_NORMAL;
    bool tabular_ = false;
    std::shared_ptr<PangoFontDescription> desc_;
    mutable std::shared_ptr<Metrics> metrics_;
};

// Platform weight (-1..1) to a CSS/Pango weight (100..1000).
int pango_weight_for(double weight);

// The one Pango context every layout is made in: 72 dpi, no hinting and
// unrounded glyph positions, so a measured layout draws at the same size at
// any backing scale.
PangoContext* text_context();

}  // namespace murvex::platform::graphics
