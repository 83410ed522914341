// Launch at login and its one-time migrations, the sign-in callback and the
// Accessibility gate.
#include <gtest/gtest.h>

#include <map>

#include "daemon/boot.hpp"
#include "daemon/fake_services.hpp"
#include "platform/fs.hpp"
#include "support/temp_library.hpp"

namespace murvex::daemon::boot {
namespace {

namespace stdfs = std::filesystem;
using services::Json;

// Login items as a scripted service: statuses by name, refusals on demand.
class LoginServices : public testkit::FakeServices {
public:
    // Status 1 means registered, and any name not in the map reads 0. With unavailable set, every
    // call throws as if the framework were absent.
    int login_item_status(const std::string& name) override {
        if (unavailable) throw std::runtime_error("framework missing");
        return status.count(name) ? status[name] : 0;
    }
    std::optional<std::string> login_item_register(const std::string& name) override {
        // Every call is noted before it can fail, so tests see attempts as well as successes.
        note("register:" + name);
        if (unavailable) throw std::runtime_error("framework missing");
        if (refuse_register) return "Operation not permitted";
        status[name] = 1;
        return std::nullopt;
    }
    std::optional<std::string> login_item_unregister(const std::string& name) override {
        note("unregister:" + name);
        if (unavailable) throw std::runtime_error("framework missing");
        // Unregistering a name that is not registered fails with an empty message. An ordered
        // refusal fails with "refused".
        if (refuse_unregister || status[name] != 1) return std::string(refuse_unregister ? "refused" : "");
        status[name] = 0;
        return std::nullopt;
    }
    bool plist_installed() override {
        // Installed means either the canonical agent or the legacy login item is registered.
        return login_item_status(flavor().launchd_plist) == 1 || login_item_status(flavor().launchd_legacy_login_plist) == 1;
    }
    bool legacy_login_plist_registered() override { return login_item_status(flavor().launchd_legacy_login_plist) == 1; }
    void invalidate_plist_status_cache() override { note("invalidate"); }
    // Records the three arguments in order, then throws the configured error or signs in as u-7.
    services::Identity complete_signin(const std::string& id, const std::string& refresh, const std::string& state) override {
        note("complete_signin:" + id + "," + refresh + "," + state);
        if (signin_error) throw *signin_error;
        return services::Identity{.uid = "u-7"};
    }

    std::map<std::string, int> status;
    bool unavailable = false, refuse_register = false, refuse_unregister = false;
    std::optional<services::AuthError> signin_error;
};

// Logging is reset and captured at DEBUG level for each test. keepalive names the canonical agent
// and login_only the legacy login item.
class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        logs = testkit::LogCapture::install();
        keepalive = svc.flavor().launchd_plist;
        login_only = svc.flavor().launchd_legacy_login_plist;
    }
    void TearDown() override { platform::log::reset_for_testing(); }
    // Only records from the "murvex" logger count, so output from other loggers cannot disturb the
    // assertions.
    std::vector<std::string> lines(platform::log::Level level) {
        std::vector<std::string> out;
        for (auto& r : logs->records())
            if (r.level == level && r.logger == "murvex") out.push_back(r.message);
        return out;
    }
    std::vector<std::string> murvex_lines() {
        std::vector<std::string> out;
        for (auto& r : logs->records())
            if (r.logger == "murvex") out.push_back(r.message);
        return out;
    }

    testkit::TempLibrary library;
    std::shared_ptr<testkit::LogCapture> logs;
    LoginServices svc;
    std::string keepalive, login_only;
};

// The legacy agent file is removed in every case, unreadable ones included. Only a readable plist
// with RunAtLoad true leads to registering the canonical agent, and read errors are logged by
// prefix.
TEST_F(BootTest, LegacyAgentFileIsBootedOutDeletedAndMigratedOnce) {
    const auto path = svc.flavor().legacy_plist_path;
    const std::string run_at_load =
        R"(<?xml version="1.0"?><plist version="1.0"><dict><key>Label</key><string>x</string>)"
        R"(<key>RunAtLoad</key><true/></dict></plist>)";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool registers;
        std::vector<std::string> errors;      // prefixes
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false, {}},
        {"RunAtLoad true", run_at_load, true, {}},
        {"RunAtLoad false", R"(<plist><dict><key>RunAtLoad</key><false/></dict></plist>)", false, {}},
        {"RunAtLoad absent", R"(<plist><dict/></plist>)", false, {}},
        {"not a property list", "garbage{", false, {"legacy plist read: "}},
        {"top level not a dictionary", "<plist><array/></plist>", false, {"legacy plist read: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        svc.calls.clear();
        svc.status.clear();
        // The file is written atomically, so the migration never sees a partly written plist.
        if (c.content) {
            ASSERT_TRUE(platform::fs::atomic_write(path, *c.content));
        }
        migrate_legacy_plist(svc);
        EXPECT_FALSE(stdfs::exists(path));
        const auto info = lines(platform::log::Level::INFO);
        // With no file the migration logs nothing at all.
        if (!c.content) {
            EXPECT_TRUE(murvex_lines().empty());
            continue;
        }
        ASSERT_FALSE(info.empty());
        // The removal is always the first info line. The migration line follows only when the
        // agent was registered.
        EXPECT_EQ(info[0], "removed legacy plist " + path.string());
        EXPECT_EQ(svc.status[keepalive], c.registers ? 1 : 0);
        EXPECT_EQ(info.size(), c.registers ? 2u : 1u);
        if (c.registers) {
            EXPECT_EQ(info[1], "migrated legacy plist -> SMAppService (" + keepalive + ")");
        }
        const auto errors = lines(platform::log::Level::ERROR);
        ASSERT_EQ(errors.size(), c.errors.size());
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
    }
}

