#include "daemon/cues.hpp"

namespace murvex::daemon::cues {

void cue_nothing_pasted(CueHost& daemon, bool overlay_on) {
    daemon.overlay_deliver("no_audio");
    daemon.play_lost_sound();
    // With the overlay on the card carries the cue; never both.
    if (!overlay_on) daemon.notify_user(LOST_TITLE, LOST_MESSAGE);
}

void cue_signed_out(CueHost& daemon) { daemon.overlay_deliver("signed_out"); }

// No dictation exists yet and the overlay is hidden, so a delivered outcome
// would be dropped: the card goes up directly.
void cue_signed_out_now(CueHost& daemon) { daemon.overlay_show_card("signed_out"); }

void cue_silent(CueHost& daemon) { daemon.overlay_deliver("silent"); }

}  // namespace murvex::daemon::cues
