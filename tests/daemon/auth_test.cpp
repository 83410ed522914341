// test-label: integration
// test-tsan: yes
// The sign-in session against local HTTPS stand-ins for the identity
// provider's token service and the cloud's /v1/me, with the secret store
// faked in memory: nonces, sign-in, the refresh table, account status,
// sign-out races and the start-up load.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <thread>

#include "daemon/auth.hpp"
#include "daemon/keychain.hpp"
#include "daemon/log_capture.hpp"
#include "data/config.hpp"
#include "data/murvex_cloud.hpp"
#include "platform/runloop.hpp"
#include "platform/secret_store.hpp"
#include "support/tokens.hpp"
#include "support/https_server.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::auth {
namespace {

namespace ss = platform::secret_store;
namespace rl = platform::runloop;

using testkit::b64url;

using testkit::jwt;

// Token expiries in these tests are offsets from this start. For example, an exp of T0 + 3600.7 is
// stored as id_token_exp 1800003600, the fraction dropped.
constexpr double T0 = 1'800'000'000;  // the tests' wall clock start

// Each test runs against two local HTTPS servers (cloud for /v1/me, idp for the token service), an
// in-memory secret store, a manual run-loop clock and injected wall, monotonic and sleep
// functions. Time moves only when a test assigns to wall or mono.
class AuthTest : public ::testing::Test {
protected:
    // The test authority must be trusted before either server is contacted. Connections pooled by
    // an earlier test are closed so requests reach this test's servers.
    void SetUp() override {
        testkit::trust_test_authority();
        data::murvex_cloud::close_connections();
        std::filesystem::create_directories(data::config::CONFIG_DIR());
        data::config::update_config(data::config::Json{{"murvex_api_url", cloud.base_url()}});
        ::setenv("FIREBASE_WEB_API_KEY", "AIzaTESTKEY-0123456789012345678901234", 1);
        ::setenv("MURVEX_SECURE_TOKEN_BASE", idp.base_url().c_str(), 1);
        // The fake store is installed as the current secret store before the auth module is reset,
        // so the module never sees an older store.
        store = std::make_shared<ss::FakeSecretStore>();
        ss::set_current(store);
        keychain::reset_for_testing(0.5);
        rl::main_loop().reset_for_testing(clock);
        reset_for_testing();
        // The sleep hook records each requested delay instead of waiting. It takes mu because
        // retries call it from background threads.
        set_clocks_for_testing(Clocks{[this] { return wall.load(); }, [this] { return mono.load(); },
                                      [this](double s) {
                                          std::lock_guard lock(mu);
                                          sleeps.push_back(s);
                                      }});
        // This default /v1/me answer lets every sign-in's account-status run finish with
        // allowlisted true. sign_in waits for that.
        cloud.answer("GET", "/v1/me", 200, R"({"allowlisted": true, "access_denied": false})");
    }
    // Teardown waits for background work first because cloud and idp are members destroyed after
    // TearDown. A late /v1/me or token request would otherwise hit a closed server.
    void TearDown() override {
        if (HasFailure())
            for (const auto& m : logs.messages()) std::cerr << "log: " << m << "\n";
        // Let detached account-status and refresh threads finish before the servers go.
        testkit::wait_until(background_done);
        // Each counted sign-in produces one /v1/me request. Waiting for all of them keeps a slow
        // account-status run from outliving the cloud server.
        cloud.wait_for_requests(expected_me, std::chrono::seconds(2));
        data::murvex_cloud::close_connections();
        reset_for_testing();
        keychain::reset_for_testing();
        ss::set_current(nullptr);
        rl::main_loop().reset_for_testing(nullptr);
        ::unsetenv("MURVEX_SECURE_TOKEN_BASE");
    }

