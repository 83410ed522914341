// One laid-out attributed string: paragraphs as Pango layouts stacked in a
// flipped (y down) frame, with the boxes of their text blocks. Measuring and
// drawing both read this, so a measured height is the drawn height.
#pragma once

#include <pango/pango.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/attributed_string.hpp"
#include "platform/graphics/context.hpp"

namespace murvex::platform::graphics {

class TextLayout {
public:
    // `width` <= 0 lays out without a width limit. Colours resolve now,
    // against the current drawing appearance.
    TextLayout(const AttributedString& text, double width);
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    Size size() const { return size_; }
    // Draws with the layout's top-left at `origin`; the context's user space
    // must be flipped (y down). `draw_flipped_at` takes care of either case.
    void draw(Context& ctx, Point origin) const;
    // Draws with its top-left at `top_left` in the context's own coordinates;
    // in an unflipped context `top_left` is the top edge (largest y).
    void draw_upright(Context& ctx, Point top_left) const;

    // Byte index of the character nearest to `p` (layout coordinates).
    std::size_t index_at(Point p) const;
    // The link under `p`, when `p` is over linked text.
    std::optional<std::string> link_at(Point p) const;
    // The caret's rectangle before byte `index` (layout coordinates).
    Rect caret_rect(std::size_t index) const;
    // Rectangles covering bytes [start, end).
    std::vector<Rect> selection_rects(std::size_t start, std::size_t end) const;
    // Number of visual lines.
    int line_count() const;

private:
    struct Paragraph {
        PangoLayout* layout = nullptr;
        std::size_t start = 0;  // byte offset of the paragraph in the text
        std::size_t end = 0;
        double x = 0;
        double y = 0;
        double height = 0;
    };
    struct BlockBox {
        std::shared_ptr<const TextBlock> block;
        Rect border_box;  // outside of the border, inside the margin
    };
    const Paragraph* paragraph_at_y(double y) const;

    AttributedString text_;
    std::vector<Paragraph> paragraphs_;
    std::vector<BlockBox> blocks_;
    Size size_;
    bool clip_lines_ = false;
};

}  // namespace murvex::platform::graphics
