// test-label: integration
// test-tsan: yes
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "daemon/crash_reports.hpp"
#include "daemon/log_scrub.hpp"
#include "daemon/sentry_debug.hpp"
#include "daemon/telemetry.hpp"
#include "data/config.hpp"
#include "platform/bundle.hpp"
#include "platform/crash_handler.hpp"
#include "platform/error_report.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "support/gate.hpp"
#include "support/https_server.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

using namespace murvex;
using namespace murvex::daemon;
using namespace std::chrono_literals;
using Json = telemetry::Json;

namespace {

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

using testkit::Gate;

platform::bundle::Bundle bundle_with(const std::string& id, const std::string& dsn) {
    platform::bundle::Bundle b;
    b.app_path = "/nonexistent/Murvex.app";
    b.info = {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", "2.3.4"}};
    if (!dsn.empty()) b.info["SentryDSN"] = dsn;
    return b;
}

class Telemetry : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::trust_test_authority();
        server.answer("POST", "/api/42/envelope/", 200, "{}");
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        log_scrub::install();
        log_path = library.root() / "Logs" / "Murvex-Dev" / "daemon.log";
        platform::log::add_handler(std::make_shared<platform::log::RotatingFileHandler>(log_path));
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
        data::config::reset_for_testing();
    }
    void TearDown() override {
        gate.release();
        telemetry::reset_for_testing();
        platform::log::reset_for_testing();
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
        data::config::reset_for_testing();
    }
    std::string dsn() const {
        return "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/42";
    }
    void start() {
        EnvVar dsn_var("MURVEX_SENTRY_DSN", dsn());
        telemetry::init();
        ASSERT_TRUE(telemetry::initialized());
    }
    std::string log_text() const { return platform::fs::read_file(log_path).value_or(""); }
    std::string wire() const {
        std::string all;
        for (const auto& r : server.requests()) all += r.body + "\n";
        return all;
    }
    std::vector<Json> events() const {
        std::vector<Json> out;
        for (const auto& r : server.requests()) {
            const auto a = r.body.find('\n'), b = r.body.find('\n', a + 1), c = r.body.find('\n', b + 1);
            out.push_back(Json::parse(r.body.substr(b + 1, c - b - 1)));
        }
        return out;
    }

    Gate gate;
    testkit::TempLibrary library;
    testkit::HttpsServer server;
    std::filesystem::path log_path;
    EnvVar dev{"MURVEX_DEV", "1"};
};

}  // namespace

TEST_F(Telemetry, DsnResolution) {
    struct Case {
        std::optional<std::string> env;
        std::string builtin;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "https://k@built.in/1", "https://k@built.in/1"},
        {"", "https://k@built.in/1", std::nullopt},  // set but empty switches reporting off
        {"https://k@env.example/2", "https://k@built.in/1", "https://k@env.example/2"},
        {"https://k@env.example/2", "", "https://k@env.example/2"},
    };
    for (const auto& c : cases) {
        EnvVar var("MURVEX_SENTRY_DSN", c.env);
        platform::bundle::set_main_bundle_for_testing(bundle_with("com.murvex.app", c.builtin));
        EXPECT_EQ(telemetry::resolve_dsn(), c.expected) << c.env.value_or("<unset>") << " / " << c.builtin;
    }
    platform::bundle::set_main_bundle_for_testing(std::nullopt);
    EnvVar var("MURVEX_SENTRY_DSN", std::nullopt);
    EXPECT_EQ(telemetry::resolve_dsn(), std::nullopt);  // outside a bundle: no built-in DSN
}

