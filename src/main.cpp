// The murvex executable: the capture child when started with --capture-child,
// otherwise the menu-bar application.
#include <cstdlib>

#include "daemon/capture/child.hpp"
#include "daemon/murvex.hpp"
#include "daemon/services.hpp"

int main(int argc, char** argv) {
    using namespace murvex::daemon;
    // Decided before anything of the application is touched. The child ends at
    // once with its status: no exit handlers, no flushing.
    if (has_capture_child_switch(argc, argv)) std::_Exit(capture::child::run_capture_child(argc, argv));
    static auto* services = new services::Services();
    return run_application(argc, argv, *services);
}
