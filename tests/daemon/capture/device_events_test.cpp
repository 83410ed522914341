// The device-change observer registry.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "daemon/capture/device_events.hpp"
#include "daemon/log_capture.hpp"

using namespace murvex;
namespace events = daemon::capture::device_events;

namespace {

class DeviceEvents : public ::testing::Test {
protected:
    // Resetting before and after keeps the process-wide registry from carrying observers between
    // tests.
    void SetUp() override { events::_reset_for_tests(); }
    void TearDown() override { events::_reset_for_tests(); }
    // The device field goes beyond the uid keys, to show that notify forwards payloads as they
    // are.
    const events::Payload payload = {{"available_uids", {"A"}}, {"default_uid", "A"}, {"device", 7}};
};

}  // namespace

TEST_F(DeviceEvents, RegistrationsDetachOneAtATime) {
    events::notify(payload);  // nobody listening
    std::vector<events::Payload> heard;
    auto callback = [&](const events::Payload& p) { heard.push_back(p); };
    auto first = events::observe(callback);
    // The same callback registered twice counts as two registrations, each with its own detach
    // handle.
    auto second = events::observe(callback);
    events::notify(payload);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], payload);  // handed on unchanged, extra fields too
    // Detaching first removes only its own registration, so one of the two remains.
    first();
    first();  // already gone: harmless
    events::notify(payload);
    EXPECT_EQ(heard.size(), 3u);
    second();
    events::notify(payload);
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(DeviceEvents, FailingObserverIsLoggedAndTheRestStillHear) {
    testkit::LogCapture logs;
    int later = 0;
    auto a = events::observe([](const events::Payload&) { throw std::runtime_error("boom"); });
    auto b = events::observe([&](const events::Payload&) { ++later; });
    // Null uid fields still go through notify, even though observers may fail on them.
    const events::Payload unreadable = {{"available_uids", nullptr}, {"default_uid", nullptr}};
    EXPECT_NO_THROW(events::notify(unreadable));
    // The throwing observer is logged once, and b is still called.
    EXPECT_EQ(later, 1);
    EXPECT_EQ(logs.count("device-event observer raised"), 1u);
}

TEST_F(DeviceEvents, ObserverMayDetachAndRegisterDuringDispatch) {
    int self_calls = 0, added_calls = 0;
    events::Detach self;
    std::vector<events::Detach> added;
    // self is assigned before notify, so the callback's call to self() finds a live handle.
    self = events::observe([&](const events::Payload&) {
        ++self_calls;
        self();  // no deadlock: callbacks run outside the lock
        added.push_back(events::observe([&](const events::Payload&) { ++added_calls; }));
    });
    // Dispatch uses the observers present when it began, so the one added during it is not called
    // this time.
    events::notify(payload);
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(added_calls, 0);  // hears from the next payload on
    events::notify(payload);
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(added_calls, 1);
}

TEST_F(DeviceEvents, ResetEmptiesTheRegistry) {
    int calls = 0;
    auto detach = events::observe([&](const events::Payload&) { ++calls; });
    events::_reset_for_tests();
    events::notify(payload);
    EXPECT_EQ(calls, 0);
    // A detach handle that outlives a reset can still be called.
    EXPECT_NO_THROW(detach());
}
