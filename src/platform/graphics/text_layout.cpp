/*
 * Lays out an AttributedString by splitting it at '\n' into paragraphs, turning each into its own
 * PangoLayout with attributes taken from the string's runs, and stacking them top to bottom in
 * y-down coordinates. Consecutive paragraphs that share the same innermost TextBlock are wrapped
 * in one bordered box. The constructor computes all positions, boxes and the total size once. draw
 * paints the block boxes first and then each layout at its stored offset. The hit-test, caret and
 * selection queries convert between byte offsets in the whole string and each layout's local
 * indices through Paragraph::start.
 */
#include "platform/graphics/text_layout.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace murvex::platform::graphics {

namespace {

// Pango measures in integer units of 1/PANGO_SCALE point, so every point value passes through this
// factor.
constexpr double kUnit = PANGO_SCALE;

// Rounds to the nearest unit. With a scale of 1024, 2.5 pt becomes 2560.
int units(double points) { return int(std::lround(points * kUnit)); }
double pts(int u) { return u / kUnit; }

// Scales a 0..1 colour component to Pango's 16-bit range, so 0.5 becomes lround(32767.5) = 32768.
// Values outside 0..1 saturate at 0 or 65535.
guint16 channel16(double c) { return guint16(std::lround(std::clamp(c, 0.0, 1.0) * 65535)); }

// Function-local statics are built on first use and then shared by every layout.
const Font& default_font() {
    static const Font f = Font::system(12);
    return f;
}

const ParagraphStyle& default_paragraph() {
    static const ParagraphStyle p;
    return p;
}

// Pango attribute ranges are byte offsets into the layout's own text. The list takes ownership of
// `a`.
void insert(PangoAttrList* list, PangoAttribute* a, std::size_t start, std::size_t end) {
    a->start_index = guint(start);
    a->end_index = guint(end);
    pango_attr_list_insert(list, a);
}

// Rebases each run onto the paragraph's byte range [pstart, pend). For example, run [5,20) with
// paragraph [10,30) is clipped to [10,20) and then shifted to local [0,10). Runs that do not
// overlap the paragraph clip to an empty range and are skipped.
PangoAttrList* attributes_for(const AttributedString& s, std::size_t pstart, std::size_t pend) {
    PangoAttrList* list = pango_attr_list_new();
    for (const auto& run : s.runs()) {
        const std::size_t a = std::max(run.start, pstart), b = std::min(run.end, pend);
        if (a >= b) continue;
        const std::size_t s0 = a - pstart, s1 = b - pstart;
        const TextAttributes& at = run.attributes;
        // Every overlapping run gets an explicit font and foreground colour, falling back to the
        // defaults when the run sets none.
        const Font& font = at.font ? *at.font : default_font();
        insert(list, pango_attr_font_desc_new(font.description()), s0, s1);
        if (font.tabular_digits()) insert(list, pango_attr_font_features_new("tnum 1"), s0, s1);
        const Rgba fg = (at.color ? *at.color : Color::black()).resolve();
        insert(list, pango_attr_foreground_new(channel16(fg.r), channel16(fg.g), channel16(fg.b)), s0, s1);
        // Alpha is clamped to at least 1, so a colour with zero alpha is passed to Pango as 1, not
        // 0.
        insert(list, pango_attr_foreground_alpha_new(std::max<guint16>(1, channel16(fg.a))), s0, s1);
        if (at.background) {
            const Rgba bg = at.background->resolve();
            insert(list, pango_attr_background_new(channel16(bg.r), channel16(bg.g), channel16(bg.b)), s0, s1);
            insert(list, pango_attr_background_alpha_new(std::max<guint16>(1, channel16(bg.a))), s0, s1);
        }
        if (at.underline != UnderlineStyle::none) {
            const PangoUnderline u = at.underline == UnderlineStyle::double_line ? PANGO_UNDERLINE_DOUBLE
                                     : at.underline == UnderlineStyle::thick     ? PANGO_UNDERLINE_SINGLE_LINE
                                                                                 : PANGO_UNDERLINE_SINGLE;
            insert(list, pango_attr_underline_new(u), s0, s1);
            if (at.underline_color) {
                const Rgba uc = at.underline_color->resolve();
                insert(list, pango_attr_underline_color_new(channel16(uc.r), channel16(uc.g), channel16(uc.b)), s0, s1);
            }
        }
        // Kern is given in points and converted to Pango units for letter spacing.
        if (at.kern) insert(list, pango_attr_letter_spacing_new(units(*at.kern)), s0, s1);
        // Each line-height attribute is added only when it is positive, and both can apply to the
        // same range.
        if (at.paragraph && at.paragraph->line_height_multiple > 0)
            insert(list, pango_attr_line_height_new(at.paragraph->line_height_multiple), s0, s1);
        if (at.paragraph && at.paragraph->minimum_line_height > 0)
            insert(list, pango_attr_line_height_new_absolute(units(at.paragraph->minimum_line_height)), s0, s1);
    }
    return list;
}

// The last entry of text_blocks counts as the innermost block. nullptr means the paragraph sits
// outside any box.
std::shared_ptr<const TextBlock> innermost_block(const ParagraphStyle& ps) {
    return ps.text_blocks.empty() ? nullptr : ps.text_blocks.back();
}


}  // namespace

