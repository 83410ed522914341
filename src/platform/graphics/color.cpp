/*
 * Maps appearance names to a base light or dark family by suffix, keeps one shared drawing
 * appearance that named colours resolve against, and implements fixed and provider-backed colours.
 * A dynamic colour holds its provider behind a shared_ptr, so copies, with_alpha copies included,
 * keep that pointer and same_as compares them by it. perform_as_current_drawing_appearance swaps
 * the shared appearance for one call and puts the old one back.
 */
#include "platform/graphics/color.hpp"

#include <algorithm>

namespace murvex::platform::graphics {

const char* const Appearance::LIGHT = "light";
const char* const Appearance::DARK = "dark";

namespace {

// The base appearance a name belongs to, or none for an unknown family.
std::optional<std::string> base_of(const std::string& name) {
    // "high_contrast_dark" ends with "dark" and maps to dark; a bare "dark" does too.
    auto ends_with = [&](const char* suffix) {
        const std::string s(suffix);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends_with("dark")) return std::string(Appearance::DARK);
    if (ends_with("light")) return std::string(Appearance::LIGHT);
    return std::nullopt;
}

Appearance& drawing_appearance() {
    // Created on first use, starting as light.
    static Appearance current = Appearance::light();
    return current;
}

}  // namespace

std::optional<std::string> Appearance::best_match(const std::vector<std::string>& names) const {
    // An exact name wins: "vibrant_light" against {"light", "vibrant_light"} returns
    // "vibrant_light"; against {"light", "dark"} it falls back to its base, "light".
    if (std::find(names.begin(), names.end(), name_) != names.end()) return name_;
    const auto base = base_of(name_);
    if (base && std::find(names.begin(), names.end(), *base) != names.end()) return base;
    return std::nullopt;
}

bool Appearance::is_dark() const {
    // "high_contrast_dark" matches dark through its base; a name without either suffix matches
    // nothing and is not dark.
    return best_match({LIGHT, DARK}) == std::optional<std::string>(DARK);
}

const Appearance& current_drawing_appearance() { return drawing_appearance(); }

void perform_as_current_drawing_appearance(const Appearance& appearance, const std::function<void()>& fn) {
    // The destructor restores the saved appearance, also when fn throws.
    struct Restore {
        Appearance saved = drawing_appearance();
        ~Restore() { drawing_appearance() = saved; }
    } restore;
    drawing_appearance() = appearance;
    fn();
}

Color Color::srgb(double r, double g, double b, double a) {
    Color c;
    c.fixed_ = {r, g, b, a};
    return c;
}

Color Color::hex(unsigned rgb, double a) {
    // 0x336699 gives 51/255, 102/255, 153/255, that is 0.2, 0.4, 0.6.
    return srgb(((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, a);
}

Color Color::dynamic(std::string name, Provider provider) {
    Color c;
    c.name_ = std::move(name);
    c.provider_ = std::make_shared<const Provider>(std::move(provider));
    return c;
}

Color Color::separator() {
    // Built once, so every caller shares one provider and same_as holds between them.
    static const Color sep = dynamic("separatorColor", [](const Appearance& a) {
        return a.is_dark() ? Rgba{1, 1, 1, 0.1} : Rgba{0, 0, 0, 0.1};
    });
    return sep;
}

Color Color::link() {
    static const Color link = dynamic("linkColor", [](const Appearance& a) {
        return a.is_dark() ? Rgba{0.255, 0.612, 1.0, 1} : Rgba{0.0, 0.408, 0.855, 1};
    });
    return link;
}

Color Color::with_alpha(double alpha) const {
    Color c = *this;
    c.alpha_override_ = alpha;
    return c;
}

Rgba Color::resolve(const Appearance& appearance) const {
    // The provider runs on each call, so the value follows the appearance at draw time.
    Rgba v = provider_ ? (*provider_)(appearance) : fixed_;
    if (alpha_override_) v.a = *alpha_override_;
    return v;
}

bool Color::same_as(const Color& o) const {
    // Dynamic colours match only when they share a provider and alpha override; two separately
    // made ones with the same name differ, and a dynamic colour never matches a fixed one.
    if (provider_ || o.provider_) return provider_ == o.provider_ && alpha_override_ == o.alpha_override_;
    // Fixed colours ignore the appearance, so any one compares their channels, alpha override
    // included.
    return resolve(Appearance::light()) == o.resolve(Appearance::light());
}

}  // namespace murvex::platform::graphics
