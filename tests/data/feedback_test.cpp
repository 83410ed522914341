// test-label: integration
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "data/config.hpp"
#include "data/feedback.hpp"
#include "data/murvex_cloud.hpp"
#include "data/store_fixture.hpp"
#include "data/version.hpp"
#include "support/https_server.hpp"

using namespace murvex;
using namespace murvex::data;
using feedback::FeedbackError;
using namespace std::chrono_literals;

namespace {

// Fixture that sends feedback to a local HTTPS test server and reads back the recorded requests
// and log lines; each test starts on the release bundle with the URL setting pointing at that
// server.
class FeedbackTest : public testkit::StoreTest {
protected:
    // Order matters: the store fixture comes first, then trust in the test certificate authority
    // so TLS to the local server verifies, then the bundle that fixes the reported client version,
    // and the URL setting last.
    void SetUp() override {
        StoreTest::SetUp();
        testkit::trust_test_authority();
        use_bundle("com.murvex.app");  // version 2.3.1
        point_at_server();
    }

    // Closing the cloud connections before the store teardown keeps any kept-alive connection to
    // this test's server from outliving it.
    void TearDown() override {
        murvex_cloud::close_connections();
        StoreTest::TearDown();
    }
    // The config directory is created first because update_config writes the settings file inside
    // it.
    void point_at_server() {
        // A trailing "/" on the setting is dropped from every call.
        std::filesystem::create_directories(config::CONFIG_DIR());
        config::update_config(config::Json{{"murvex_api_url", server.base_url() + "/"}});
    }

    // The bearer defaults to "tok", so a test is signed in unless it passes std::nullopt or an
    // empty string; the result is the id the service returned.
    std::string send(const std::optional<std::string>& text, const std::optional<std::string>& bearer = "tok") {
        return feedback::send_feedback(text, bearer);
    }
    // Turns a refusal into its message so table rows compare plain strings; a successful send
    // yields "<no error>", and exceptions of other types propagate and fail the test.
    std::string error_of(const std::optional<std::string>& text, const std::optional<std::string>& bearer = "tok") {
        try {
            send(text, bearer);
        } catch (const FeedbackError& e) {
            return e.what();
        }
        return "<no error>";
    }

    // Local HTTPS server on its own port; tests register canned answers on it and count or inspect
    // the requests it received.
    testkit::HttpsServer server;
};

}  // namespace

// No answer is registered before the loop, so each refusal must happen without network traffic;
// the rows also fix the check order: empty text is reported before a missing bearer, and over-long
// text before a missing bearer.
TEST_F(FeedbackTest, RefusalsBeforeSendingAnything) {
    const std::string max(4000, 'a');
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> bearer;
        std::string message;
    } cases[] = {
        {std::nullopt, "tok", "Feedback is empty."},
        {"", std::nullopt, "Feedback is empty."},
        {"  \n\t ", std::nullopt, "Feedback is empty."},
        {std::string(4001, 'b'), std::nullopt, "Feedback is too long (4001 > 4000)."},
        {std::string(2001, 'x') + std::string(2000, 'y'), "tok", "Feedback is too long (4001 > 4000)."},
        {"fine", std::nullopt, "Sign in to send feedback."},
        {"fine", "", "Sign in to send feedback."},
    };
    // The 2001 + 2000 row shows the limit applies to the whole text, giving 4001 > 4000.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text, c.bearer), c.message);
    // Characters, not bytes: 4000 two-byte letters pass.
    server.answer("POST", "/v1/feedback", 200, R"({"id": "fb-1"})");
    // 4000 copies of a two-byte UTF-8 letter are 8000 bytes; passing shows the limit counts
    // characters, not bytes.
    std::string cyrillic;
    for (int i = 0; i < 4000; ++i) cyrillic += "ж";
    EXPECT_EQ(send(cyrillic), "fb-1");
    // One request in total also proves that none of the seven refused cases above reached the
    // server.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(FeedbackTest, SendsTheTrimmedTextWithTheCommonHeaders) {
    server.answer("POST", "/v1/feedback", 200, R"({"id": "fb-42"})");
    const std::string text(4000, 'q');
    // Surrounding whitespace is trimmed before the length check and before sending: 4000 letters
    // plus padding still pass, and the JSON "text" holds exactly the 4000 letters.
    EXPECT_EQ(send("  \n" + text + "\n "), "fb-42");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/feedback");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].header("X-Murvex-Client-Version"), "2.3.1");
    EXPECT_EQ(reqs[0].header("X-Murvex-Client-Channel"), "stable");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
              (nlohmann::json{{"text", text}, {"app_version", "2.3.1"}, {"platform", "desktop"}}));
    // A single log line, carrying only the id; the next loop checks that no record contains the
    // feedback text itself.
    EXPECT_EQ(capture->messages("murvex"), (std::vector<std::string>{"feedback sent id=fb-42"}));
    for (const auto& r : capture->records) EXPECT_EQ(r.message.find(text), std::string::npos);

    // After switching to the development bundle the URL setting is written again before sending,
    // and the version header then carries a "-dev" suffix.
    use_bundle("com.murvex.app.dev");
    point_at_server();
    send("dev build");
    EXPECT_EQ(server.requests().back().header("X-Murvex-Client-Version"), "2.3.1-dev");
}

