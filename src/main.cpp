// The murvex executable: the capture child when started with --capture-child,
// otherwise the menu-bar application.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/capture/child.hpp"
#include "daemon/murvex.hpp"
#include "daemon/services.hpp"

namespace {

// The switch may stand anywhere on the command line: its first occurrence
// and at most three arguments after it are handed to the child, which
// validates them before anything is created.
[[noreturn]] void run_capture_child(int argc, char** argv) {
    std::vector<char*> child_argv = {argv[0]};
    int at = 1;
    while (at < argc && std::strcmp(argv[at], "--capture-child") != 0) ++at;
    for (int i = at; i < argc && i <= at + 3; ++i) child_argv.push_back(argv[i]);
    const int child_argc = static_cast<int>(child_argv.size());
    child_argv.push_back(nullptr);
    // The child ends at once with its status: no exit handlers, no flushing.
    std::_Exit(murvex::daemon::capture::child::run_capture_child(child_argc, child_argv.data()));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace murvex::daemon;
    // Decided before anything of the application is touched.
    if (has_capture_child_switch(argc, argv)) run_capture_child(argc, argv);
    static auto* services = new services::Services();
    return run_application(argc, argv, *services);
}