TEST_F(Telemetry, StaysOffAndSilentWithoutDsnOrOutsideTheBundle) {
    {
        EnvVar var("MURVEX_SENTRY_DSN", "");
        telemetry::init();
        telemetry::init();
    }
    for (const char* value : {"true", "yes", "0"}) {
        EnvVar var("MURVEX_SENTRY_DSN", dsn());
        EnvVar dev_var("MURVEX_DEV", value);
        telemetry::init();
    }
    EXPECT_FALSE(telemetry::initialized());
    const std::string text = log_text();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("sentry: DSN unset, telemetry disabled"), 2u);
    EXPECT_EQ(count("sentry: not running inside a murvex bundle, telemetry disabled"), 3u);

    // Every call is a no-op and logs nothing.
    const auto size_before = text.size();
    telemetry::set_user("u1");
    telemetry::breadcrumb("hotkey", "press");
    telemetry::set_tag("k", 5);
    telemetry::capture_message("nothing");
    telemetry::capture_wedge("stop_budget", 0);
    EXPECT_TRUE(telemetry::flush(10ms));
    telemetry::capture_fatal_exception({"E", "r", {}});
    EXPECT_EQ(log_text().size(), size_before);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(crash_reports::Flavour::current().sidecar_path));
}

TEST_F(Telemetry, InitOnceInsideTheBundleWithReleaseAndEnvironment) {
    EnvVar dev_var("MURVEX_DEV", std::nullopt);
    platform::bundle::set_main_bundle_for_testing(bundle_with("com.murvex.app.dev", ""));
    data::config::reset_for_testing();
    start();
    telemetry::init();
    EXPECT_NE(log_text().find("sentry: initialized (env=dev, release=murvex-desktop@2.3.4)"), std::string::npos);
    EXPECT_NE(log_text().find("telemetry.init() called twice; ignoring"), std::string::npos);
    telemetry::capture_message("one");
    ASSERT_TRUE(telemetry::flush(5s));
    const auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["environment"], "dev");
    EXPECT_EQ(e[0]["server_name"], "murvex-desktop");
    EXPECT_EQ(e[0]["tags"]["os.version"], platform::crash_handler::os_version());
    EXPECT_TRUE(e[0]["tags"].contains("os.arch"));
    EXPECT_TRUE(e[0]["tags"].contains("runtime.version"));
}

// Secrets planted everywhere a careless call site could put them must reach
// neither the log file nor the bytes the ingest receives.
TEST_F(Telemetry, CanaryNeverLeavesTheProcess) {
    start();
    const std::string token = "rt-CANARY-0001";
    const std::string api_key = "AIzaCANARYKEY0002";
    const std::string bearer = "bearerCANARY0003";
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJDQU5BUlkiOjR9.Q0FOQVJZNQ";
    const std::string home = "/home/canaryuser/notes";
    const std::string transcript = "CANARY spoken words";

    const auto log = platform::log::get_logger("murvex.auth");
    telemetry::set_user("uid-123");
    telemetry::set_tag("debug.auth", "Bearer " + bearer);
    telemetry::set_tag("cwd", home);
    telemetry::set_tag("transcript.preview", transcript);
    telemetry::breadcrumb("auth", "sending Bearer " + bearer + " from " + home, "info",
                          nlohmann::json{{"note", jwt}, {"transcript", transcript}, {"url", "?key=" + api_key}});
    telemetry::breadcrumb("recording", "transcript: " + transcript);
    platform::log::get_logger("murvex.recording").info("transcript: {}", log_scrub::scrub_transcript(transcript));
    log.info("auth header Bearer {}", bearer);
    log.info("claims {}", jwt);
    log.warning("sts call failed: url={} refresh_token={} home={}",
                "https://sts.example/v1/token?key=" + api_key, token, home);
    try {
        throw std::runtime_error("spawn failed: --refresh_token=" + token + " --jwt " + jwt + " cwd=" + home);
    } catch (...) {
        log.exception("refresh failed");
        telemetry::capture_exception();
    }
    telemetry::capture_message("message password=" + token + " at " + home);
    telemetry::capture_wedge("open_error", 0,
                             nlohmann::json{{"exc", "key=" + api_key}, {"api_key", api_key}, {"transcript_text", transcript}});
    telemetry::capture_fatal_exception({"CanaryError", "died with Bearer " + bearer + " in " + home, {home + "/x.so"}});
    ASSERT_TRUE(telemetry::flush(5s));

    const std::string wire_bytes = wire();
    const std::string file = log_text();
    const std::string sidecar =
        platform::fs::read_file(crash_reports::Flavour::current().sidecar_path).value_or("missing");
    ASSERT_GE(server.request_count(), 5u);
    EXPECT_NE(wire_bytes.find("[scrubbed]"), std::string::npos);
    EXPECT_NE(file.find("[scrubbed]"), std::string::npos);
    for (const std::string& secret : {token, api_key, bearer, jwt, transcript}) {
        EXPECT_EQ(wire_bytes.find(secret), std::string::npos) << "ingest got " << secret;
        EXPECT_EQ(file.find(secret), std::string::npos) << "log file got " << secret;
        EXPECT_EQ(sidecar.find(secret), std::string::npos) << "sidecar got " << secret;
    }
    // Home paths lose the account name in everything that leaves the machine.
    EXPECT_EQ(wire_bytes.find("canaryuser"), std::string::npos);
    EXPECT_EQ(sidecar.find("canaryuser"), std::string::npos);
    EXPECT_NE(wire_bytes.find("/home/<user>/notes"), std::string::npos);
}