// A table maps each status and body to a returned id or a refusal message; only the rows marked
// warned (429 and 503) must log a network-error warning.
TEST_F(FeedbackTest, AnswersBecomeMessages) {
    struct Case {
        int status;
        std::string body;
        std::string message;  // empty: success
        std::string id;
        bool warned;
    } cases[] = {
        {200, R"({"ok": true})", "", "", false},
        {201, "not json", "", "", false},
        {200, R"({"id": ""})", "", "", false},
        {200, R"({"id": 17})", "", "17", false},
        {401, "{}", "Murvex session expired. Sign in again.", "", false},
        {403, R"({"error": "account_suspended"})", "Access blocked", "", false},
        {429, "{}", "Could not send. Check your connection.", "", true},
        {503, "oops", "Could not send. Check your connection.", "", true},
        {400, R"({"detail": "Text contains unsupported characters"})", "Text contains unsupported characters", "", false},
        {422, R"({"detail": ""})", "Could not send.", "", false},
        {404, "<html>", "Could not send.", "", false},
    };
    for (const auto& c : cases) {
        server.answer("POST", "/v1/feedback", c.status, c.body);
        // Clearing per case keeps the log counts below tied to this case alone.
        capture->records.clear();
        if (c.message.empty()) {
            EXPECT_EQ(send("hello"), c.id) << c.status << " " << c.body;
            // A missing, empty or non-string id is logged as "?", e.g. {"ok": true} logs "feedback
            // sent id=?", while the number 17 becomes the id "17".
            EXPECT_EQ(capture->count("feedback sent id=" + (c.id.empty() ? std::string("?") : c.id)), 1u);
        } else {
            EXPECT_EQ(error_of("hello"), c.message) << c.status << " " << c.body;
        }
        // Each record whose message starts with the network-error prefix adds one through the
        // bool-to-count conversion.
        std::size_t warnings = 0;
        for (const auto& r : capture->records) warnings += r.message.starts_with("feedback network error: ");
        EXPECT_EQ(warnings, c.warned ? 1u : 0u) << c.status;
    }
}

// Calls the cloud layer directly to see the typed errors behind the feedback messages: a 403
// carries its refusal code from "detail", and a 502 is transient with the status in its text.
TEST_F(FeedbackTest, CloudErrorsCarryStatusAndRefusalCode) {
    server.answer("POST", "/v1/feedback", 403, R"({"detail": "region_blocked"})");
    try {
        murvex_cloud::send_feedback("x", std::string("tok"), "1.0");
        FAIL();
    } catch (const murvex_cloud::CloudNoAccessError& e) {
        EXPECT_EQ(e.code, "region_blocked");
        EXPECT_EQ(e.status_code, 403);
        EXPECT_EQ(e.user_message, "Access blocked");
    }
    server.answer("POST", "/v1/feedback", 502, "");
    try {
        murvex_cloud::send_feedback("x", std::string("tok"), "1.0");
        FAIL();
    } catch (const murvex_cloud::CloudTransientError& e) {
        EXPECT_STREQ(e.what(), "Murvex server error (502).");
    }
    // Without a bearer the auth error is thrown before sending, so only the two calls above reach
    // the server.
    EXPECT_THROW(murvex_cloud::send_feedback("x", std::nullopt, "1.0"), murvex_cloud::CloudAuthError);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(FeedbackTest, TransportFailures) {
    // Nothing listens on the port any more.
    int dead_port = 0;
    {
        // Scoped so this server shuts down and frees its port, leaving a port number on which
        // nothing listens.
        testkit::HttpsServer gone;
        dead_port = gone.port();
    }
    config::update_config(config::Json{{"murvex_api_url", "https://127.0.0.1:" + std::to_string(dead_port)}});
    EXPECT_EQ(error_of("hello"), "Could not send. Check your connection.");
    // The warning carries the transport's own error text after the fixed prefix.
    EXPECT_EQ(capture->count("feedback network error: Couldn't connect to server"), 1u);

    // A server that never answers: the read time-out.
    config::update_config(config::Json{{"murvex_api_url", server.base_url()}});
    // The stall outlives this scope: the server's thread may still hold it.
    struct Stall {
        // Guards released; the handler waits on cv until released turns true.
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
    };
    // Held through a shared_ptr captured by value, so the handler keeps the Stall alive even if it
    // runs after this test body returns.
    auto stall = std::make_shared<Stall>();
    // The handler blocks without answering, so the client's 300 ms read limit expires long before
    // the 5 s connect limit can matter.
    server.on("POST", "/v1/stall", [stall](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(stall->mu);
        stall->cv.wait(lock, [&] { return stall->released; });
        res.status = 200;
    });
    // The time-out pair is connect then read; only the read limit can fire, since the connection
    // itself succeeds.
    EXPECT_THROW(murvex_cloud::request("POST", "/v1/stall", "tok", nlohmann::ordered_json::object(),
                                       {std::chrono::seconds(5), 300ms}),
                 murvex_cloud::CloudTimeoutError);
    {
        // Releasing after the call returns lets the server thread finish its handler, so the
        // server can stop when the fixture is torn down.
        std::lock_guard lock(stall->mu);
        stall->released = true;
    }
    stall->cv.notify_all();
}
