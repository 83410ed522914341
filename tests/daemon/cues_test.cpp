/*
 * Checks that every cue function raises only its own effects on a CueHost. Sink records each host
 * call in its own field, and a table of cases raises one cue on a fresh sink and compares all four
 * channels. The notification text is checked against LOST_TITLE and LOST_MESSAGE.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cues.hpp"

using namespace murvex::daemon::cues;

namespace {

struct Sink : CueHost {
    std::vector<std::string> delivered, cards, alerts;
    int sounds = 0;
    void overlay_deliver(const std::string& o) override { delivered.push_back(o); }
    void overlay_show_card(const std::string& o) override { cards.push_back(o); }
    void play_lost_sound() override { sounds++; }
    void notify_user(const std::string& subtitle, const std::string& message) override {
        // Subtitle and message are joined with a bar so that one string comparison, as below,
        // checks both.
        alerts.push_back(subtitle + "|" + message);
    }
};

}  // namespace

TEST(Cues, EachCueRaisesExactlyItsBeat) {
    struct Case {
        const char* name;
        std::function<void(Sink&)> raise;
        std::vector<std::string> delivered, cards;
        int sounds;
        std::size_t alerts;
    };
    // Of these cases, only nothing pasted with the overlay off expects a notification, and signed
    // out now shows a card where signed out delivers one.
    const Case cases[] = {
        {"nothing pasted, overlay on", [](Sink& s) { cue_nothing_pasted(s, true); }, {"no_audio"}, {}, 1, 0},
        {"nothing pasted, overlay off", [](Sink& s) { cue_nothing_pasted(s, false); }, {"no_audio"}, {}, 1, 1},
        {"signed out", [](Sink& s) { cue_signed_out(s); }, {"signed_out"}, {}, 0, 0},
        {"signed out now shows a card, no outcome", [](Sink& s) { cue_signed_out_now(s); }, {}, {"signed_out"}, 0, 0},
        {"silent", [](Sink& s) { cue_silent(s); }, {"silent"}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        c.raise(sink);
        EXPECT_EQ(sink.delivered, c.delivered);
        EXPECT_EQ(sink.cards, c.cards);
        EXPECT_EQ(sink.sounds, c.sounds);
        ASSERT_EQ(sink.alerts.size(), c.alerts);
        if (c.alerts) {
            EXPECT_EQ(sink.alerts[0], std::string(LOST_TITLE) + "|" + LOST_MESSAGE);
        }
    }
}
