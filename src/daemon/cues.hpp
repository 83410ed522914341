// The dictation cues: one call per beat of a dictation that the user must
// notice when no text arrives, plus the refusal of a press made signed out.
// A cue decides nothing; its caller has chosen the outcome.
#pragma once

#include <string>

namespace murvex::daemon::cues {

inline constexpr const char* LOST_TITLE = "Dictation lost";
inline constexpr const char* LOST_MESSAGE =
    "The microphone stopped delivering audio at the start of this dictation, so there was nothing to paste. "
    "Please dictate it again.";

// What a cue reaches: the overlay controller, the lost sound, the alert.
class CueHost {
public:
    virtual ~CueHost() = default;
    virtual void overlay_deliver(const std::string& outcome) { (void)outcome; }
    virtual void overlay_show_card(const std::string& outcome) { (void)outcome; }
    virtual void play_lost_sound() {}
    virtual void notify_user(const std::string& subtitle, const std::string& message) = 0;
};

void cue_nothing_pasted(CueHost& daemon, bool overlay_on);
void cue_signed_out(CueHost& daemon);
void cue_signed_out_now(CueHost& daemon);
void cue_silent(CueHost& daemon);

}  // namespace murvex::daemon::cues