TEST_F(Telemetry, CallsShapeTheirEvents) {
    start();
    telemetry::set_user("uid-1");
    telemetry::set_user("");  // changes nothing
    telemetry::breadcrumb("hotkey", "press");
    telemetry::capture_wedge("stop_budget", 0);
    telemetry::capture_wedge("open_error", 0, nlohmann::json{{"latency_ms", 900}});
    telemetry::capture_wedge("idle_death", 3, nlohmann::json::object(), "error");
    telemetry::capture_wedge("start_giveup", 2, std::string(R"({"mode": "hold"})"), "error");  // detail as JSON text
    ASSERT_TRUE(telemetry::flush(5s));
    auto e = events();
    ASSERT_EQ(e.size(), 4u);
    std::sort(e.begin(), e.end(), [](auto& a, auto& b) { return a["timestamp"] < b["timestamp"]; });
    EXPECT_EQ(e[0]["message"], "capture wedge: stop_budget");
    EXPECT_EQ(e[0]["level"], "warning");
    EXPECT_EQ(e[0]["tags"]["wedge.reason"], "stop_budget");
    EXPECT_EQ(e[0]["tags"]["wedge.respawn_count"], 0);
    EXPECT_FALSE(e[0].contains("contexts"));
    EXPECT_EQ(e[0]["user"], Json::parse(R"({"id": "uid-1"})"));
    const Json crumb = e[0]["breadcrumbs"]["values"].back();
    EXPECT_EQ(crumb["level"], "info");
    EXPECT_EQ(crumb["data"], Json::object());
    EXPECT_EQ(e[1]["contexts"], Json::parse(R"({"wedge": {"latency_ms": 900}})"));
    EXPECT_EQ(e[2]["level"], "error");
    EXPECT_FALSE(e[2].contains("contexts"));
    EXPECT_EQ(e[3]["contexts"], Json::parse(R"({"wedge": {"mode": "hold"}})"));
}

TEST_F(Telemetry, WedgeAndFlushAreBoundedWhenTheIngestHangs) {
    server.on("POST", "/api/42/envelope/", [&](const httplib::Request&, httplib::Response& res) {
        gate.hold();
        res.status = 200;
    });
    start();
    const auto start_time = std::chrono::steady_clock::now();
    telemetry::capture_wedge("stop_budget", 0);
    const auto waited = std::chrono::steady_clock::now() - start_time;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3500ms);
    EXPECT_FALSE(telemetry::flush(100ms));
}

