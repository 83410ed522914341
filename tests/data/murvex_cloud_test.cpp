// test-label: integration
// test-tsan: yes
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "data/config.hpp"
#include "data/murvex_cloud.hpp"
#include "data/store_fixture.hpp"
#include "data/transcribe.hpp"
#include "support/https_server.hpp"

using namespace murvex;
using namespace murvex::data;
using namespace murvex::data::murvex_cloud;
using namespace std::chrono_literals;

namespace {

// What a call ended in, flattened for one table.
struct Outcome {
    // Error class name as written in outcome_of, or "ok" for a result.
    std::string kind;  // "ok", or the error's class
    // The result text on success, what() on errors.
    std::string message;
    // HTTP status from the error, absent on success.
    std::optional<int> status;
    // Refusal code, set only for no-access errors.
    std::optional<std::string> code;
    std::string reason;  // describe_transcribe_error, for errors
    // Defaulted equality lets a whole expected row be compared in one EXPECT_EQ.
    bool operator==(const Outcome&) const = default;
};

// Printer used by gtest when a comparison fails; absent status or code print as "none".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.kind << " | " << o.message << " | " << (o.status ? std::to_string(*o.status) : "none") << " | "
              << o.code.value_or("none") << " | " << o.reason;
}

// Runs fn and flattens its string result or typed error into an Outcome; the first matching catch
// clause decides the kind, so clause order fixes the name reported for an error that matches
// several, and any other exception propagates.
template <typename Fn>
Outcome outcome_of(Fn&& fn) {
    // Common fields for every cloud error: what(), status, and the user-facing reason from
    // describe_transcribe_error.
    auto error = [](const char* kind, const CloudError& e) {
        return Outcome{kind, e.what(), e.status_code, std::nullopt, transcribe::describe_transcribe_error(e)};
    };
    try {
        return Outcome{"ok", fn(), std::nullopt, std::nullopt, ""};
    } catch (const CloudEmptyAudioError& e) {
        return error("CloudEmptyAudioError", e);
    } catch (const CloudClientError& e) {
        return error("CloudClientError", e);
    } catch (const CloudRateLimitError& e) {
        return error("CloudRateLimitError", e);
    } catch (const CloudTimeoutError& e) {
        return error("CloudTimeoutError", e);
    } catch (const CloudTransientError& e) {
        return error("CloudTransientError", e);
    } catch (const CloudNoAccessError& e) {
        // The refusal code is copied onto the common fields only for this class.
        auto o = error("CloudNoAccessError", e);
        o.code = e.code;
        return o;
    } catch (const CloudAuthError& e) {
        return error("CloudAuthError", e);
    } catch (const MalformedAnswerError& e) {
        // Malformed answers carry no status and no reason.
        return Outcome{"MalformedAnswerError", e.what(), std::nullopt, std::nullopt, ""};
    }
}

// A TCP listener that accepts and never speaks TLS: a stalled handshake.
class SilentListener {
public:
    // Binds to loopback with port 0 so the system picks a free port, then reads it back with
    // getsockname; accepted sockets are held open without a byte sent, so a TLS client waits in
    // its handshake.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor shuts down the listening socket, which ends the
                // loop.
                if (c < 0) return;
                std::lock_guard lock(mu_);
                // A connection accepted during shutdown is closed at once instead of being held.
                if (stopping_) {
                    ::close(c);
                    return;
                }
                held_.push_back(c);
                ++accepted_;
            }
        });
    }
    // Order: mark stopping and close held sockets under the lock, then shut down and close the
    // listener to wake accept, then join the thread.
    ~SilentListener() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int c : held_) ::close(c);
        }
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    // Read by the test thread while the accept thread increments it, hence the atomic.
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    bool stopping_ = false;
    // Accepted sockets kept open so peers see a live but silent connection; guarded by mu_.
    std::vector<int> held_;
    std::atomic<int> accepted_{0};
};

