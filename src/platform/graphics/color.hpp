// Colours: explicit sRGB values, and named colours whose value depends on the
// appearance they are drawn in (resolved at draw time, never at creation).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murvex::platform::graphics {

// An appearance by name. The two base appearances are "light" and "dark";
// variants ("high_contrast_dark", "vibrant_light") follow the base they name.
class Appearance {
public:
    static const char* const LIGHT;
    static const char* const DARK;

    Appearance() : name_(LIGHT) {}
    explicit Appearance(std::string name) : name_(std::move(name)) {}
    static Appearance light() { return Appearance(LIGHT); }
    static Appearance dark() { return Appearance(DARK); }

    const std::string& name() const { return name_; }
    // The first of `names` this appearance matches, or none.
    std::optional<std::string> best_match(const std::vector<std::string>& names) const;
    // True when the best match between light and dark is dark.
    bool is_dark() const;
    bool operator==(const Appearance& o) const { return name_ == o.name_; }

private:
    std::string name_;
};

// The appearance named colours resolve against while drawing (main thread).
const Appearance& current_drawing_appearance();
// Runs `fn` with `appearance` as the drawing appearance, restoring the old one
// also when `fn` throws.
void perform_as_current_drawing_appearance(const Appearance& appearance, const std::function<void()>& fn);

// A resolved colour: sRGB channels 0..1, straight (not premultiplied) alpha.
struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
    bool operator==(const Rgba&) const = default;
};

class Color {
public:
    using Provider = std::function<Rgba(const Appearance&)>;

    Color() = default;  // opaque black
    static Color srgb(double r, double g, double b, double a = 1.0);
    // 0xRRGGBB
    static Color hex(unsigned rgb, double a = 1.0);
    // A named colour whose value comes from `provider` at draw time.
    static Color dynamic(std::string name, Provider provider);

    static Color clear() { return srgb(0, 0, 0, 0); }
    static Color black() { return srgb(0, 0, 0); }
    static Color white() { return srgb(1, 1, 1); }
    // The system's hairline colour between content areas, per appearance.
    static Color separator();
    // The system's link colour for text links.
    static Color link();

    // The same colour with `alpha` in place of its own (never multiplied).
    Color with_alpha(double alpha) const;

    bool is_dynamic() const { return provider_ != nullptr; }
    const std::string& name() const { return name_; }
    // Value under `appearance`; the current drawing appearance by default.
    Rgba resolve(const Appearance& appearance) const;
    Rgba resolve() const { return resolve(current_drawing_appearance()); }
    // Two colours are the same object when they share a provider (named
    // colours) or have equal channels (fixed colours).
    bool same_as(const Color& o) const;

private:
    Rgba fixed_;
    std::string name_;
    std::shared_ptr<const Provider> provider_;
    std::optional<double> alpha_override_;
};

}  // namespace murvex::platform::graphics
