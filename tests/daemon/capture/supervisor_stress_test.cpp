// test-label: integration
// test-tsan: yes
// A randomized run of presses, stops, kill -9s, device switches and wake
// probes from several threads against real (scripted) child processes. It
// must end with exactly one live child, no zombie and no stuck cycle. CI
// also runs it under the thread sanitizer.
#include "daemon/capture/supervisor.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "capture_fakes.hpp"
#include "scripted_child.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::capture::supervisor {
namespace {

using testkit::wait_until;

struct Kid {
    pid_t pid;
    char state;
};

// Our own capture children, from /proc: (pid, state letter).
std::vector<Kid> capture_children() {
    std::vector<Kid> kids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return kids;
    while (auto* entry = ::readdir(dir)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = '?';
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid()) continue;
        std::ifstream cmd("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (args.find("--capture-child") == std::string::npos && state != 'Z') continue;
        kids.push_back({pid, state});
    }
    ::closedir(dir);
    return kids;
}

pid_t pid_of(const ChildPtr& child) {
    auto real = std::dynamic_pointer_cast<provider::ChildCaptureProvider>(child);
    return real ? real->pid() : -1;
}

TEST(SupervisorStress, RandomOperationsLeaveExactlyOneChildAndNoZombie) {
    testkit::TempLibrary library;
    testkit::capture::ScriptedBundle bundle;
    bundle.script({{"period_ms", 8}});
    testkit::capture::Recorders rec;
    platform::log::set_root_level(platform::log::Level::WARNING);  // keep the run quiet

    SupervisedCaptureProvider sup;
    sup.warm();
    ASSERT_TRUE(wait_until([&] { return sup.is_ready(); }));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr int kThreads = 3;
    constexpr int kOpsPerThread = 100;
    std::atomic<int> frames{0}, starts{0}, lives{0}, stops_in_flight{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(seed + static_cast<unsigned>(t));
            for (int i = 0; i < kOpsPerThread; ++i) {
                switch (rng() % 6) {
                    case 0:
                    case 1: {  // a press and its release on a detached stop thread
                        Event release;
                        if (rng() % 4 == 0) release.set();  // released before the first frame
                        auto epoch = sup.record_start([&](const CaptureFrame&) { ++frames; }, [&] { ++lives; }, {}, {},
                                                      &release);
                        if (epoch) {
                            ++starts;
                            ++stops_in_flight;
                            std::thread([&sup, &stops_in_flight, e = *epoch] {
                                sup.record_stop(e);
                                --stops_in_flight;
                            }).detach();
                        }
                        break;
                    }
                    case 2: {  // kill -9 from outside
                        const pid_t pid = pid_of(sup.current_child());
                        if (pid > 0) ::kill(pid, SIGKILL);
                        break;
                    }
                    case 3:
                        sup.retarget(rng() % 2 ? "picker" : "device_event");
                        break;
                    case 4:
                        sup.rewarm();
                        break;
                    default:
                        sup.is_ready();
                        std::this_thread::yield();
                        break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    // Every detached stop lands, then the watch repairs whatever was killed last.
    ASSERT_TRUE(wait_until([&] { return stops_in_flight.load() == 0 && !sup.is_recording(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto kids = capture_children();
            const auto child = sup.current_child();
            return kids.size() == 1 && kids[0].state != 'Z' && child && child->is_alive() &&
                   kids[0].pid == pid_of(child);
        },
        std::chrono::seconds(20)))
        << "children left: " << capture_children().size();
    EXPECT_GT(starts.load(), 0);

    // The supervisor still works after the storm.
    std::atomic<int> live{0};
    auto epoch = sup.record_start([](const CaptureFrame&) {}, [&] { ++live; });
    ASSERT_TRUE(epoch);
    EXPECT_EQ(live, 1);
    sup.record_stop(*epoch);
    sup.shutdown();
    EXPECT_TRUE(wait_until([] { return capture_children().empty(); }));
}

}  // namespace
}  // namespace murvex::daemon::capture::supervisor
