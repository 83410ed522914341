// The murvex executable: the capture child when started with --capture-child,
// otherwise the menu-bar application.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>

#include "daemon/capture/child.hpp"
#include "daemon/murvex.hpp"
#include "daemon/services.hpp"
#include "platform/thread.hpp"

namespace {

// The three descriptors after the first "--capture-child": decimal integers,
// surrounding white space and a leading sign accepted; any fourth is ignored.
// None when fewer than three follow or one is not a non-negative integer.
std::optional<std::array<int, 3>> capture_child_fds(int argc, char** argv) {
    int at = 1;
    while (at < argc && std::strcmp(argv[at], "--capture-child") != 0) ++at;
    if (argc - at - 1 < 3) return std::nullopt;
    std::array<int, 3> fds{};
    for (int k = 0; k < 3; ++k) {
        std::string text = argv[at + 1 + k];
        const auto first = text.find_first_not_of(" \t\n\r\f\v");
        const auto last = text.find_last_not_of(" \t\n\r\f\v");
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        const std::size_t digits_from = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
        if (text.size() == digits_from || text.size() > 10) return std::nullopt;
        for (std::size_t i = digits_from; i < text.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        const long value = std::stol(text);
        if (value < 0 || value > 1'000'000) return std::nullopt;  // a negative descriptor is refused
        fds[k] = static_cast<int>(value);
    }
    return fds;
}

// A malformed line, or a descriptor that is not open, ends the process with
// status 1 before anything is created; otherwise the child runs and its status
// ends the process at once: no exit handlers, no flushing.
[[noreturn]] void run_capture_child(int argc, char** argv) {
    const auto fds = capture_child_fds(argc, argv);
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
    std::_Exit(murvex::daemon::capture::child::run_capture_child(5, child_argv));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace murvex::daemon;
    murvex::platform::keep_crypto_state_at_exit();
    // Decided before anything of the application is touched.
    if (has_capture_child_switch(argc, argv)) run_capture_child(argc, argv);
    static auto* services = new services::Services();
    return run_application(argc, argv, *services);
}
