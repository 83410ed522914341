// test-label: integration
// test-tsan: yes
// The sleep and wake edges as logind sends them: a private bus stands in for
// the system bus, and the test owns logind's name to emit PrepareForSleep.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include <systemd/sd-bus.h>

#include "daemon/power.hpp"
#include "support/private_bus.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::power {
namespace {

// A peer on the bus that sends what logind sends around a sleep.
class FakeLogind {
public:
    FakeLogind() {
        if (sd_bus_open_system(&bus_) < 0) throw std::runtime_error("cannot reach the bus");
    }
    ~FakeLogind() { sd_bus_flush_close_unref(bus_); }
    bool own_name() { return sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0; }
    bool prepare_for_sleep(bool going) {
        return sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  "b", static_cast<int>(going)) >= 0 &&
               sd_bus_flush(bus_) >= 0;
    }
    // The same signal from a peer that is not logind.
    static bool impostor_prepare_for_sleep(bool going) {
        FakeLogind impostor;
        return impostor.prepare_for_sleep(going);
    }

private:
    sd_bus* bus_ = nullptr;
};

TEST(LogindSource, DeliversLogindsSleepAndWakeEdgesInOrder) {
    testkit::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    testkit::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    FakeLogind logind;
    ASSERT_TRUE(logind.own_name());

    std::mutex mu;
    std::vector<bool> edges;
    auto source = make_logind_source();
    source->start([&](bool going_to_sleep) {
        std::lock_guard lock(mu);
        edges.push_back(going_to_sleep);
    });
    auto seen = [&] {
        std::lock_guard lock(mu);
        return edges;
    };

    ASSERT_TRUE(FakeLogind::impostor_prepare_for_sleep(true));  // only logind speaks for the machine
    ASSERT_TRUE(logind.prepare_for_sleep(true));
    ASSERT_TRUE(logind.prepare_for_sleep(false));
    ASSERT_TRUE(testkit::wait_until([&] { return seen().size() >= 2; }));
    EXPECT_EQ(seen(), (std::vector<bool>{true, false}));
}

TEST(LogindSource, NoSystemBusIsAnError) {
    testkit::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/murvex-test-bus");
    EXPECT_THROW(make_logind_source(), std::runtime_error);
}

}  // namespace
}  // namespace murvex::daemon::power