    // Signs in through a fresh nonce; waits for the stored copy and the account
    // status, and for that run to end: its observers' calls are over then.
    SigninResult sign_in(const Json& claims, const std::string& refresh = "rt-1") {
        // complete_signin returns before its account-status run ends, so the waits below observe
        // that run's effects.
        const auto result = complete_signin(jwt(claims), refresh, generate_state());
        // Kept in step with the /v1/me request that this sign-in's account-status run makes.
        // TearDown waits for that many.
        ++expected_me;
        EXPECT_TRUE(testkit::wait_until([&] { return store->value("murvex-session", "default").has_value(); }));
        EXPECT_TRUE(cloud.wait_for_requests(expected_me));
        // allowlisted is set only by the account-status answer, not by the token, so this shows
        // the run applied its result.
        EXPECT_TRUE(testkit::wait_until([&] { return current_identity() && current_identity()->allowlisted; }));
        EXPECT_TRUE(testkit::wait_until(background_done));
        return result;
    }
    // With nothing stored this parses "null" and yields a JSON null rather than throwing.
    Json stored() { return Json::parse(store->value("murvex-session", "default").value_or("null")); }
    // A test is finished with the module only when no refresh thread and no account-status run is
    // still working.
    static bool background_done() { return !refresh_in_flight() && !account_status_running(); }
    std::vector<testkit::RecordedRequest> token_requests() { return idp.requests(); }