TextLayout::TextLayout(const AttributedString& text, double width) : text_(text) {
    const std::string& s = text_.text();
    const bool limited = width > 0;
    double y = 0;
    double used_width = 0;
    std::shared_ptr<const TextBlock> open_block;
    double block_top = 0;
    double block_content_width = 0;
    std::size_t block_first_para = 0;

    // Finishes the open block: it adds bottom padding and border, records the border box, then
    // adds the bottom margin. Without a width limit, the box hugs its widest paragraph. For
    // example, inner 100 with border 1 and padding 4 on each side gives box_w = 110. With a limit,
    // width 300 and width_percent 50 give 150 minus the side margins.
    auto close_block = [&] {
        if (!open_block) return;
        const TextBlock& b = *open_block;
        double inner = 0;
        for (std::size_t i = block_first_para; i < paragraphs_.size(); ++i) {
            PangoRectangle logical;
            pango_layout_get_extents(paragraphs_[i].layout, nullptr, &logical);
            // paragraphs_[i].x already includes the block's left margin, border and padding.
            // Subtracting them measures each paragraph from the content edge, including its
            // indent.
            inner = std::max(inner, paragraphs_[i].x - (b.margin.left + b.border.left + b.padding.left) +
                                        pts(logical.x + logical.width));
        }
        y += b.padding.bottom + b.border.bottom;
        double box_w = limited ? (b.width_percent ? width * *b.width_percent / 100.0 : width) - b.margin.left - b.margin.right
                               : inner + b.border.left + b.padding.left + b.border.right + b.padding.right;
        // A full-width box is kept at least as wide as the content width recorded when the block
        // opened, plus border and padding.
        if (limited && !b.width_percent) box_w = std::max(box_w, block_content_width + b.border.left + b.border.right + b.padding.left + b.padding.right);
        blocks_.push_back({open_block, Rect(b.margin.left, block_top, box_w, y - block_top)});
        used_width = std::max(used_width, b.margin.left + box_w + b.margin.right);
        y += b.margin.bottom;
        open_block.reset();
    };

    std::size_t start = 0;
    bool first = true;
    // `<=` gives an empty string, or a text ending in '\n', a final empty paragraph. For example,
    // "a\n" yields [0,1) and [2,2). The loop ends at the break below.
    while (start <= s.size()) {
        std::size_t end = s.find('\n', start);
        if (end == std::string::npos) end = s.size();
        // Styles are read at the paragraph's first byte. An empty paragraph at the very end reads
        // the byte before it, and an empty string reads index 0.
        const auto& ps_ptr = text_.attributes_at(start < s.size() ? start : (start > 0 ? start - 1 : 0)).paragraph;
        const ParagraphStyle& ps = ps_ptr ? *ps_ptr : default_paragraph();

        auto block = innermost_block(ps);
        // Blocks are compared by pointer, so paragraphs sharing the same shared_ptr stay in one
        // box. Any change closes the current box before a new one opens.
        if (block != open_block) {
            close_block();
            if (block) {
                y += block->margin.top;
                block_top = y;
                // block_top is the outer border edge, just inside the top margin. y then moves
                // past the border and padding to where the content starts.
                y += block->border.top + block->padding.top;
                open_block = block;
                block_first_para = paragraphs_.size();
                const double box_w = limited ? (block->width_percent ? width * *block->width_percent / 100.0 : width) -
                                                   block->margin.left - block->margin.right
                                             : 0;
                block_content_width = limited ? box_w - block->border.left - block->border.right -
                                                    block->padding.left - block->padding.right
                                              : 0;
            }
        }
        // The first paragraph never gets space before it.
        if (!first) y += ps.paragraph_spacing_before;

        const double content_x = open_block ? open_block->margin.left + open_block->border.left + open_block->padding.left : 0;
        // A content width of 0 means no wrapping.
        const double content_w = open_block ? (limited ? block_content_width : 0) : (limited ? width : 0);

        Paragraph p;
        p.start = start;
        p.end = end;
        p.layout = pango_layout_new(text_context());
        PangoLayout* L = p.layout;
        pango_layout_set_text(L, s.data() + start, int(end - start));
        PangoAttrList* attrs = attributes_for(text_, start, end);
        pango_layout_set_attributes(L, attrs);
        // The layout keeps its own reference to the list, so the local one is dropped.
        pango_attr_list_unref(attrs);
        // An empty paragraph still takes the height of its font.
        const Font& pfont = text_.attributes_at(start < s.size() ? start : (start > 0 ? start - 1 : 0)).font
                                ? *text_.attributes_at(start < s.size() ? start : (start > 0 ? start - 1 : 0)).font
                                : default_font();
        // Setting a base font lets an empty paragraph, which has no run to carry a font, still
        // take that font's line height.
        pango_layout_set_font_description(L, pfont.description());

        // base is the smaller of the two indents. The paragraph is shifted right by base, and
        // set_indent applies the difference. For example, first 20 and head 10 give base 10 and
        // indent +10. First 0 and head 15 give base 0 and indent −15, a hanging indent.
        const double base = std::min(ps.first_line_head_indent, ps.head_indent);
        pango_layout_set_indent(L, units(ps.first_line_head_indent - ps.head_indent));
        double line_w = content_w > 0 ? content_w - base : 0;
        // A positive tail_indent is an absolute right edge measured from the content's left, so
        // the width is tail − base. Zero or negative is an offset from the right edge. With
        // content 300 and base 10, tail 250 gives 240 and tail −20 gives 270.
        if (content_w > 0) line_w = ps.tail_indent > 0 ? ps.tail_indent - base : line_w + ps.tail_indent;
        const bool truncates = ps.line_break == LineBreakMode::truncate_tail ||
                               ps.line_break == LineBreakMode::truncate_head ||
                               ps.line_break == LineBreakMode::truncate_middle;
        // Clip mode and unlimited widths set no width, so Pango never wraps or ellipsizes them.
        if (line_w > 0 && ps.line_break != LineBreakMode::clip) {
            // Round up so text measured at exactly this width is not wrapped or cut.
            pango_layout_set_width(L, int(std::ceil(line_w * kUnit)) + 1);
            pango_layout_set_wrap(L, ps.line_break == LineBreakMode::char_wrap ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
            if (truncates) {
                pango_layout_set_ellipsize(L, ps.line_break == LineBreakMode::truncate_head   ? PANGO_ELLIPSIZE_START
                                              : ps.line_break == LineBreakMode::truncate_middle ? PANGO_ELLIPSIZE_MIDDLE
                                                                                                : PANGO_ELLIPSIZE_END);
                // A height of −1 limits each paragraph to one line, so a truncating paragraph is
                // ellipsized instead of wrapped.
                pango_layout_set_height(L, -1);
            }
        }
        if (ps.line_break == LineBreakMode::clip) clip_lines_ = true;
        switch (ps.alignment) {
            case TextAlignment::center: pango_layout_set_alignment(L, PANGO_ALIGN_CENTER); break;
            case TextAlignment::right: pango_layout_set_alignment(L, PANGO_ALIGN_RIGHT); break;
            // Justified text keeps Pango's default left alignment for its last line.
            case TextAlignment::justified: pango_layout_set_justify(L, TRUE); break;
            default: pango_layout_set_alignment(L, PANGO_ALIGN_LEFT); break;
        }
        pango_layout_set_spacing(L, units(ps.line_spacing));
        PangoTabArray* tabs = pango_tab_array_new(1, FALSE);
        // tab_stop is measured from the content edge, but the layout starts at x + base, so base
        // is subtracted. The stop is clamped to at least 1 pt, so zero or negative values still
        // give a positive position.
        const double tab_at = ps.tab_stop ? *ps.tab_stop - base : ps.default_tab_interval;
        pango_tab_array_set_tab(tabs, 0, PANGO_TAB_LEFT, units(std::max(1.0, tab_at)));
        pango_layout_set_tabs(L, tabs);
        pango_tab_array_free(tabs);

        PangoRectangle logical;
        pango_layout_get_extents(L, nullptr, &logical);
        p.x = content_x + base;
        p.y = y;
        p.height = pts(logical.height);
        // logical.x is included because centred or right-aligned lines can start right of the
        // layout's origin.
        used_width = std::max(used_width, p.x + pts(logical.x + logical.width));
        y += p.height;
        paragraphs_.push_back(p);

        first = false;
        // After the last paragraph no paragraph_spacing is added, so the height ends at its
        // bottom.
        if (end >= s.size()) break;
        start = end + 1;
        // Spacing after a paragraph, not after the last.
        y += ps.paragraph_spacing;
    }
    close_block();
    // The width is rounded up to the next 1/1000 pt, so 120.0004 becomes 120.001 and text sized to
    // it is not cut. The height stays unrounded.
    size_ = {std::ceil(used_width * 1000) / 1000, y};
}

TextLayout::~TextLayout() {
    // Each layout was created with pango_layout_new in the constructor. Copying is deleted, so
    // each layout is unreferenced exactly once.
    for (auto& p : paragraphs_) g_object_unref(p.layout);
}

void TextLayout::draw(Context& ctx, Point origin) const {
    cairo_t* cr = ctx.cairo();
    cairo_save(cr);
    // The context's compositing operator is applied to both boxes and text. The surrounding
    // save/restore keeps the operator and source change local.
    cairo_set_operator(cr, to_cairo(ctx.compositing()));
    for (const auto& box : blocks_) {
        const TextBlock& b = *box.block;
        const Rect r = box.border_box.offset(origin.x, origin.y);
        if (b.background) {
            const Rgba bg = b.background->resolve();
            cairo_set_source_rgba(cr, bg.r, bg.g, bg.b, bg.a);
            // The background fills only the area inside the border.
            cairo_rectangle(cr, r.x() + b.border.left, r.y() + b.border.top, r.width() - b.border.left - b.border.right,
                            r.height() - b.border.top - b.border.bottom);
            cairo_fill(cr);
        }
        const Rgba bc = b.border_color.resolve();
        // All border sides are added to one path and filled once in the border colour. With no
        // sides, the fill has nothing to paint.
        cairo_set_source_rgba(cr, bc.r, bc.g, bc.b, bc.a);
        if (b.border.top > 0) cairo_rectangle(cr, r.x(), r.y(), r.width(), b.border.top);
        if (b.border.bottom > 0) cairo_rectangle(cr, r.x(), r.max_y() - b.border.bottom, r.width(), b.border.bottom);
        if (b.border.left > 0) cairo_rectangle(cr, r.x(), r.y(), b.border.left, r.height());
        if (b.border.right > 0) cairo_rectangle(cr, r.max_x() - b.border.right, r.y(), b.border.right, r.height());
        cairo_fill(cr);
    }
    for (const auto& p : paragraphs_) {
        // pango_cairo_show_layout draws with the layout's top-left corner at the current point.
        cairo_move_to(cr, origin.x + p.x, origin.y + p.y);
        pango_cairo_show_layout(cr, p.layout);
    }
    cairo_restore(cr);
}

void TextLayout::draw_upright(Context& ctx, Point top_left) const {
    // A context that is already y-down takes the normal path. Otherwise the y axis is mirrored
    // about top_left and the context is marked flipped, within a GraphicsStateScope, before
    // drawing at {0,0}.
    if (ctx.is_flipped()) return draw(ctx, top_left);
    GraphicsStateScope state(ctx);
    ctx.translate(top_left.x, top_left.y);
    ctx.scale_by(1, -1);
    ctx.set_flipped(true);
    draw(ctx, {0, 0});
}

// Returns the first paragraph whose bottom lies below y. A y in a spacing gap resolves to the next
// paragraph, and a y below everything resolves to the last one. It returns null only when there
// are no paragraphs.
const TextLayout::Paragraph* TextLayout::paragraph_at_y(double y) const {
    if (paragraphs_.empty()) return nullptr;
    for (const auto& p : paragraphs_)
        if (y < p.y + p.height) return &p;
    return &paragraphs_.back();
}

std::size_t TextLayout::index_at(Point pt) const {
    const Paragraph* p = paragraph_at_y(pt.y);
    if (!p) return 0;
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(p->layout, units(pt.x - p->x), units(pt.y - p->y), &index, &trailing);
    const char* text = pango_layout_get_text(p->layout);
    // trailing counts the characters past index when the point falls in a character's trailing
    // half. Stepping that many UTF-8 characters returns the offset after that character, stopping
    // at the text's end.
    const char* at = text + index;
    while (trailing-- > 0 && *at) at = g_utf8_next_char(at);
    return p->start + std::size_t(at - text);
}

std::optional<std::string> TextLayout::link_at(Point pt) const {
    const Paragraph* p = paragraph_at_y(pt.y);
    // Unlike index_at, the point must lie within the paragraph's own height, so gaps and the area
    // below the text give no link.
    if (!p || pt.y < p->y || pt.y >= p->y + p->height) return std::nullopt;
    int index = 0, trailing = 0;
    if (!pango_layout_xy_to_index(p->layout, units(pt.x - p->x), units(pt.y - p->y), &index, &trailing))
        return std::nullopt;  // beside the text, not over it
    // Pango's index is local to the paragraph, so it is rebased onto the whole string before the
    // attribute lookup.
    const auto& at = text_.attributes_at(p->start + std::size_t(index));
    return at.link;
}

Rect TextLayout::caret_rect(std::size_t index) const {
    for (const auto& p : paragraphs_) {
        // index == p.end is accepted, so the offset of a paragraph's '\n', or the string's end,
        // puts the caret after that paragraph's last character. The first match wins.
        if (index >= p.start && index <= p.end) {
            PangoRectangle strong;
            pango_layout_get_cursor_pos(p.layout, int(index - p.start), &strong, nullptr);
            // The caret is fixed at 1 pt wide. An index in no paragraph gives an empty Rect.
            return {p.x + pts(strong.x), p.y + pts(strong.y), 1, pts(strong.height)};
        }
    }
    return {};
}

std::vector<Rect> TextLayout::selection_rects(std::size_t start, std::size_t end) const {
    std::vector<Rect> out;
    for (const auto& p : paragraphs_) {
        // The selection is clipped to each paragraph and then to each visual line. The '\n' byte
        // lies outside every [start, end), so it is never highlighted.
        const std::size_t a = std::max(start, p.start), b = std::min(end, p.end);
        if (a >= b) continue;
        PangoLayoutIter* it = pango_layout_get_iter(p.layout);
        do {
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
            const std::size_t ls = p.start + std::size_t(line->start_index), le = ls + std::size_t(line->length);
            const std::size_t sa = std::max(a, ls), sb = std::min(b, le);
            // In a do-while, continue jumps to the condition, so the iterator still advances to
            // the next line.
            if (sa >= sb) continue;
            int* ranges = nullptr;
            int n = 0;
            // ranges holds n pairs of start and end x in Pango units, relative to the layout.
            // Mixed-direction text can produce several pairs for one line.
            pango_layout_line_get_x_ranges(line, int(sa - p.start), int(sb - p.start), &ranges, &n);
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            // Each rectangle spans the line's full logical height, not just the glyph ink.
            for (int i = 0; i < n; ++i)
                out.push_back({p.x + pts(ranges[2 * i]), p.y + pts(logical.y), pts(ranges[2 * i + 1] - ranges[2 * i]),
                               pts(logical.height)});
            g_free(ranges);
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
    }
    return out;
}

int TextLayout::line_count() const {
    int n = 0;
    // Counts wrapped visual lines in every paragraph. An empty paragraph still counts its single
    // line.
    for (const auto& p : paragraphs_) n += pango_layout_get_line_count(p.layout);
    return n;
}

}  // namespace murvex::platform::graphics