// A hook that fails logs its ERROR line, the event still leaves, and the
// line does not come back as an event for the same hook to fail on again.
TEST_F(Telemetry, FailingHookCannotFeedItself) {
    start();
    telemetry::set_before_send_probe_for_testing([](Json&) { throw std::runtime_error("probe"); });
    telemetry::capture_message("hello Bearer abc123");
    ASSERT_TRUE(telemetry::flush(5s));
    ASSERT_TRUE(telemetry::flush(1s));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_NE(log_text().find("sentry before_send scrubber raised"), std::string::npos);
    EXPECT_EQ(events()[0]["message"], "hello Bearer [scrubbed]");  // edits before the failure stay
}

TEST_F(Telemetry, EscapedThreadExceptionIsOneEvent) {
    start();
    platform::spawn("murvex-boom", [] { throw std::logic_error("escaped"); });
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    ASSERT_TRUE(telemetry::flush(5s));
    const auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["exception"]["values"][0]["value"], "escaped");
    EXPECT_EQ(e[0]["exception"]["values"][0]["mechanism"]["type"], "threading");
    EXPECT_EQ(e[0]["exception"]["values"][0]["mechanism"]["handled"], false);
}

TEST_F(Telemetry, DevelopmentTriggers) {
    std::vector<std::string> shown;
    auto notify = [&](const std::string& t, const std::string& s, const std::string& m) { shown.push_back(t + "|" + s + "|" + m); };
    const auto sidecar = crash_reports::Flavour::current().sidecar_path;

    sentry_debug::send_test_app_exception(notify);  // reporting off: notification only
    sentry_debug::send_test_ns_exception(notify);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "Murvex|Sentry test|Test event dispatched - check dashboard.");
    EXPECT_EQ(shown[1], "Murvex|Sentry NSException test|Captured - check dashboard for MurvexTestNSException.");
    EXPECT_FALSE(std::filesystem::exists(sidecar));
    EXPECT_EQ(server.request_count(), 0u);

    start();
    sentry_debug::send_test_app_exception(notify);
    ASSERT_TRUE(telemetry::flush(5s));
    auto e = events();
    ASSERT_EQ(e.size(), 2u);
    const Json expected_crumb = {{"category", "debug"}, {"message", "test event triggered from menu"}, {"level", "warning"}};
    for (const auto& event : e) {
        bool carried = false;
        for (const auto& crumb : event["breadcrumbs"]["values"])
            carried = carried || (crumb["category"] == "debug" && crumb["message"] == expected_crumb["message"] &&
                                  crumb["level"] == "warning");
        EXPECT_TRUE(carried) << event.dump();
    }
    std::sort(e.begin(), e.end(), [](auto& a, auto& b) { return a["timestamp"] < b["timestamp"]; });
    EXPECT_EQ(e[0]["logentry"]["message"], "sentry test event");
    EXPECT_EQ(e[0]["exception"]["values"][0]["value"], "Sentry pipeline test from desktop debug menu");
    EXPECT_EQ(e[1]["message"], "Sentry pipeline test (capture_message)");
    EXPECT_EQ(e[1]["level"], "info");
    server.clear_requests();
    sentry_debug::send_test_ns_exception(notify);
    e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["level"], "fatal");
    EXPECT_EQ(e[0]["exception"]["values"][0]["type"], "MurvexTestNSException");
    EXPECT_EQ(e[0]["exception"]["values"][0]["value"], "synthetic NSException for handler payload verification");
    EXPECT_TRUE(e[0]["exception"]["values"][0]["stacktrace"]["frames"].empty());
    const Json side = crash_reports::read_json(sidecar);
    EXPECT_EQ(side["sent_live"], true);
    EXPECT_EQ(side["pid"], ::getpid());
    EXPECT_EQ(side["callStackSymbols"], Json::array());
    EXPECT_NE(log_text().find("dying on NSException MurvexTestNSException: synthetic"), std::string::npos);
}