    testkit::TempLibrary library;
    testkit::HttpsServer cloud;
    testkit::HttpsServer idp;
    std::shared_ptr<ss::FakeSecretStore> store;
    std::shared_ptr<rl::ManualClock> clock = std::make_shared<rl::ManualClock>();
    // Expiry and no-expiry lifetimes read wall, as the no-expiry test advances wall. Nonce
    // lifetimes and refresh back-off read mono.
    std::atomic<double> wall{T0};
    std::atomic<double> mono{1000};
    std::mutex mu;
    std::vector<double> sleeps;
    // Counts the /v1/me requests this test expects. TearDown waits for that many before closing
    // connections.
    std::size_t expected_me = 0;
    testkit::LogCapture logs;
};

// Nonces are 32 URL-safe characters. Each consume reports ok, consumed, expired or absent, and a
// later generate purges the stale entries.
TEST_F(AuthTest, NoncesAreSingleUseForTheirLifetime) {
    const auto a = generate_state();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    // 599 seconds after minting is still inside the nonce's life.
    mono = mono + 599;
    EXPECT_EQ(consume_state(a), "ok");
    EXPECT_EQ(consume_state(a), "consumed");  // a replay within the nonce's life
    EXPECT_EQ(consume_state("never-minted"), "absent");

    const auto b = generate_state();
    // 601 seconds after minting is past it, so b reads expired on every attempt until it is
    // purged.
    mono = mono + 601;
    EXPECT_EQ(consume_state(b), "expired");
    EXPECT_EQ(consume_state(b), "expired");
    generate_state();  // purges both the expired and the long-consumed one
    EXPECT_EQ(consume_state(b), "absent");
    EXPECT_EQ(consume_state(a), "absent");
}

// The observer is told twice: once when the session is installed from the token, and again when
// the account-status answer is applied.
TEST_F(AuthTest, SignInInstallsTheSessionStoresItAndAppliesTheAccountStatus) {
    std::vector<MaybeSnapshot> seen;
    std::mutex seen_mu;
    auto detach = observe([&](const MaybeSnapshot& s) {
        std::lock_guard lock(seen_mu);
        seen.push_back(s);
    });
    cloud.answer("GET", "/v1/me", 200, R"({"allowlisted": true, "access_denied": false, "picture": "https://p/2"})");
    // An empty sub falls back to user_id, which is why uid is u-1. The email is lower-cased before
    // it is returned and stored.
    const auto result = sign_in({{"sub", ""}, {"user_id", "u-1"}, {"email", "Ann@Example.COM"}, {"name", "Ann"},
                                 {"picture", "https://p/1"}, {"exp", T0 + 3600.7}});
    EXPECT_EQ(result.uid, "u-1");
    EXPECT_EQ(result.email, std::optional<std::string>("ann@example.com"));
    // complete_signin returns before the account-status run has answered, so its result carries no
    // allowlisted value.
    EXPECT_EQ(result.allowlisted, std::nullopt);

    const std::string text = *store->value("murvex-session", "default");
    // The stored text keeps this exact key order and spacing, with the raw id_token between the
    // two checked ends.
    EXPECT_TRUE(text.starts_with(R"({"uid": "u-1", "email": "ann@example.com", "name": "Ann", "picture": "https://p/1", "refresh_token": "rt-1", "id_token": ")"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(", "id_token_exp": 1800003600})")) << text;

    ASSERT_TRUE(testkit::wait_until([&] {
        std::lock_guard lock(seen_mu);
        return seen.size() == 2;
    }));
    {
        std::lock_guard lock(seen_mu);
        ASSERT_TRUE(seen[0]);
        EXPECT_EQ(seen[0]->allowlisted, std::nullopt);
        EXPECT_EQ(seen[0]->access_denied, std::nullopt);
        // The second snapshot takes allowlisted and the picture from /v1/me, so p/2 replaces the
        // token's p/1.
        EXPECT_EQ(seen[1]->allowlisted, std::optional<bool>(true));
        EXPECT_EQ(seen[1]->picture, std::optional<std::string>("https://p/2"));
    }
    const auto me = cloud.requests().back();
    // /v1/me is called with the launch header "1" and with the stored id_token as the bearer.
    EXPECT_EQ(me.header("X-Murvex-Client-Launch"), "1");
    EXPECT_EQ(me.header("Authorization"), "Bearer " + stored()["id_token"].get<std::string>());
    detach();
    // A second detach must do nothing harmful.
    detach();
}

// Every rejected callback throws a terminal AuthError. Only a reused nonce sets replay, and the
// installed identity stays what it was.
TEST_F(AuthTest, RefusedCallbacksChangeNothing) {
    const Json good = {{"sub", "u"}, {"exp", T0 + 3600}};
    const auto used = generate_state();
    // Consuming this nonce here is what makes the "replay" case a replay.
    complete_signin(jwt(good), "r", used);
    ++expected_me;
    cloud.wait_for_requests(expected_me);
    const auto before = current_identity();
    struct Case {
        std::string name, id_token, state, message;
        bool replay;
    };
    // "bbbbb" is a 5-character payload (4·1 + 1), a length no base64 text can have, hence the
    // padding error. "a.b" has two parts, not three.
    const std::vector<Case> cases = {
        {"replay", jwt(good), used, "state nonce already consumed (duplicate callback)", true},
        {"never minted", jwt(good), "forged", "state nonce unknown (not minted by this process)", false},
        {"two parts", "a.b", generate_state(), "malformed id_token: expected 3 parts, got 2", false},
        {"4k+1 payload", "a.bbbbb.c", generate_state(), "malformed id_token: Incorrect padding", false},
        {"no subject", jwt({{"email", "x@y"}}), generate_state(), "id_token missing sub/user_id claim", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            complete_signin(c.id_token, "r2", c.state);
            ADD_FAILURE() << "accepted";
        } catch (const AuthError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.replay, c.replay);
            EXPECT_TRUE(e.terminal);
        }
        // Comparing against the identity from before shows that a refused callback installs
        // nothing, even partially.
        EXPECT_EQ(current_identity(), before);
    }
    // Payloads of 4k+2 and 4k+3 characters decode once padded.
    EXPECT_EQ(decode_jwt_payload("x." + b64url("{}") + ".y"), Json::object());
    // Without padding, the 2 bytes of {} take 3 characters and the 7 bytes of {"a":1} take 10, the
    // 4k+3 and 4k+2 cases.
    EXPECT_EQ(decode_jwt_payload("x." + b64url("{\"a\":1}") + ".y")["a"], 1);
}

// Each row sets how long the signed-in token has left and the token service's answer. It then
// checks whether a request was made, which token the caller got, and whether the session survived.
TEST_F(AuthTest, TheRefreshTable) {
    struct Case {
        std::string name;
        double exp_from_now;
        int status;
        std::string body;
        bool requested;
        bool new_token;      // the caller gets the refreshed token
        bool cached_token;   // the caller gets the old token
        bool signed_out;
    };
    const std::string fresh = jwt({{"sub", "u"}, {"exp", T0 + 7200}});
    const std::string ok_body = Json{{"id_token", fresh}, {"refresh_token", "rt-2"}}.dump();
    // The rows put the leeway boundary between 301 seconds left (cached, no request) and 300
    // (cached, refreshed in the background). An expired token is refreshed inline. Only the three
    // upper-case terminal codes, or invalid_grant, on a 400 or 403 sign out. A lower-case code, a
    // 503 or a non-JSON body does not.
    const std::vector<Case> cases = {
        {"cached", 301, 200, ok_body, false, false, true, false},
        {"leeway, background", 300, 200, ok_body, true, false, true, false},
        {"expired, inline", 0, 200, ok_body, true, true, false, false},
        {"TOKEN_EXPIRED", 0, 400, R"({"error": {"message": "TOKEN_EXPIRED"}})", true, false, false, true},
        {"invalid_grant", 0, 400, R"({"error": "invalid_grant"})", true, false, false, true},
        {"USER_DISABLED", 0, 403, R"({"error": {"message": "USER_DISABLED"}})", true, false, false, true},
        {"lower-case code", 0, 400, R"({"error": {"message": "token_expired"}})", true, false, false, false},
        {"503 terminal code", 0, 503, R"({"error": {"message": "TOKEN_EXPIRED"}})", true, false, false, false},
        {"400 not JSON", 0, 400, "<html>", true, false, false, false},
        {"leeway, transient", 100, 503, "{}", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty module. The sleep hook is a no-op, so retries inside a row
        // do not wait.
        reset_for_testing();
        set_clocks_for_testing(Clocks{[this] { return wall.load(); }, [this] { return mono.load(); }, [](double) {}});
        idp.clear_requests();
        // The answer is set before sign-in because the account-status run may ask for the bearer,
        // and refresh, first.
        idp.answer("POST", "/v1/token", c.status, c.body);
        // The token's exp is taken from the current wall clock, so exp_from_now is exactly the
        // time left.
        const std::string old = jwt({{"sub", "u"}, {"exp", wall.load() + c.exp_from_now}});
        // Its account-status run asks for the bearer too, and may be the one that refreshes.
        complete_signin(old, "rt-1", generate_state());

        const auto bearer = current_bearer();
        if (c.new_token) {
            EXPECT_EQ(bearer, std::optional<std::string>(fresh));
        } else if (c.cached_token && c.exp_from_now <= REFRESH_LEEWAY_SEC && c.status == 200) {
            // The account-status run may have asked first and already refreshed.
            EXPECT_TRUE(bearer == std::optional<std::string>(old) || bearer == std::optional<std::string>(fresh));
        } else if (c.cached_token) {
            EXPECT_EQ(bearer, std::optional<std::string>(old));
        } else {
            EXPECT_EQ(bearer, std::nullopt);
        }
        // A refresh sends the API key as a query parameter, the refresh token as a form body, and
        // no Authorization header.
        if (c.requested) {
            ASSERT_TRUE(idp.wait_for_requests(1));
            // Waiting for the refresh to end first ensures the recorded request and any save are
            // complete.
            ASSERT_TRUE(testkit::wait_until([] { return !refresh_in_flight(); }));
            const auto req = token_requests()[0];
            EXPECT_EQ(req.param("key"), "AIzaTESTKEY-0123456789012345678901234");
            EXPECT_EQ(req.body, "grant_type=refresh_token&refresh_token=rt-1");
            EXPECT_EQ(req.header("Authorization"), "");
        } else {
            EXPECT_EQ(idp.request_count(), 0u);
        }
        // A successful answer replaces the stored refresh token with rt-2.
        if (c.status == 200 && c.requested) {
            ASSERT_TRUE(testkit::wait_until([&] { return stored()["refresh_token"] == "rt-2"; }));
        }
        rl::main_loop().run_until_idle();  // a queued sign-out runs here
        EXPECT_EQ(is_signed_in(), !c.signed_out);
        testkit::wait_until(background_done);  // the next case swaps the clocks they read
        // The stored copy exists exactly when the row leaves the user signed in.
        EXPECT_TRUE(testkit::wait_until(
            [&] { return store->value("murvex-session", "default").has_value() == !c.signed_out; }));
    }
}

// A 503 from the token service starts a back-off on the monotonic clock. Calls during it return no
// bearer without asking. Each further failure doubles the pause, and the user stays signed in.
TEST_F(AuthTest, TransientFailuresPauseFurtherRefreshes) {
    idp.answer("POST", "/v1/token", 503, "{}");
    // exp equals the wall start, so the token is already expired and every bearer request must
    // refresh inline.
    complete_signin(jwt({{"sub", "u"}, {"exp", T0}}), "rt-1", generate_state());
    // The account-status run asked first and failed.
    ASSERT_TRUE(idp.wait_for_requests(1));
    ASSERT_TRUE(testkit::wait_until([&] { return logs.contains("cached token expired too"); }));
    EXPECT_EQ(current_bearer(), std::nullopt);
    EXPECT_EQ(current_bearer(), std::nullopt);
    EXPECT_EQ(idp.request_count(), 1u);  // both calls fell inside the pause
    // One minimum pause later a single retry goes out. It fails again, doubling the pause.
    mono = mono + REFRESH_BACKOFF_MIN_SEC;
    EXPECT_EQ(current_bearer(), std::nullopt);
    EXPECT_EQ(idp.request_count(), 2u);
    mono = mono + REFRESH_BACKOFF_MIN_SEC;  // the pause has doubled
    EXPECT_EQ(current_bearer(), std::nullopt);
    EXPECT_EQ(idp.request_count(), 2u);
    EXPECT_TRUE(is_signed_in());
}

// A token without exp is stored with id_token_exp 0. It is reused until NO_EXPIRY_LIFETIME_SEC of
// wall time has passed, then refreshed once.
TEST_F(AuthTest, ATokenWithoutExpiryIsNotRefreshedOnEveryCall) {
    const std::string no_exp = jwt({{"sub", "u"}});
    sign_in({{"sub", "u"}});
    EXPECT_EQ(stored()["id_token_exp"], 0);
    const std::string fresh = jwt({{"sub", "u"}});
    // This answer names no refresh_token, so the stored rt-1 must stay.
    idp.answer("POST", "/v1/token", 200, Json{{"id_token", fresh}}.dump());
    EXPECT_TRUE(current_bearer());
    EXPECT_TRUE(current_bearer());
    EXPECT_EQ(idp.request_count(), 0u);
    // Only wall time decides when a token without expiry is treated as stale.
    wall = wall + NO_EXPIRY_LIFETIME_SEC;
    EXPECT_EQ(current_bearer(), std::optional<std::string>(fresh));
    // The refreshed token also has no exp. It starts a new lifetime, so this second call makes no
    // request.
    EXPECT_EQ(current_bearer(), std::optional<std::string>(fresh));
    EXPECT_EQ(idp.request_count(), 1u);
    // The refresh token that was sent stays when the answer names none.
    EXPECT_TRUE(testkit::wait_until([&] { return stored()["id_token"] == fresh; }));
    EXPECT_EQ(stored()["refresh_token"], "rt-1");
}

// Four threads and the sign-in's account-status run all need an expired token. The answer is held
// until a request is in flight, so all of them overlap one refresh.
TEST_F(AuthTest, ConcurrentCallersShareOneRefresh) {
    const std::string fresh = jwt({{"sub", "u"}, {"exp", T0 + 3600}});
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    // The handler blocks until the gate opens, keeping the single refresh in flight while the
    // callers queue behind it.
    idp.on("POST", "/v1/token", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return open; });
        res.set_content(Json{{"id_token", fresh}}.dump(), "application/json");
    });
    // The account-status run of this sign-in is one more caller.
    complete_signin(jwt({{"sub", "u"}, {"exp", T0}}), "rt-1", generate_state());
    ++expected_me;
    std::vector<std::optional<std::string>> got(4);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { got[i] = current_bearer(); });
    ASSERT_TRUE(idp.wait_for_requests(1));
    {
        std::lock_guard lock(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    for (auto& t : callers) t.join();
    // Five callers in all, yet one token request: the waiting callers receive the same answer.
    EXPECT_EQ(idp.request_count(), 1u);
    for (auto& g : got) EXPECT_EQ(g, std::optional<std::string>(fresh));
}

// A refresh answered while sign-out is deleting the stored session must not save the token or
// re-install the session.
TEST_F(AuthTest, ARefreshAnsweredDuringASignOutCannotBringTheSessionBack) {
    sign_in({{"sub", "u"}, {"exp", T0 + 100}});
    // The refresh answer arrives while the sign-out's delete holds the worker,
    // so the refresh's save is queued behind it.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool remove_may_finish = false, answer_may_go = false;
    // The hook stalls only remove until released, then returns no injected result so the remove
    // goes ahead.
    store->set_hook([&](const std::string& call) -> std::optional<int> {
        if (call != "remove") return std::nullopt;
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return remove_may_finish; });
        return std::nullopt;
    });
    const std::string fresh = jwt({{"sub", "u"}, {"exp", T0 + 3600}});
    idp.on("POST", "/v1/token", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return answer_may_go; });
        res.set_content(Json{{"id_token", fresh}}.dump(), "application/json");
    });
    // With 100 seconds left the token is inside the leeway. The cached token is returned and the
    // refresh runs in the background.
    EXPECT_TRUE(current_bearer());  // starts the background refresh
    ASSERT_TRUE(idp.wait_for_requests(1));
    // sign_out runs on its own thread because it blocks inside the stalled remove.
    std::thread signer([] { sign_out(); });
    ASSERT_TRUE(testkit::wait_until([&] { return store->calls("remove") == 1; }));
    {
        std::lock_guard lock(gate_mu);
        answer_may_go = true;
    }
    gate_cv.notify_all();
    // The answer came while the sign-out was under way: it is dropped, not saved.
    ASSERT_TRUE(testkit::wait_until([] { return !refresh_in_flight(); }));
    // The single save is the one from sign-in, so the refresh answer was dropped, not written.
    EXPECT_EQ(store->calls("save"), 1);
    {
        std::lock_guard lock(gate_mu);
        remove_may_finish = true;
    }
    gate_cv.notify_all();
    signer.join();
    ASSERT_TRUE(testkit::wait_until([] { return !refresh_in_flight(); }));
    EXPECT_FALSE(is_signed_in());
    EXPECT_EQ(store->value("murvex-session", "default"), std::nullopt);
}

