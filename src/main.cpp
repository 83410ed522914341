// The murvex executable: the capture child when started with --capture-child,
// otherwise the menu-bar application.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "daemon/capture/child.hpp"
#include "daemon/murvex.hpp"
#include "daemon/services.hpp"

namespace {

// The switch may stand anywhere; its first occurrence and the three numbers
// after it count. A malformed line, or a descriptor that is not open, ends
// the process with status 1 before anything is created.
[[noreturn]] void run_capture_child(int argc, char** argv) {
    const auto fds = murvex::daemon::parse_capture_child_args(argc, argv);
    if (!fds) {
        std::fprintf(stderr, "--capture-child needs three descriptors: frames control status\n");
        std::_Exit(1);
    }
    for (int fd : *fds) {
        if (::fcntl(fd, F_GETFD) < 0) {
            std::fprintf(stderr, "--capture-child: descriptor %d is not open\n", fd);
            std::_Exit(1);
        }
    }
    std::string numbers[3] = {std::to_string((*fds)[0]), std::to_string((*fds)[1]), std::to_string((*fds)[2])};
    char* child_argv[] = {argv[0], const_cast<char*>("--capture-child"), numbers[0].data(), numbers[1].data(),
                          numbers[2].data(), nullptr};
    // The child ends at once with its status: no exit handlers, no flushing.
    std::_Exit(murvex::daemon::capture::child::run_capture_child(5, child_argv));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace murvex::daemon;
    // Decided before anything of the application is touched.
    if (has_capture_child_switch(argc, argv)) run_capture_child(argc, argv);
    static auto* services = new services::Services();
    return run_application(argc, argv, *services);
}
