/*
 * Stores text as bytes with attribute runs in byte order, and measures and draws it through
 * TextLayout. Appends extend the last run or add runs; set_attributes and update_attributes first
 * cut runs at the range ends with split_at, so each run then lies wholly inside or outside the
 * range. Measuring and drawing both build a TextLayout from this string, with width 0 for
 * unwrapped layout. Drawing uses the current Context and does nothing when there is none.
 */
#include "platform/graphics/attributed_string.hpp"

#include <algorithm>

#include "platform/graphics/context.hpp"
#include "platform/graphics/text_layout.hpp"

namespace murvex::platform::graphics {

namespace {
// Two absent colours match; an absent and a present one do not.
bool same_color(const std::optional<Color>& a, const std::optional<Color>& b) {
    return a.has_value() == b.has_value() && (!a || a->same_as(*b));
}
}  // namespace

// paragraph is a shared_ptr compared by pointer, so equal styles held in different objects do not
// merge.
bool same_attributes(const TextAttributes& a, const TextAttributes& b) {
    return a.font == b.font && same_color(a.color, b.color) && same_color(a.background, b.background) &&
           a.paragraph == b.paragraph && a.link == b.link && a.underline == b.underline &&
           same_color(a.underline_color, b.underline_color) && a.kern == b.kern && a.cursor == b.cursor;
}

AttributedString::AttributedString(std::string text, TextAttributes attributes) : text_(std::move(text)) {
    // Empty text gets no run, so attributes_at returns the defaults.
    if (!text_.empty()) runs_.push_back({0, text_.size(), std::move(attributes)});
}

AttributedString& AttributedString::append(const std::string& text, const TextAttributes& attributes) {
    // Skipping empty text keeps zero-length runs out of runs_.
    if (text.empty()) return *this;
    // Fewer, longer runs lay out faster; equal neighbours merge.
    if (!runs_.empty() && runs_.back().end == text_.size() && same_attributes(runs_.back().attributes, attributes))
        runs_.back().end += text.size();
    else
        runs_.push_back({text_.size(), text_.size() + text.size(), attributes});
    // Text grows only after the run update, whose offsets rely on the old length.
    text_ += text;
    return *this;
}

AttributedString& AttributedString::append(const AttributedString& other) {
    // Runs of `other` shift by the old length: "ab" plus "cd" with run [0,2) gives [2,4). Runs are
    // not merged across the seam.
    const std::size_t base = text_.size();
    text_ += other.text_;
    for (const auto& r : other.runs_) runs_.push_back({r.start + base, r.end + base, r.attributes});
    return *this;
}

// Cuts the run strictly containing pos: [0,10) at 4 becomes [0,4) and [4,10). At an existing
// boundary or outside all runs nothing changes.
void AttributedString::split_at(std::size_t pos) {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (runs_[i].start < pos && pos < runs_[i].end) {
            Run tail = runs_[i];
            tail.start = pos;
            runs_[i].end = pos;
            runs_.insert(runs_.begin() + long(i) + 1, tail);
            return;
        }
    }
}

void AttributedString::set_attributes(std::size_t start, std::size_t length, const TextAttributes& attributes) {
    // The end is clamped to the text: 5 bytes, start 3, length 10 gives end 5. Zero length or a
    // start at or past the end returns.
    const std::size_t end = std::min(text_.size(), start + length);
    if (start >= end) return;
    // After both cuts every run lies wholly inside or wholly outside [start, end).
    split_at(start);
    split_at(end);
    std::vector<Run> kept;
    bool inserted = false;
    for (auto& r : runs_) {
        if (r.start >= start && r.end <= end) {
            // All covered runs become one run for the range, placed where the first covered run
            // was, so order is kept.
            if (!inserted) kept.push_back({start, end, attributes});
            inserted = true;
        } else {
            kept.push_back(r);
        }
    }
    runs_ = std::move(kept);
}

const TextAttributes& AttributedString::attributes_at(std::size_t i) const {
    // A static default, so the returned reference stays valid for bytes outside every run.
    static const TextAttributes none;
    for (const auto& r : runs_)
        if (i >= r.start && i < r.end) return r.attributes;
    return none;
}

Size AttributedString::size() const {
    if (text_.empty()) return {};
    // Width 0 lays out unwrapped, breaking only at newlines.
    return TextLayout(*this, 0).size();
}

Rect AttributedString::bounding_rect(Size bounds, MeasureOptions options) const {
    if (text_.empty()) return {};
    if (options == MeasureOptions::single_line) {
        // One line: only up to the first newline, unwrapped.
        const auto nl = text_.find('\n');
        AttributedString first = *this;
        // "ab\ncd" with run [0,5) becomes "ab" with run [0,2); runs starting at or after the
        // newline are dropped.
        if (nl != std::string::npos) {
            first.text_.resize(nl);
            std::vector<Run> runs;
            for (auto r : runs_)
                if (r.start < nl) runs.push_back({r.start, std::min(r.end, nl), r.attributes});
            first.runs_ = std::move(runs);
        }
        // `bounds` plays no part in single-line measuring.
        return {{0, 0}, first.size()};
    }
    // Only the width of `bounds` is passed on; its height does not limit the layout.
    TextLayout layout(*this, bounds.width);
    return {{0, 0}, layout.size()};
}

void AttributedString::draw_at_point(Point p) const {
    Context* ctx = Context::current();
    if (!ctx || text_.empty()) return;
    TextLayout layout(*this, 0);
    // The layout draws from its top-left; in y-up space `p` is the lower-left, so the top is p.y
    // plus the height.
    const double top = ctx->is_flipped() ? p.y : p.y + layout.size().height;
    layout.draw_upright(*ctx, {p.x, top});
}

void AttributedString::draw_in_rect(const Rect& r) const {
    Context* ctx = Context::current();
    if (!ctx || text_.empty()) return;
    TextLayout layout(*this, r.width());
    // Restores the state on return, undoing the clip.
    GraphicsStateScope state(*ctx);
    ctx->clip_to_rect(r);
    // The rectangle's top edge is min_y when flipped and max_y when y grows up.
    layout.draw_upright(*ctx, {r.x(), ctx->is_flipped() ? r.min_y() : r.max_y()});
}

}  // namespace murvex::platform::graphics
