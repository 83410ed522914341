// The event bus: order, arguments, failing subscribers, detach, re-entrancy.
#include <gtest/gtest.h>

#include "daemon/events.hpp"
#include "daemon/fake_services.hpp"

namespace murvex::daemon::events {
namespace {

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        // The DEBUG root level lets the capture see every record, so the empty-log check below
        // also rules out debug output.
        logs = testkit::LogCapture::install();
    }
    void TearDown() override { platform::log::reset_for_testing(); }
    std::shared_ptr<testkit::LogCapture> logs;
};

TEST_F(EventsTest, PublishingWithoutSubscribersDoesNothing) {
    publish("never.subscribed");
    // -1 marks a name that never had a subscriber, as opposed to 0 for a name whose subscribers
    // have all detached.
    EXPECT_EQ(subscriber_count("never.subscribed"), -1);
    auto detach = subscribe("all.gone", [](const Args&) { FAIL(); });
    detach();
    publish("all.gone");
    EXPECT_EQ(subscriber_count("all.gone"), 0);  // the key stays
    EXPECT_TRUE(logs->records().empty());
}

TEST_F(EventsTest, SubscribersRunInOrderWithTheArgumentsUnchanged) {
    std::vector<std::string> seen;
    auto a = subscribe("transcripts.retry_requested", [&](const Args& args) {
        seen.push_back("a:" + args.named.at("row_id").dump());
    });
    auto b = subscribe("transcripts.retry_requested", [&](const Args& args) {
        seen.push_back("b:" + std::to_string(args.positional.size()));
    });
    publish("transcripts.retry_requested", Args{{}, {{"row_id", 42}}});
    EXPECT_EQ(seen, (std::vector<std::string>{"a:42", "b:0"}));
    a();
    b();
}

TEST_F(EventsTest, AFailingSubscriberIsLoggedAndTheNextStillRuns) {
    struct Case {
        const char* what;
        const char* line;
    };
    // The empty what() case checks that the message keeps its trailing colon and space rather than
    // being trimmed.
    for (const Case& c : std::vector<Case>{{"boom", "subscriber for 'transcripts.dirty' raised: boom"},
                                           {"", "subscriber for 'transcripts.dirty' raised: "}}) {
        logs->clear();
        bool next_ran = false;
        auto a = subscribe("transcripts.dirty", [&](const Args&) { throw std::runtime_error(c.what); });
        auto b = subscribe("transcripts.dirty", [&](const Args&) { next_ran = true; });
        EXPECT_NO_THROW(publish("transcripts.dirty"));
        EXPECT_TRUE(next_ran);
        auto record = logs->find("subscriber for");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->message, c.line);
        EXPECT_EQ(record->level, platform::log::Level::WARNING);
        EXPECT_EQ(record->logger, "murvex.events");
        // exc_type being set shows that the record carries the caught exception, not just its
        // text.
        EXPECT_TRUE(record->exc_type);
        a();
        b();
    }
}

TEST_F(EventsTest, EachDetachRemovesExactlyItsOwnRegistration) {
    int calls = 0;
    Callback same = [&](const Args&) { ++calls; };
    auto first = subscribe("twice", same);
    // Subscribing the same callback twice makes two separate registrations, each with its own
    // detach, so one publish calls it twice.
    auto second = subscribe("twice", same);
    publish("twice");
    EXPECT_EQ(calls, 2);
    first();
    first();  // a second call finds nothing of its own and leaves the other alone
    publish("twice");
    EXPECT_EQ(calls, 3);
    second();
    publish("twice");
    EXPECT_EQ(calls, 3);
}

TEST_F(EventsTest, ChangesDuringAPublishAffectOnlyLaterPublishes) {
    std::vector<std::string> seen;
    Detach late, second;
    auto first = subscribe("busy", [&](const Args&) {
        seen.push_back("first");
        // The late guard subscribes only on the first publish, and the new subscriber misses the
        // publish that added it.
        if (!late) late = subscribe("busy", [&](const Args&) { seen.push_back("late"); });
        second();  // already in this publish's snapshot: still called once
        // Subscribers run synchronously, so this nested publish finishes before the callback
        // returns.
        publish("inner");
    });
    second = subscribe("busy", [&](const Args&) { seen.push_back("second"); });
    auto inner = subscribe("inner", [&](const Args&) { seen.push_back("inner"); });
    publish("busy");
    // Trace: first runs and its nested publish records inner. second was detached inside first but
    // was already in the snapshot, so it still runs. late was added after the snapshot and is
    // absent.
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "inner", "second"}));
    seen.clear();
    publish("busy");
    // On the next publish the changes apply: second is gone, and late runs after first in
    // subscription order.
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "inner", "late"}));
    first();
    late();
    inner();
}

}  // namespace
}  // namespace murvex::daemon::events
