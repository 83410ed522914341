/*
 * Runs alerts headlessly: the ui script chooses each button, and a sheet reports that choice later
 * through the main loop.
 */
#include "platform/views/alert.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "platform/runloop.hpp"
#include "platform/views/ui_script.hpp"

namespace murvex::platform::views {

const std::vector<std::string>& Alert::buttons() const {
    static const std::vector<std::string> ok{"OK"};
    return buttons_.empty() ? ok : buttons_;
}

int Alert::answer() {
    const int n = int(buttons().size());
    int index = ui_script::next_alert_choice(*this);
    // An index outside the buttons is logged and the first button is used instead: with two
    // buttons, an index of 2 gives 1000.
    if (index < 0 || index >= n) {
        log::get_logger("murvex.views").warning("ui script pressed a button the alert lacks index={}", index);
        index = 0;
    }
    return ALERT_FIRST_BUTTON_RETURN + index;
}

int Alert::runModal() { return answer(); }

void Alert::beginSheetModalForWindow_completionHandler_(Window* window, std::function<void(int)> done) {
    sheet_parent_ = window;
    const int response = answer();
    // The response is fixed now, but done runs only on a later main-loop turn; a null done is
    // skipped.
    runloop::main_loop().call_after([done = std::move(done), response] {
        if (done) done(response);
    });
}

}  // namespace murvex::platform::views
