// The murvex executable: the capture child when started with --capture-child,
// otherwise the application.
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "daemon/capture/child.hpp"
#include "platform/bundle.hpp"
#include "platform/log.hpp"
#include "platform/runloop.hpp"

namespace {

int run_application(int, char**) {
    using namespace murvex::platform;
    const std::string id = bundle::bundle_identifier();
    const bool is_dev = id.ends_with(".dev") || (!id.ends_with(".dev") && std::getenv("MURVEX_DEV") &&
                                                 std::strcmp(std::getenv("MURVEX_DEV"), "1") == 0);
    log::set_root_level(log::level_from_env(is_dev));
    log::add_handler(std::make_shared<log::StderrHandler>());
    log::get_logger().info("boot: pid={}", ::getpid());

    static int stop_pipe[2];
    if (::pipe(stop_pipe) != 0) return 1;
    std::signal(SIGTERM, [](int) { ssize_t n = ::write(stop_pipe[1], "x", 1); (void)n; });
    std::signal(SIGINT, [](int) { ssize_t n = ::write(stop_pipe[1], "x", 1); (void)n; });
    auto& loop = runloop::main_loop();
    loop.add_fd_watch(stop_pipe[0], [&loop] { loop.stop(0); });
    const int code = loop.run();
    loop.run_exit_handlers();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // The child ends at once with its status: no exit handlers, no flushing.
    if (argc > 1 && std::strcmp(argv[1], "--capture-child") == 0)
        std::_Exit(murvex::daemon::capture::child::run_capture_child(argc, argv));
    return run_application(argc, argv);
}
