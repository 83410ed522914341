// Child processes: posix_spawn with an explicit argument vector, environment
// and descriptor set. No shell ever sees our data.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace murvex::platform::process {

using Environment = std::map<std::string, std::string>;

Environment current_environment();

enum class Stream { Inherit, Null, Pipe };

struct SpawnOptions {
    std::vector<std::string> argv;             // argv[0] is the program path (or a name looked up in PATH)
    std::optional<Environment> env;            // none: this process's environment
    std::vector<int> pass_fds;                 // become descriptors 3, 4, ... in the child, in this order
    Stream stdin_mode = Stream::Null;
    Stream stdout_mode = Stream::Inherit;
    Stream stderr_mode = Stream::Inherit;
    bool new_session = false;                  // detach from our process group and terminal
};

// A started child. Owns the parent's ends of any pipes it asked for.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    std::vector<int> child_fds() const;  // the numbers the passed descriptors have in the child

    // Exit status (128 + signal for a signalled child), or none while it runs.
    std::optional<int> poll();
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    int wait();
    bool kill(int sig);
    bool exited() const { return status_.has_value(); }
    // Gives up ownership: the child is no longer reaped or closed by this object.
    void release();

private:
    friend std::optional<Child> spawn(const SpawnOptions& options);
    void close_pipes();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
    std::size_t passed_ = 0;
    std::optional<int> status_;
};

// None when the program could not be started (the reason is logged).
std::optional<Child> spawn(const SpawnOptions& options);

struct ToolResult {
    std::optional<int> exit_code;  // none when it could not start or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
    bool ok() const { return exit_code && *exit_code == 0; }
};

// Runs a tool to completion with a time-out (killed when it expires),
// capturing its output or dropping it. Output beyond `max_output` bytes is cut.
ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                    bool capture = true, std::size_t max_output = 1 << 20);

// True when the process exists (and is not a zombie of ours we could reap).
bool pid_alive(pid_t pid);

// The absolute path of this executable.
std::string self_executable();

}  // namespace murvex::platform::process
