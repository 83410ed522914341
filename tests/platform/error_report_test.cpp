// test-label: integration
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/error_report.hpp"
#include "support/gate.hpp"
#include "support/https_server.hpp"
#include "support/wait.hpp"

using namespace murvex;
using namespace murvex::platform;
using namespace std::chrono_literals;
using error_report::Json;

namespace {

using testkit::Gate;

Json payload_of(const testkit::RecordedRequest& request) {
    // header line, item header line, event payload
    const auto first = request.body.find('\n');
    const auto second = request.body.find('\n', first + 1);
    const auto third = request.body.find('\n', second + 1);
    return Json::parse(request.body.substr(second + 1, third - second - 1));
}

struct Ingest {
    Gate gate;
    testkit::HttpsServer server;
    Ingest() {
        testkit::trust_test_authority();
        server.answer("POST", "/api/42/envelope/", 200, "{}");
    }
    std::string dsn() const { return "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/42"; }
    error_report::Options options() const {
        error_report::Options o;
        o.dsn = dsn();
        o.release = "murvex-desktop@1.0";
        o.environment = "prod";
        o.server_name = "murvex-desktop";
        o.shutdown_timeout = 2s;
        return o;
    }
    std::vector<Json> events() const {
        std::vector<Json> out;
        for (const auto& r : server.requests()) out.push_back(payload_of(r));
        return out;
    }
};

}  // namespace

TEST(Dsn, ParsesTheStandardFormAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* envelope;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://0123abcd@o1.ingest.example.io/4501", "https://o1.ingest.example.io/api/4501/envelope/"},
        {"https://key@127.0.0.1:8443/42", "https://127.0.0.1:8443/api/42/envelope/"},
        {"https://key@host.example/prefix/7/", "https://host.example/prefix/api/7/envelope/"},
        {"https://key:legacysecret@host.example/7", "https://host.example/api/7/envelope/"},
        {"ftp://key@host/7", nullptr},
        {"https://host.example/7", nullptr},
        {"https://key@host.example/notanumber", nullptr},
        {"https://key@host.example", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto dsn = error_report::parse_dsn(c.text);
        if (!c.envelope) {
            EXPECT_FALSE(dsn) << c.text;
            continue;
        }
        ASSERT_TRUE(dsn) << c.text;
        EXPECT_EQ(dsn->envelope_url(), c.envelope) << c.text;
    }
}

TEST(ErrorReportClient, PostsEnvelopeWithAuthScopeAndDefaults) {
    Ingest ingest;
    auto options = ingest.options();
    options.argv = {"/app/murvex", "--flag"};
    error_report::Client client(options);
    client.set_user({{"id", "uid-7"}});
    client.set_tag("os.arch", "x86_64");
    for (int i = 0; i < 150; ++i) client.add_breadcrumb({{"category", "t"}, {"message", std::to_string(i)}});
    const std::string id = client.capture_event({{"message", "hello"}, {"tags", {{"os.arch", "event's own"}}}});
    ASSERT_TRUE(client.flush(5s));

    const auto requests = ingest.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_NE(requests[0].header("X-Sentry-Auth").find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
    const Json event = payload_of(requests[0]);
    EXPECT_EQ(event["event_id"], id);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(event["release"], "murvex-desktop@1.0");
    EXPECT_EQ(event["server_name"], "murvex-desktop");
    EXPECT_EQ(event["user"]["id"], "uid-7");
    EXPECT_EQ(event["tags"]["os.arch"], "x86_64");  // scope tags win
    EXPECT_EQ(event["extra"]["sys.argv"], Json::parse(R"(["/app/murvex", "--flag"])"));
    const Json& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);  // the newest 100
    EXPECT_EQ(crumbs[0]["message"], "50");
    EXPECT_EQ(crumbs[99]["message"], "149");
}

