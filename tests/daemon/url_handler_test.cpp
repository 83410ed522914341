// Routing of the application's own URLs: by host alone, queued until the
// host registers, bounded, with query values kept out of the log.
#include <gtest/gtest.h>

#include "daemon/log_capture.hpp"
#include "daemon/url_handler.hpp"

namespace murvex::daemon::url_handler {
namespace {

class UrlHandlerTest : public ::testing::Test {
protected:
    // The handlers and the pending queue are module-wide state, so they are reset both before and
    // after each test.
    void SetUp() override { reset_for_testing(); }
    void TearDown() override { reset_for_testing(); }
    // Appends each delivered URL to into, which must outlive the registration.
    Callback recorder(std::vector<std::string>& into) {
        return [&into](const std::string& url, const Params&) { into.push_back(url); };
    }
    testkit::LogCapture logs;
};

TEST_F(UrlHandlerTest, QueuedUrlsReplayOldestFirstForTheirHostOnly) {
    // No handler is registered for auth yet, so the URL is queued, and the log shows it with the
    // query value replaced by ***.
    dispatch("murvex://auth/callback?x=1");
    EXPECT_EQ(logs.count("queued murvex://auth/callback?x=*** (no handler for host='auth')"), 1u);
    // Host matching ignores case: AUTH queues for the same host, and register_ with "Auth" replays
    // both in arrival order. The debug URL stays queued until its own host registers.
    dispatch("murvex://AUTH/callback?x=2");
    dispatch("murvex://debug/ping");
    std::vector<std::string> got;
    register_("Auth", recorder(got));
    EXPECT_EQ(got, (std::vector<std::string>{"murvex://auth/callback?x=1", "murvex://AUTH/callback?x=2"}));
    EXPECT_EQ(logs.count("replayed 2 queued URL(s) for host='auth'"), 1u);
    // Any scheme with that host reaches it; the other host stays queued.
    dispatch("other://auth/z");
    EXPECT_EQ(got.back(), "other://auth/z");
    std::vector<std::string> debug;
    register_("debug", recorder(debug));
    EXPECT_EQ(debug, std::vector<std::string>{"murvex://debug/ping"});

    // A second registration replaces the first.
    std::vector<std::string> second;
    // Re-registering auth sends later URLs only to the new callback, so got stays at three.
    register_("auth", recorder(second));
    dispatch("murvex://auth/again");
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(got.size(), 3u);
}

// _host_of lowercases the host and strips user info, port, IPv6 brackets and fragment. A URL
// without // after the scheme gives an empty host, and an unclosed bracket throws
// invalid_argument.
TEST_F(UrlHandlerTest, HostsOfOddUrls) {
    struct Case {
        const char* url;
        const char* host;
    };
    for (const Case& c : std::vector<Case>{{"murvex:auth?x=1", ""},
                                            {"murvex://user@Auth:99/p", "auth"},
                                            {"murvex://[::1]:5/p", "::1"},
                                            {"murvex://auth#frag", "auth"},
                                            {"//auth/x", "auth"}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(_host_of(c.url), c.host);
    }
    EXPECT_THROW(_host_of("murvex://[::1/p"), std::invalid_argument);
}

TEST_F(UrlHandlerTest, QueryIsParsedInOrderAndRedactedToItsFilledKeys) {
    const std::string url = "Murvex://auth/cb?a=1&a=2&b=&c&&d=%41+b&e=%zz%C3#frag&z=9";
    // Repeated keys group under their first position (a gets 1 then 2). The empty segment between
    // && is skipped, and the query stops at #, so z never appears. In d, %41 decodes to A and + to
    // a space. In e, the bad escape %zz stays literal while the lone %C3 byte becomes the UTF-8
    // replacement character.
    auto params = _parse_query_ordered(url);
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[0], (std::pair<std::string, std::vector<std::string>>{"a", {"1", "2"}}));
    EXPECT_EQ(params[1].second, std::vector<std::string>{""});
    EXPECT_EQ(params[2].first, "c");
    EXPECT_EQ(params[3].second, std::vector<std::string>{"A b"});
    EXPECT_EQ(params[4].second, std::vector<std::string>{"%zz\xEF\xBF\xBD"});
    // Redaction keeps only keys that carried a value, each as key=***. It lowercases the scheme
    // and drops the fragment. A URL without a query is unchanged, and one whose keys are all empty
    // keeps a bare '?'.
    EXPECT_EQ(_redact_url(url), "murvex://auth/cb?a=***&d=***&e=***");
    EXPECT_EQ(_redact_url("murvex://auth/cb"), "murvex://auth/cb");
    EXPECT_EQ(_redact_url("murvex://auth/cb?b=&c"), "murvex://auth/cb?");
    EXPECT_TRUE(_parse_query("murvex://auth/cb").empty());
}

TEST_F(UrlHandlerTest, ARaisingCallbackIsLoggedAndLaterUrlsStillArrive) {
    int calls = 0;
    // The first call throws. The error must be logged with a redacted URL, and the dispatcher must
    // keep working, so the second URL still arrives and calls reaches 2.
    register_("auth", [&](const std::string&, const Params&) {
        if (++calls == 1) throw std::runtime_error("boom");
    });
    handle_get_url("murvex://auth/callback?id_token=abc&state=s");
    handle_get_url("murvex://auth/callback");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logs.count("URL handler for host='auth' raised on murvex://auth/callback?id_token=***&state=***"), 1u);
    EXPECT_EQ(logs.count("AE kAEGetURL: murvex://auth/callback?id_token=***&state=***"), 1u);
    // The token value must appear in no log line at all, not only in the two checked above.
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("abc"), std::string::npos) << m;

    // An empty URL is logged as an event without a direct object. The unclosed bracket makes host
    // parsing throw, and that is logged as a handler crash instead of escaping handle_get_url.
    handle_get_url("");
    EXPECT_EQ(logs.count("AE kAEGetURL fired without a direct object"), 1u);
    handle_get_url("murvex://[bad/x");
    EXPECT_EQ(logs.count("AE kAEGetURL handler crashed"), 1u);

    // The second install logs nothing, so the handler is installed only once.
    install();
    install();
    EXPECT_EQ(logs.count("AE kAEGetURL handler installed"), 1u);
}

TEST_F(UrlHandlerTest, TheQueueKeepsOnlyTheNewestUrls) {
    // MAX_PENDING + 10 URLs overflow the queue by ten. Each overflow drops the oldest entry, so
    // URLs 0 to 9 are gone and delivery starts at 10.
    for (std::size_t i = 0; i < MAX_PENDING + 10; ++i) dispatch("murvex://never/" + std::to_string(i));
    std::vector<std::string> got;
    register_("never", recorder(got));
    ASSERT_EQ(got.size(), MAX_PENDING);
    EXPECT_EQ(got.front(), "murvex://never/10");
    EXPECT_EQ(logs.count("URL queue full; dropped the oldest queued URL"), 10u);
}

}  // namespace
}  // namespace murvex::daemon::url_handler
