// Text with runs of attributes (font, colour, paragraph style, link,
// underline), measured and drawn through one layout so a measured size is
// the size drawn.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/color.hpp"
#include "platform/graphics/font.hpp"
#include "platform/graphics/geometry.hpp"

namespace murvex::platform::graphics {

enum class TextAlignment { natural, left, center, right, justified };
enum class LineBreakMode { word_wrap, char_wrap, clip, truncate_tail, truncate_head, truncate_middle };
enum class UnderlineStyle { none, single, thick, double_line };

// A box around consecutive paragraphs that share it: margin outside the
// border, padding inside it, each per edge. Widths in points, or a
// percentage of the container's width.
struct TextBlock {
    EdgeInsets margin;
    EdgeInsets border;
    EdgeInsets padding;
    Color border_color = Color::black();
    std::optional<Color> background;
    std::optional<double> width_percent;
};

struct ParagraphStyle {
    double line_spacing = 0;              // added between lines
    double paragraph_spacing = 0;         // after the paragraph
    double paragraph_spacing_before = 0;  // before it (not before the first)
    double first_line_head_indent = 0;
    double head_indent = 0;
    double tail_indent = 0;  // <= 0: inset from the trailing edge; > 0: line end from the leading edge
    double minimum_line_height = 0;
    double line_height_multiple = 0;
    TextAlignment alignment = TextAlignment::natural;
    LineBreakMode line_break = LineBreakMode::word_wrap;
    std::optional<double> tab_stop;  // one left-aligned tab stop, from the leading edge
    double default_tab_interval = 28;
    // Outermost first; the innermost block frames the paragraph.
    std::vector<std::shared_ptr<const TextBlock>> text_blocks;
};

struct TextAttributes {
    std::optional<Font> font;  // system 12 pt when none
    std::optional<Color> color;  // black when none
    std::optional<Color> background;
    std::shared_ptr<const ParagraphStyle> paragraph;
    std::optional<std::string> link;
    UnderlineStyle underline = UnderlineStyle::none;
    std::optional<Color> underline_color;
    std::optional<double> kern;
    std::optional<std::string> cursor;  // a cursor name shown over the run ("pointing_hand")
};

// Whether two runs would look and behave alike (adjacent ones can merge).
bool same_attributes(const TextAttributes& a, const TextAttributes& b);

// Options for measuring in a bounded size.
enum class MeasureOptions { line_fragment_origin, single_line };

class AttributedString {
public:
    struct Run {
        std::size_t start = 0;  // byte offsets into text()
        std::size_t end = 0;
        TextAttributes attributes;
    };

    AttributedString() = default;
    explicit AttributedString(std::string text, TextAttributes attributes = {});

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    const std::vector<Run>& runs() const { return runs_; }

    AttributedString& append(const std::string& text, const TextAttributes& attributes = {});
    AttributedString& append(const AttributedString& other);
    // Replaces the attributes of bytes [start, start + length).
    void set_attributes(std::size_t start, std::size_t length, const TextAttributes& attributes);
    // Changes the attributes of bytes [start, start + length) in place.
    template <typename Fn>
    void update_attributes(std::size_t start, std::size_t length, Fn&& fn) {
        split_at(start);
        split_at(start + length);
        for (auto& r : runs_)
            if (r.start >= start && r.end <= start + length) fn(r.attributes);
    }
    const TextAttributes& attributes_at(std::size_t byte_index) const;

    // Unbounded size: lines break at newlines only.
    Size size() const;
    // Bounding rectangle when laid out in `bounds` (width limits lines; a
    // height of 0 means unlimited). The origin is the layout's top-left.
    Rect bounding_rect(Size bounds, MeasureOptions options = MeasureOptions::line_fragment_origin) const;

    // Draws with the current context. At a point: the lower-left of the line
    // box in views whose y grows up, its upper-left in flipped views. In a
    // rectangle: wrapped to its width, from its top, clipped to it.
    void draw_at_point(Point p) const;
    void draw_in_rect(const Rect& r) const;

private:
    void split_at(std::size_t pos);
    std::string text_;
    std::vector<Run> runs_;
};

}  // namespace murvex::platform::graphics
