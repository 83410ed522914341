// The murvex executable: the capture child when started with --capture-child,
// otherwise the menu-bar application.
#include <cstdio>

#include "daemon/murvex.hpp"
#include "daemon/services.hpp"

int main(int argc, char** argv) {
    using namespace murvex::daemon;
    // Decided before anything of the application is touched.
    if (has_capture_child_switch(argc, argv)) {
        const auto fds = parse_capture_child_args(argc, argv);
        if (!fds) {
            std::fprintf(stderr, "--capture-child needs three descriptors: frames control status\n");
            return 1;
        }
        return 0;  // the capture child runs here
    }
    static auto* services = new services::Services();
    return run_application(argc, argv, *services);
}