TEST(ErrorReportClient, IsolatedScopeLeavesTheSharedScopeAlone) {
    Ingest ingest;
    error_report::Client client(ingest.options());
    client.add_breadcrumb({{"message", "this launch"}});
    client.with_isolated_scope([&](error_report::Scope& scope) {
        scope.breadcrumbs.clear();
        client.set_tag("crash.signal", "SIGSEGV");
        client.capture_event({{"message", "old crash"}});
    });
    client.capture_event({{"message", "later"}});
    ASSERT_TRUE(client.flush(5s));
    auto events = ingest.events();
    ASSERT_EQ(events.size(), 2u);
    std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a["message"] > b["message"]; });
    EXPECT_TRUE(events[0]["breadcrumbs"]["values"].empty());
    EXPECT_EQ(events[0]["tags"]["crash.signal"], "SIGSEGV");
    EXPECT_EQ(events[1]["breadcrumbs"]["values"].size(), 1u);
    EXPECT_FALSE(events[1].contains("tags"));
}

TEST(ErrorReportClient, FlushIsBoundedWhenTheServiceNeverAnswers) {
    Ingest ingest;
    ingest.server.on("POST", "/api/42/envelope/", [&](const httplib::Request&, httplib::Response& res) {
        ingest.gate.hold();
        res.status = 200;
    });
    auto options = ingest.options();
    options.shutdown_timeout = 300ms;
    auto client = std::make_unique<error_report::Client>(options);
    client->capture_event({{"message", "stuck"}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->flush(300ms));
    client.reset();  // close waits at most its time-out, then abandons the request
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ingest.gate.release();
}

TEST(ErrorReportClient, BacksOffAfter429) {
    Ingest ingest;
    ingest.server.on("POST", "/api/42/envelope/", [](const httplib::Request&, httplib::Response& res) {
        res.status = 429;
        res.set_header("Retry-After", "60");
    });
    error_report::Client client(ingest.options());
    client.capture_event({{"message", "first"}});
    ASSERT_TRUE(client.flush(5s));
    for (int i = 0; i < 5; ++i) client.capture_event({{"message", "during back-off"}});
    ASSERT_TRUE(client.flush(5s));
    EXPECT_EQ(ingest.server.request_count(), 1u);
    EXPECT_EQ(client.sent_count(), 0u);
    EXPECT_EQ(client.dropped_count(), 6u);
}

TEST(LoggingBridge, BreadcrumbsEventsAndOneReportPerSitePerWindow) {
    Ingest ingest;
    auto client = std::make_shared<error_report::Client>(ingest.options());
    auto now = std::chrono::steady_clock::time_point(1h);
    auto bridge = std::make_shared<error_report::LoggingBridge>(client, [&] { return now; });
    bridge->ignore_logger("murvex.quiet");
    auto record = [](log::Level level, std::string logger, std::string tmpl, std::vector<std::string> args) {
        log::Record r;
        r.logger = std::move(logger);
        r.level = level;
        r.template_text = std::move(tmpl);
        r.message = log::format_template(r.template_text, args);
        r.args = std::move(args);
        return r;
    };
    bridge->emit(record(log::Level::DEBUG, "murvex.x", "debug line", {}));
    bridge->emit(record(log::Level::INFO, "murvex.x", "step {}", {"1"}));
    bridge->emit(record(log::Level::WARNING, "murvex.quiet", "ignored {}", {"1"}));
    for (int i = 0; i < 4; ++i) bridge->emit(record(log::Level::WARNING, "murvex.x", "open failed: {}", {std::to_string(i)}));
    now += 61s;
    bridge->emit(record(log::Level::ERROR, "murvex.x", "open failed: {}", {"late"}));
    ASSERT_TRUE(client->flush(5s));

    auto events = ingest.events();
    ASSERT_EQ(events.size(), 2u);
    std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a["timestamp"] < b["timestamp"]; });
    EXPECT_EQ(events[0]["logentry"]["message"], "open failed: {}");
    EXPECT_EQ(events[0]["logentry"]["params"], Json::parse(R"(["0"])"));
    EXPECT_EQ(events[0]["level"], "warning");
    EXPECT_EQ(events[1]["level"], "error");
    EXPECT_EQ(events[1]["extra"]["suppressed_repeats"], 3);
    // Breadcrumbs: the INFO line and each WARNING before it; nothing below INFO, nothing ignored.
    const Json& crumbs = events[1]["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 5u);
    EXPECT_EQ(crumbs[0]["message"], "step 1");
    EXPECT_EQ(crumbs[0]["category"], "murvex.x");
}