// When the delete fails, the session is still dropped in memory and observers are told. The stored
// copy is then ignored at start-up until a later start or the retry timer removes it.
TEST_F(AuthTest, ASignOutWhoseDeleteFailedIsRetriedAndHoldsAcrossARestart) {
    sign_in({{"sub", "u"}, {"exp", T0 + 3600}});
    store->set_hook([](const std::string& call) -> std::optional<int> {
        return call == "remove" ? std::optional<int>(ss::STORE_FAILED) : std::nullopt;
    });
    // Starting from a non-empty snapshot makes the nullopt check prove that sign-out notified the
    // observer.
    MaybeSnapshot told = IdentitySnapshot{};
    observe([&](const MaybeSnapshot& s) { told = s; });
    sign_out();
    EXPECT_EQ(told, std::nullopt);
    EXPECT_FALSE(is_signed_in());
    // The failed remove leaves the stored copy in place even though the session is gone in memory.
    EXPECT_TRUE(store->value("murvex-session", "default"));

    // A restart before the retry: the stored copy is not taken back.
    reset_for_testing();
    EXPECT_EQ(load_from_keychain(), std::nullopt);
    EXPECT_FALSE(is_signed_in());
    store->set_hook(nullptr);
    // With removes working again, this start completes the pending delete as well as refusing the
    // copy.
    EXPECT_EQ(load_from_keychain(), std::nullopt);  // this start finishes the delete
    EXPECT_EQ(store->value("murvex-session", "default"), std::nullopt);

    // In the same process the retry timer finishes it.
    store->put("murvex-session", "default", stored().dump());
    sign_in({{"sub", "v"}, {"exp", T0 + 3600}});
    store->set_hook([](const std::string& call) -> std::optional<int> {
        return call == "remove" ? std::optional<int>(ss::STORE_FAILED) : std::nullopt;
    });
    sign_out();
    store->set_hook(nullptr);
    // Advancing the run loop by SIGNOUT_RETRY_SEC fires the retry. With the hook cleared, the
    // remove now succeeds on the first retry.
    rl::main_loop().advance(rl::seconds(SIGNOUT_RETRY_SEC));
    EXPECT_EQ(store->value("murvex-session", "default"), std::nullopt);
    EXPECT_TRUE(logs.contains("signing out: stored session removed on retry 1"));
}