// Fixture that points the cloud client at a local HTTPS server and prepares a small file used as
// the recording.
class CloudTest : public testkit::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        testkit::trust_test_authority();
        use_bundle("com.murvex.app");  // version 2.3.1
        // The trailing "/" checks that request paths still arrive as "/v1/...".
        point_at(server.base_url() + "/");
        audio = library.root() / "rec.m4a";
        write(audio, "fake m4a bytes");
    }
    void TearDown() override {
        close_connections();
        StoreTest::TearDown();
    }
    // Takes JSON so tests can also store non-string values such as a number or null.
    void point_at(const nlohmann::json& url) {
        std::filesystem::create_directories(config::CONFIG_DIR());
        config::update_config(config::Json{{"murvex_api_url", url}});
    }
    Outcome transcribe_outcome(const std::optional<std::string>& bearer = "tok") {
        return outcome_of([&] { return murvex_cloud::transcribe(audio.string(), "uk", bearer).text; });
    }

    testkit::HttpsServer server;
    std::filesystem::path audio;
};

}  // namespace

TEST_F(CloudTest, AnswersBecomeResultsOrTypedErrors) {
    const std::string expired = "Murvex session expired - sign in again from Settings.";
    struct Case {
        int status;
        std::string body;
        Outcome expected;
    } cases[] = {
        {200, R"({"text": "  \n Привіт, світ \t\n"})", {"ok", "Привіт, світ", {}, {}, ""}},
        {201, R"({"text": null})", {"ok", "", {}, {}, ""}},
        {200, R"({"other": 1})", {"ok", "", {}, {}, ""}},
        {200, R"({"text": "a\u0000b\u001b[2Jc\u0085d\ne\tf\u007f"})", {"ok", "ab[2Jcd\ne\tf", {}, {}, ""}},
        {200, "not json", {"MalformedAnswerError", "the answer is not a JSON object", {}, {}, ""}},
        {200, "[1]", {"MalformedAnswerError", "the answer is not a JSON object", {}, {}, ""}},
        {200, R"({"text": 5})", {"MalformedAnswerError", "the answer's \"text\" is not a string", {}, {}, ""}},
        {401, R"({"detail": "ignored"})",
         {"CloudAuthError", "Murvex session expired. Sign in again.", 401, {}, expired}},
        {403, R"({"error": "not_on_allowlist"})",
         {"CloudNoAccessError", "Access blocked", 403, "not_on_allowlist", "Access blocked"}},
        {403, R"({"error": "", "detail": "access_denied"})",
         {"CloudNoAccessError", "Access blocked", 403, "access_denied", "Access blocked"}},
        {403, "<html>nope</html>", {"CloudNoAccessError", "Access blocked", 403, std::nullopt, "Access blocked"}},
        {403, "[]", {"CloudNoAccessError", "Access blocked", 403, std::nullopt, "Access blocked"}},
        {429, "{}",
         {"CloudRateLimitError", "Too many requests. Try again shortly.", 429, {}, transcribe::_RATE_LIMITED}},
        {503, "busy",
         {"CloudTransientError", "Murvex server error (503).", 503, {},
          "Murvex server error (503). Try again later."}},
        {599, "",
         {"CloudTransientError", "Murvex server error (599).", 599, {}, "Network error. Check your connection."}},
        {400, R"({"detail": "Audio too long"})", {"CloudClientError", "Audio too long", 400, {}, "Audio too long"}},
        {422, R"({"detail": ""})", {"CloudClientError", "Could not send.", 422, {}, "Could not send."}},
        {409, "{}", {"CloudClientError", "Could not send.", 409, {}, "Could not send."}},
        {404, "<html>", {"CloudClientError", "Could not send.", 404, {}, "Could not send."}},
        {302, "", {"CloudClientError", "Could not send.", 302, {}, "Could not send."}},
    };
    for (const auto& c : cases) {
        // Each pass replaces the handler; capturing c by reference holds because the handler runs
        // only within this iteration's call.
        server.on("POST", "/v1/transcribe", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            // The 302 carries a Location so the check below can show the redirect was not
            // followed.
            if (c.status == 302) res.set_header("Location", "/v1/elsewhere");
            res.set_content(c.body, "application/json");
        });
        EXPECT_EQ(transcribe_outcome(), c.expected) << c.status << " " << c.body;
    }
    // The redirect was not followed.
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/v1/transcribe");
    // One request per case: no status leads to a retry.
    EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST_F(CloudTest, RefusedBeforeAnythingIsSent) {
    EXPECT_EQ(transcribe_outcome(std::nullopt),
              (Outcome{"CloudAuthError", "Not signed in.", std::nullopt, {}, "Murvex session expired - sign in again from Settings."}));
    // An empty bearer is handled exactly like a missing one.
    EXPECT_EQ(transcribe_outcome(""), transcribe_outcome(std::nullopt));
    // An empty file is a silent skip, whatever the bearer.
    write(audio, "");
    // The empty-file check comes before the bearer check, so both bearers give the same result.
    for (auto bearer : {std::optional<std::string>("tok"), std::optional<std::string>()}) {
        auto o = transcribe_outcome(bearer);
        EXPECT_EQ(o.kind, "CloudEmptyAudioError");
        EXPECT_EQ(o.message, "empty recording on disk");
        EXPECT_EQ(o.status, 0);
    }
    // A missing file fails outside the family.
    EXPECT_THROW(murvex_cloud::transcribe((library.root() / "gone.wav").string(), "uk", "tok"), std::system_error);
    // The missing-file call throws outside the cloud error family, and none of the calls above
    // sent anything.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CloudTest, TransportFailures) {
    // A stall before the headers: the read limit.
    struct Stall {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
    };
    auto stall = std::make_shared<Stall>();
    server.on("GET", "/v1/me", [stall](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(stall->mu);
        stall->cv.wait(lock, [&] { return stall->released; });
        res.status = 200;
    });
    auto read_stall = outcome_of([] {
        // The second Timeouts field is the read limit; at 300 ms it expires while the handler is
        // still blocked.
        request("GET", "/v1/me", "tok", {}, Timeouts{5s, 300ms, 5s, 5s});
        return std::string();
    });
    {
        std::lock_guard lock(stall->mu);
        stall->released = true;
    }
    // Released after the call returns so the server thread can finish its handler and the server
    // can stop.
    stall->cv.notify_all();
    EXPECT_EQ(read_stall.kind, "CloudTimeoutError");
    // A time-out before any headers carries no status.
    EXPECT_EQ(read_stall.status, std::nullopt);
    EXPECT_EQ(read_stall.reason,
              "Server took too long to answer. The recording is safe - retry it from the transcripts list.");

    // A handshake that never completes: a connect time-out, tried twice.
    SilentListener silent;
    point_at("https://127.0.0.1:" + std::to_string(silent.port()));
    auto handshake = outcome_of([] {
        request("GET", "/v1/me", "tok", {}, Timeouts{300ms, 5s, 5s, 5s});
        return std::string();
    });
    EXPECT_EQ(handshake.kind, "CloudTransientError");
    EXPECT_EQ(handshake.status, std::nullopt);
    EXPECT_EQ(handshake.reason, "Network error. Check your connection.");
    // Two accepted connections show the stalled handshake is tried twice before the error is
    // reported as transient rather than a time-out.
    EXPECT_EQ(silent.accepted(), 2);

    // A refused port.
    int dead_port = 0;
    {
        // This server is destroyed at once, leaving a port on which nothing listens.
        testkit::HttpsServer gone;
        dead_port = gone.port();
    }
    point_at("https://127.0.0.1:" + std::to_string(dead_port));
    auto refused = outcome_of([] { return fetch_me("tok").raw.dump(); });
    EXPECT_EQ(refused.kind, "CloudTransientError");
    EXPECT_FALSE(refused.message.empty());
    EXPECT_EQ(refused.reason, "Network error. Check your connection.");

    // An answer past the size bound is refused unread.
    point_at(server.base_url());
    // The JSON wrapper makes the body longer than MAX_ANSWER_BYTES, and such an answer ends as a
    // transient error.
    server.answer("GET", "/v1/me", 200, R"({"pad": ")" + std::string(MAX_ANSWER_BYTES, 'x') + R"("})");
    EXPECT_EQ(outcome_of([] { return fetch_me("tok").raw.dump(); }).kind, "CloudTransientError");
}

TEST_F(CloudTest, MultipartUploadAsTheServerSeesIt) {
    server.answer("POST", "/v1/transcribe", 200, R"({"text": "ok"})");
    // Arguments in order: path, language, bearer, client stamp (std::nullopt generates one),
    // recording seconds, dictation id and post-processing prompt.
    murvex_cloud::transcribe(audio.string(), "en", "tok-1", std::nullopt, 12.0, "abc123", "Fix punctuation");
    // An upper-case extension is still sent as "audio.m4a".
    const auto upper = library.root() / "REC.M4A";
    write(upper, "upper");
    murvex_cloud::transcribe(upper.string(), "uk", "tok-1", "2026-01-01T00:00:00+00:00", std::nullopt, "", "");
    // Starts with WAV header bytes; the name has no extension.
    const auto wav = library.root() / "take";  // no extension: WAV
    write(wav, std::string("RIFF\0\0\0\0WAVE", 12));
    murvex_cloud::transcribe(wav.string(), "uk", "tok-1");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const auto& first = reqs[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(first.header("X-Murvex-Client-Version"), "2.3.1");
    EXPECT_EQ(first.header("X-Murvex-Client-Channel"), "stable");
    // Uploads carry no launch mark.
    EXPECT_EQ(first.header("X-Murvex-Client-Launch"), "");
    EXPECT_NE(first.header("Content-Type").find("multipart/form-data"), std::string::npos);
    EXPECT_EQ(first.parts.at("language").content, "en");
    // A generated stamp is local time with optional microseconds and a signed hour-minute offset.
    EXPECT_TRUE(std::regex_match(first.parts.at("client_ts").content,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d)")))
        << first.parts.at("client_ts").content;
    EXPECT_EQ(first.parts.at("dictation_id").content, "abc123");
    EXPECT_EQ(first.parts.at("postproc_prompt").content, "Fix punctuation");
    EXPECT_EQ(first.parts.at("audio").filename, "audio.m4a");
    EXPECT_EQ(first.parts.at("audio").content_type, "audio/m4a");
    EXPECT_EQ(first.parts.at("audio").content, "fake m4a bytes");

    // Empty optional fields are sent empty; the caller's stamp is kept.
    EXPECT_EQ(reqs[1].parts.at("client_ts").content, "2026-01-01T00:00:00+00:00");
    // Empty strings are still sent as parts, while the shorter call below leaves both fields out.
    EXPECT_EQ(reqs[1].parts.count("dictation_id"), 1u);
    EXPECT_EQ(reqs[1].parts.at("dictation_id").content, "");
    EXPECT_EQ(reqs[1].parts.at("postproc_prompt").content, "");
    EXPECT_EQ(reqs[1].parts.at("audio").filename, "audio.m4a");
    // None leaves them out.
    EXPECT_EQ(reqs[2].parts.count("dictation_id"), 0u);
    EXPECT_EQ(reqs[2].parts.count("postproc_prompt"), 0u);
    EXPECT_EQ(reqs[2].parts.at("audio").filename, "audio.wav");
    EXPECT_EQ(reqs[2].parts.at("audio").content_type, "audio/wav");

    // Three calls, one kept-alive connection.
    EXPECT_EQ(_get_client()->connections_opened(), 1);
}

TEST_F(CloudTest, JsonEndpointsAndTheLaunchMark) {
    server.answer("POST", "/v1/rewrite-prompt", 200, R"({"text": "  Better prompt\n"})");
    // The rewritten prompt comes back trimmed.
    EXPECT_EQ(rewrite_prompt("make it good", "tok"), "Better prompt");
    auto body = nlohmann::json::parse(server.requests().back().body);
    EXPECT_EQ(body["text"], "make it good");
    EXPECT_TRUE(body["client_ts"].is_string());
    EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");

    // Rows show that a null body counts as an empty object, that non-boolean values such as 1 and
    // "yes" count as true, and that raw keeps every key, dumped in sorted order as
    // nlohmann::json's default map orders them.
    struct MeCase {
        std::string body;
        bool allowlisted, denied;
        std::string raw;
    } me[] = {
        {"null", false, false, "{}"},
        {"{}", false, false, "{}"},
        {R"({"allowlisted": true})", true, false, R"({"allowlisted":true})"},
        {R"({"allowlisted": 1, "access_denied": "yes", "picture": "p"})", true, true,
         R"({"access_denied":"yes","allowlisted":1,"picture":"p"})"},
    };
    for (const auto& c : me) {
        server.answer("GET", "/v1/me", 200, c.body);
        // The second argument asks for the launch mark, sent as "1".
        auto r = fetch_me("tok", true);
        EXPECT_EQ(r.allowlisted, c.allowlisted) << c.body;
        EXPECT_EQ(r.access_denied, c.denied) << c.body;
        EXPECT_EQ(r.raw.dump(), c.raw);
        EXPECT_EQ(server.requests().back().header("X-Murvex-Client-Launch"), "1");
    }
    fetch_me("tok");
    EXPECT_EQ(server.requests().back().header("X-Murvex-Client-Launch"), "");
    // Without the launch argument the header is absent altogether, not sent empty.
    EXPECT_EQ(server.requests().back().headers.count("X-Murvex-Client-Launch"), 0u);
    // An array or an empty body is malformed, unlike the "null" body above.
    server.answer("GET", "/v1/me", 200, "[1]");
    EXPECT_THROW(fetch_me("tok"), MalformedAnswerError);
    server.answer("GET", "/v1/me", 200, "");
    EXPECT_THROW(fetch_me("tok"), MalformedAnswerError);

    // Development builds mark their version.
    use_bundle("com.murvex.app.dev");
    // The URL setting is written again after the bundle switch.
    point_at(server.base_url());
    server.answer("GET", "/v1/me", 200, "{}");
    fetch_me("tok");
    EXPECT_EQ(server.requests().back().header("X-Murvex-Client-Version"), "2.3.1-dev");
}

// Trailing slashes are stripped and a path kept; a non-https URL, an empty string, a number or
// null fall back to the built-in default.
TEST_F(CloudTest, BaseUrlFromTheSetting) {
    const std::string fallback(config::MURVEX_API_URL_DEFAULT);
    struct Case {
        nlohmann::json setting;
        std::string base;
    } cases[] = {
        {"https://api.example.test///", "https://api.example.test"},
        {"https://api.example.test/v0/", "https://api.example.test/v0"},
        {"http://api.example.test", fallback},
        {"", fallback},
        {42, fallback},
        {nullptr, fallback},
    };
    for (const auto& c : cases) {
        point_at(c.setting);
        EXPECT_EQ(_api_url(), c.base) << c.setting.dump();
    }
}

// The read limit is 20 s plus 0.6 s per recorded second, held between 45 s and 120 s: 42 s gives
// 45.2, 100 s gives 80, 200 s hits the 120 cap, and 41 s (44.6) rises to 45; a missing, zero or
// negative length gives 45. The other three limits are fixed.
TEST(CloudHelpers, TranscribeTimeoutGrowsWithTheRecording) {
    struct Case {
        std::optional<double> seconds;
        double read;
    } cases[] = {{std::nullopt, 45}, {0, 45}, {-3, 45}, {10, 45}, {41, 45}, {42, 45.2},
                 {60, 56},           {100, 80}, {150, 110}, {200, 120}, {3600, 120}};
    for (const auto& c : cases) {
        const auto t = _transcribe_timeout(c.seconds);
        // The read limit is compared in whole milliseconds, so 45.2 s must be 45200.
        EXPECT_EQ(t.read.count(), static_cast<long long>(c.read * 1000)) << c.seconds.value_or(-1);
        EXPECT_EQ(t.connect, 10s);
        EXPECT_EQ(t.write, 30s);
        EXPECT_EQ(t.pool, 5s);
    }
}

// POSIX TZ strings give the offset with the opposite sign: "CET-1" prints +01:00 and "NST+3:30"
// prints -03:30; the microsecond fraction appears only when it is non-zero. TZ is saved and
// restored so later tests see the original zone.
TEST(CloudHelpers, ClientStampCarriesTheOffset) {
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    auto at = [](long long micros) { return std::chrono::system_clock::time_point(std::chrono::microseconds(micros)); };
    struct Case {
        const char* tz;
        long long micros;
        std::string stamp;
    } cases[] = {
        {"UTC0", 1773480413589793LL, "2026-03-14T09:26:53.589793+00:00"},
        {"CET-1", 1773480413589793LL, "2026-03-14T10:26:53.589793+01:00"},
        {"NST+3:30", 1773480413000000LL, "2026-03-14T05:56:53-03:30"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(_format_client_ts(at(c.micros)), c.stamp) << c.tz;
    }
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(CloudHelpers, TwoFirstCallsShareOneClient) {
    // Dropping any existing client makes both calls below first calls, racing to create it.
    close_connections();
    std::shared_ptr<platform::http::Client> a, b;
    std::thread t1([&] { a = _get_client(); });
    std::thread t2([&] { b = _get_client(); });
    t1.join();
    t2.join();
    // Both threads must get the same client instance.
    EXPECT_EQ(a, b);
    close_connections();
}