// A directory in the file's place makes both the read and the unlink fail. Each failure is logged,
// and the path survives for the next start.
TEST_F(BootTest, UndeletableLegacyFileIsLoggedAndKeptForTheNextStart) {
    // A folder in the file's place cannot be read as a plist nor unlinked.
    const auto path = svc.flavor().legacy_plist_path;
    stdfs::create_directories(path / "inside");
    migrate_legacy_plist(svc);
    const auto errors = lines(platform::log::Level::ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("legacy plist read: "));
    EXPECT_TRUE(errors[1].starts_with("legacy plist unlink: "));
    EXPECT_TRUE(stdfs::exists(path));
}

// Launch at login is switched on only for a fresh install where neither login item is enabled. A
// refused registration is logged, and the status cache is invalidated after the attempt either
// way.
TEST_F(BootTest, FirstRunDefaultRegistersOnlyAFreshInstallWithNothingEnabled) {
    struct Case {
        const char* name;
        bool fresh;
        std::map<std::string, int> before;
        bool refuse;
        std::vector<std::string> calls;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"fresh, nothing enabled", true, {}, false, {"register:" + keepalive, "invalidate"},
         "first-run defaults: registered launch-at-login + relaunch-on-crash"},
        {"fresh, login-only enabled", true, {{login_only, 1}}, false, {}, nullptr},
        {"fresh, keep-alive enabled", true, {{keepalive, 1}}, false, {}, nullptr},
        {"existing install, off", false, {}, false, {}, nullptr},
        {"fresh, register refused", true, {}, true, {"register:" + keepalive, "invalidate"},
         "first-run defaults: SMAppService registration failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        svc.calls.clear();
        svc.status = c.before;
        svc.refuse_register = c.refuse;
        apply_first_run_defaults(svc, c.fresh);
        EXPECT_EQ(svc.calls_snapshot(), c.calls);
        if (c.line) EXPECT_EQ(logs->count(c.line), 1);
        else EXPECT_TRUE(murvex_lines().empty());
    }
}

// The canonical item is registered first, and the legacy one is unregistered only after that
// succeeds. A failed register therefore leaves the legacy item working, and a refused unregister
// leaves both registered.
TEST_F(BootTest, LoginItemMigrationRegistersBeforeItUnregisters) {
    struct Case {
        const char* name;
        std::map<std::string, int> before;
        bool refuse_register, refuse_unregister;
        std::map<std::string, int> after;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"nothing to migrate", {{keepalive, 1}}, false, false, {{keepalive, 1}}, nullptr},
        {"legacy moves to canonical", {{login_only, 1}}, false, false, {{login_only, 0}, {keepalive, 1}},
         "login-item migration: registered"},
        {"register fails: legacy untouched", {{login_only, 1}}, true, false, {{login_only, 1}},
         "login-item migration: canonical register failed, retrying next boot"},
        {"unregister refused: duplicate left", {{login_only, 1}}, false, true, {{login_only, 1}, {keepalive, 1}},
         "unregister refused, duplicate record left registered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        svc.status = c.before;
        svc.refuse_register = c.refuse_register;
        svc.refuse_unregister = c.refuse_unregister;
        migrate_login_item(svc);
        // Only the names listed in after are checked. Other entries in the status map are not
        // compared.
        for (auto& [name, value] : c.after) EXPECT_EQ(svc.status[name], value) << name;
        if (c.line) EXPECT_EQ(logs->count(c.line), 1);
        else EXPECT_TRUE(murvex_lines().empty());
    }
}

// When the service throws, register and unregister each log the error and report failure. The
// status cache is not invalidated.
TEST_F(BootTest, ServiceUnavailableFailsEveryCallWithoutClearingTheCache) {
    svc.unavailable = true;
    EXPECT_FALSE(sma_register(svc, keepalive));
    EXPECT_FALSE(sma_unregister(svc, keepalive));
    EXPECT_EQ(logs->count("SMAppService unavailable: framework missing"), 2);
    const auto calls = svc.calls_snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "invalidate"), 0);
}