// A stored session is accepted only with a uid, a refresh token and, when present, a textual
// email. Extra keys are ignored, and a stored allowlisted value is kept.
TEST_F(AuthTest, StartUpLoadTakesAWellFormedSessionOnly) {
    struct Case {
        const char* name;
        std::string stored;
        bool signed_in;
    };
    const std::vector<Case> cases = {
        {"refreshed copy", R"({"uid": "u", "refresh_token": "r", "id_token": "i", "id_token_exp": 1900000000, "allowlisted": false, "extra": 1})", true},
        {"no uid", R"({"refresh_token": "r", "id_token": "i"})", false},
        {"no refresh token", R"({"uid": "u", "id_token": "i"})", false},
        {"email not text", R"({"uid": "u", "refresh_token": "r", "id_token": "i", "email": 5})", false},
        {"empty object", "{}", false},
    };
    // /v1/me keeps failing, so the loaded session's status run gives up and cannot change the
    // snapshot under test.
    cloud.answer("GET", "/v1/me", 503, "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_for_testing();
        // Clocks are reinstalled after each reset, with a no-op sleep so the three status retries
        // pass at once.
        set_clocks_for_testing(Clocks{[this] { return wall.load(); }, [this] { return mono.load(); }, [](double) {}});
        logs.clear();
        store->put("murvex-session", "default", c.stored);
        int told = 0;
        observe([&](const MaybeSnapshot&) { ++told; });
        const auto snapshot = load_from_keychain();
        EXPECT_EQ(snapshot.has_value(), c.signed_in);
        EXPECT_EQ(is_signed_in(), c.signed_in);
        // A successful load notifies observers once. A malformed copy notifies nobody.
        EXPECT_EQ(told, c.signed_in ? 1 : 0);
        if (c.signed_in) {
            EXPECT_EQ(snapshot->allowlisted, std::optional<bool>(false));
            ASSERT_TRUE(testkit::wait_until([&] { return logs.contains("v1/me fetch gave up after 3 retries"); }));
        } else {
            EXPECT_TRUE(logs.contains("keychain session is malformed; starting signed out"));
        }
    }
    std::lock_guard lock(mu);
    (void)sleeps;
}

