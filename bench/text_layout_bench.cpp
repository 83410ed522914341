// Text layout cost: measuring and drawing a 1,000-word attributed string with
// several runs (fonts, colours, a link) and paragraph styles, wrapped to a
// 480-point column, as a long help page or transcript would be.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/graphics/attributed_string.hpp"
#include "platform/graphics/context.hpp"
#include "platform/graphics/text_layout.hpp"

using namespace murvex::platform::graphics;

namespace {

constexpr double kWidth = 480;

AttributedString thousand_words() {
    static const char* words[] = {"dictation", "lands", "in", "the", "focused", "field", "while", "history",
                                  "keeps", "every", "word", "with", "its", "audio", "for", "later"};
    auto para = std::make_shared<ParagraphStyle>();
    para->line_spacing = 2;
    para->paragraph_spacing = 8;
    const TextAttributes body{.font = Font::named("Inter-Regular", 13), .color = Color::black(), .paragraph = para};
    const TextAttributes strong{.font = Font::named("Inter-SemiBold", 13), .color = Color::black(), .paragraph = para};
    TextAttributes link = body;
    link.link = "https://murvex.test/help";
    link.underline = UnderlineStyle::single;
    AttributedString s;
    for (int i = 0; i < 1000; ++i) {
        const std::string w = std::string(words[i % 16]) + (i % 100 == 99 ? "\n" : " ");
        s.append(w, i % 37 == 0 ? strong : (i % 53 == 0 ? link : body));
    }
    return s;
}

void BM_MeasureThousandWords(benchmark::State& state) {
    const AttributedString s = thousand_words();
    Rect measured;
    for (auto _ : state) {
        measured = s.bounding_rect({kWidth, 0});
        benchmark::DoNotOptimize(measured);
    }
    state.counters["height_pt"] = measured.height();
    state.counters["words_per_s"] = benchmark::Counter(1000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MeasureThousandWords)->Unit(benchmark::kMillisecond);

void BM_DrawThousandWords(benchmark::State& state) {
    const AttributedString s = thousand_words();
    const double scale = double(state.range(0));
    const double height = s.bounding_rect({kWidth, 0}).height();
    for (auto _ : state) {
        auto bmp = draw_bitmap({kWidth, height}, scale, true, [&](Context&) { s.draw_in_rect({0, 0, kWidth, height}); });
        benchmark::DoNotOptimize(bmp);
    }
    state.counters["scale"] = scale;
    state.counters["words_per_s"] = benchmark::Counter(1000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawThousandWords)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A text view keeps one layout and redraws it: drawing without re-laying out.
void BM_RedrawKeptLayout(benchmark::State& state) {
    const AttributedString s = thousand_words();
    TextLayout layout(s, kWidth);
    const Size size = layout.size();
    for (auto _ : state) {
        auto bmp = draw_bitmap(size, 2, true, [&](Context& ctx) { layout.draw(ctx, {0, 0}); });
        benchmark::DoNotOptimize(bmp);
    }
}
BENCHMARK(BM_RedrawKeptLayout)->Unit(benchmark::kMillisecond);

}  // namespace