// Runs the real services inside a test bundle, so registering depends on the agents the bundle
// actually contains.
TEST_F(BootTest, RealLoginItemsInABundle) {
    testkit::TestBundle bundle;
    services::Services real;
    EXPECT_TRUE(sma_register(real, real.flavor().launchd_plist));
    EXPECT_TRUE(real.plist_installed());
    EXPECT_FALSE(sma_register(real, "com.other.plist"));  // the bundle carries no such agent
    EXPECT_EQ(logs->count("register com.other.plist: "), 1);
    EXPECT_TRUE(sma_unregister(real, real.flavor().launchd_plist));
    EXPECT_FALSE(real.plist_installed());
}

// The callback needs id_token, refresh_token and state all present and non-empty. Otherwise it
// logs the keys it got and never calls sign-in. A repeated key uses its first value, and a replay
// error is logged as an ignored duplicate, unlike other errors.
TEST_F(BootTest, AuthCallbackNeedsAllThreeKeysAndSortsOutFailures) {
    using P = services::UrlParams;
    struct Case {
        const char* name;
        P params;
        std::optional<services::AuthError> error;
        const char* line;
        bool signs_in;
    };
    const std::vector<Case> cases = {
        {"blank state", P{{"id_token", {"i"}}, {"refresh_token", {"r"}}, {"state", {""}}}, std::nullopt,
         "murvex://auth missing required params; keys=['id_token', 'refresh_token', 'state']", false},
        {"no query", P{}, std::nullopt, "murvex://auth missing required params; keys=[]", false},
        {"repeated key: first value", P{{"id_token", {"i1", "i2"}}, {"refresh_token", {"r"}}, {"state", {"s"}}},
         std::nullopt, "signed in (uid=u-7)", true},
        {"replay", P{{"id_token", {"i"}}, {"refresh_token", {"r"}}, {"state", {"s"}}},
         services::AuthError("state nonce already consumed (duplicate callback)", true),
         "murvex://auth duplicate callback ignored: state nonce already consumed (duplicate callback)", true},
        {"expired", P{{"id_token", {"i"}}, {"refresh_token", {"r"}}, {"state", {"s"}}},
         services::AuthError("state nonce expired (sign-in took too long)", false),
         "murvex://auth callback rejected: state nonce expired (sign-in took too long)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        svc.calls.clear();
        svc.signin_error = c.error;
        on_auth_callback(svc, "murvex://auth?whatever", c.params);
        EXPECT_EQ(logs->count(c.line), 1);
        const auto calls = svc.calls_snapshot();
        EXPECT_EQ(calls.size(), c.signs_in ? 1u : 0u);
        if (c.signs_in) {
            // calls[0] must show the first id_token value, which is how the repeated-key case
            // proves the first value wins.
            const std::string first_id = c.params.at("id_token")[0];
            EXPECT_EQ(calls[0], "complete_signin:" + first_id + ",r,s");
        }
    }
}

// An untrusted answer is logged along with both gate states and returned as false. A thrown check
// is logged and returned as nullopt.
TEST_F(BootTest, AccessibilityGateLogsTheStateOrTheFailure) {
    class Gate : public LoginServices {
    public:
        bool accessibility_trusted_with_prompt() override {
            if (fails) throw std::runtime_error("no framework");
            return trusted;
        }
        bool check_input_monitoring() override { return false; }
        bool fails = false;
    } gate;
    gate.trusted = false;
    EXPECT_EQ(ensure_accessibility_prompted(gate), std::optional<bool>(false));
    EXPECT_EQ(logs->count("Accessibility: not trusted - prompt shown."), 1);
    EXPECT_EQ(logs->count("permission gates: accessibility=False input_monitoring=False"), 1);
    gate.fails = true;
    EXPECT_EQ(ensure_accessibility_prompted(gate), std::nullopt);
    EXPECT_EQ(logs->count("Accessibility check failed: no framework"), 1);
}

// Only a RunAtLoad key with a true value gives true, and other keys are ignored. Text that is not
// an XML plist throws runtime_error.
TEST(PlistRunAtLoad, ReadsOnlyTheBooleanKey) {
    EXPECT_TRUE(plist_run_at_load("<plist><dict><key>RunAtLoad</key><true/></dict></plist>"));
    EXPECT_FALSE(plist_run_at_load("<plist><dict><key>KeepAlive</key><true/></dict></plist>"));
    EXPECT_THROW(plist_run_at_load("bplist00..."), std::runtime_error);
}

}  // namespace
}  // namespace murvex::daemon::boot