// The account-status work retries a failing /v1/me with doubling sleeps. It gives up on repeated
// 401s, and it ignores an answer that arrives after a different account signed in.
TEST_F(AuthTest, AccountStatusRetriesAndAppliesOnlyToTheSameAccount) {
    sign_in({{"sub", "u"}, {"exp", T0 + 3600}});
    {
        // Delays recorded by the sign-in's own status run are cleared so only this call's retries
        // are compared.
        std::lock_guard lock(mu);
        sleeps.clear();
    }
    // Three failures, then an answer.
    std::atomic<int> calls{0};
    cloud.on("GET", "/v1/me", [&](const httplib::Request&, httplib::Response& res) {
        if (++calls <= 3) {
            res.status = 503;
            return;
        }
        res.set_content(R"({"allowlisted": false, "access_denied": true})", "application/json");
    });
    int told = 0;
    observe([&](const MaybeSnapshot&) { ++told; });
    // Running the work inline means the attempt count, sleeps and observer calls are all final
    // when it returns.
    _allowlist_work(false);
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(current_identity()->access_denied, std::optional<bool>(true));
    EXPECT_EQ(logs.count("v1/me fetch failed: Murvex server error (503)."), 3u);
    EXPECT_TRUE(logs.contains("allowlist refresh: allowlisted=False access_denied=True"));
    {
        std::lock_guard lock(mu);
        // Sleeps of 1, 2 and 4 seconds separate the four attempts, doubling from 1.
        EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4}));
    }

    // Four 401s give up with a warning and change nothing.
    cloud.answer("GET", "/v1/me", 401, "{}");
    _allowlist_work(false);
    EXPECT_TRUE(logs.contains("v1/me gave up: auth rejected after 3 retries"));
    EXPECT_EQ(told, 1);

    // An answer that arrives after another account signed in is dropped.
    cloud.on("GET", "/v1/me", [&](const httplib::Request&, httplib::Response& res) {
        // The sign-in happens while the request is open, so the answer is for the previous uid and
        // is discarded.
        complete_signin(jwt({{"sub", "other"}, {"exp", T0 + 3600}}), "r", generate_state());
        res.set_content(R"({"allowlisted": true})", "application/json");
    });
    _allowlist_work(false);
    const auto now = current_identity();
    EXPECT_EQ(now->uid, std::optional<std::string>("other"));
    // The other account's own status run gets a normal answer. Its request is counted for
    // TearDown.
    cloud.answer("GET", "/v1/me", 200, R"({"allowlisted": true})");
    ++expected_me;
    // The other account's own status run tells the observer too: it ends before `told` goes.
    EXPECT_TRUE(testkit::wait_until(background_done));
}

// Observers are called in registration order. One that throws is logged and skipped, and a
// detached observer is never called again.
TEST_F(AuthTest, ObserversRunInOrderAndOneThatThrowsDoesNotStopTheRest) {
    std::vector<int> order;
    observe([&](const MaybeSnapshot&) { order.push_back(1); });
    observe([&](const MaybeSnapshot&) -> void { throw std::runtime_error("bad observer"); });
    auto detach = observe([&](const MaybeSnapshot& s) {
        order.push_back(3);
        EXPECT_EQ(s, std::nullopt);
    });
    // With no one signed in, every observer is given an empty snapshot.
    _notify_change();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(logs.count("auth observer raised"), 1u);
    detach();
    _notify_change();
    // Only the first observer records: the second still throws and the third is detached.
    EXPECT_EQ(order, (std::vector<int>{1, 3, 1}));
}

}  // namespace
}  // namespace murvex::daemon::auth
