// test-label: integration
// One browser sign-in end to end: this process runs the application (the
// running instance, with a private keyring and local token and account
// servers); the browser's callback arrives through a second launch of the
// real binary, forwarded over the instance socket.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "daemon/auth.hpp"
#include "daemon/fake_services.hpp"
#include "daemon/keychain.hpp"
#include "daemon/murvex.hpp"
#include "daemon/url_handler.hpp"
#include "data/config.hpp"
#include "data/murvex_cloud.hpp"
#include "platform/bundle.hpp"
#include "platform/desktop_headless.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/secret_store.hpp"
#include "support/tokens.hpp"
#include "support/https_server.hpp"
#include "support/secret_service.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

const stdfs::path DEV_APP = stdfs::path(MURVEX_BUILD_DIR) / "Murvex Dev.app";


// The application's own sign-in, keyring and browser opener behind the core.
class SigninServices : public testkit::FakeServices {
public:
    SigninServices() : FakeServices(true) {}
    testkit::svc::MaybeIdentity load_from_keychain() override { return Services::load_from_keychain(); }
    testkit::svc::MaybeIdentity current_identity() override { return Services::current_identity(); }
    void open_url(const std::string& url) override { Services::open_url(url); }
};

TEST(SigninFlowTest, BrowserRoundTripThroughASecondLaunchSignsInStoresAndAppliesTheAccountStatus) {
    testkit::SecretServiceSession keyring;
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    testkit::TempLibrary library;
    testkit::HttpsServer cloud;
    testkit::trust_test_authority();
    platform::secret_store::set_current(platform::secret_store::make_libsecret_store());
    auto desktop = std::make_shared<platform::desktop::HeadlessDesktop>();
    platform::desktop::set_current(desktop);
    platform::bundle::set_main_bundle_for_testing(platform::bundle::load(DEV_APP));
    platform::runloop::main_loop().reset_for_testing(nullptr);
    cloud.answer("GET", "/v1/me", 200, R"({"allowlisted": true, "access_denied": false})");

    auto& services = *new SigninServices();  // lives as long as the leaked application object
    services.onboarded = true;
    stdfs::create_directories(data::config::CONFIG_DIR());
    data::config::update_config(data::config::Json{{"murvex_api_url", cloud.base_url()}});
    char arg0[] = "murvex";
    char* argv[] = {arg0, nullptr};
    auto* daemon = start_application(1, argv, services);
    ASSERT_TRUE(daemon);
    std::vector<auth::MaybeSnapshot> told;
    std::mutex told_mu;
    auth::observe([&](const auth::MaybeSnapshot& s) {
        std::lock_guard lock(told_mu);
        told.push_back(s);
    });

    // The Sign in row opens the bridge page in the browser with a fresh state.
    daemon->_sign_in_clicked();
    const auto opened = desktop->opened_urls();
    ASSERT_EQ(opened.size(), 1u);
    const std::string prefix = "https://murvex.app/auth/desktop?state=";
    ASSERT_TRUE(opened[0].starts_with(prefix)) << opened[0];
    ASSERT_TRUE(opened[0].ends_with("&target=dev"));
    const std::string state = opened[0].substr(prefix.size(), opened[0].size() - prefix.size() - 11);

    // The browser comes back through the scheme: a second launch forwards it.
    const std::string id_token =
        testkit::jwt({{"sub", "acct-1"}, {"email", "A@B.C"}, {"exp", 4102444800}});
    platform::process::SpawnOptions options;
    options.argv = {(DEV_APP / "Contents" / "MacOS" / "murvex").string(),
                    "murvex-dev://auth/callback?id_token=" + id_token + "&refresh_token=rt&state=" + state};
    auto env = platform::process::current_environment();
    env["MURVEX_USER_DATA_DIR"] = library.root().string();
    options.env = env;
    options.stdout_mode = platform::process::Stream::Null;
    options.stderr_mode = platform::process::Stream::Null;
    auto second = platform::process::spawn(options);
    ASSERT_TRUE(second);
    ASSERT_TRUE(testkit::run_loop_until([&] { return second->poll().has_value(); }));
    EXPECT_EQ(second->poll(), std::optional<int>(0));

    // Observers hear of the sign-in and of the account status through the main loop.
    ASSERT_TRUE(testkit::run_loop_until([&] {
        auto id = auth::current_identity();
        std::lock_guard lock(told_mu);
        return id && id->allowlisted == std::optional<bool>(true) && told.size() >= 2;
    })) << platform::fs::read_file(library.root() / "Logs" / "Murvex-Dev" / "daemon.log").value_or("no log");
    EXPECT_EQ(auth::current_identity()->email, std::optional<std::string>("a@b.c"));
    EXPECT_EQ(daemon->_auth_uid, std::optional<std::string>("acct-1"));
    EXPECT_EQ(cloud.requests().back().header("X-Murvex-Client-Launch"), "1");
    {
        std::lock_guard lock(told_mu);
        ASSERT_GE(told.size(), 2u);
        EXPECT_EQ(told[0]->allowlisted, std::nullopt);
    }
    // The session is in the keyring, readable by the next start.
    ASSERT_TRUE(testkit::wait_until([] { return keychain::load().has_value(); }));
    EXPECT_EQ((*keychain::load())["uid"], "acct-1");

    data::murvex_cloud::close_connections();
    platform::bundle::set_main_bundle_for_testing(std::nullopt);
    platform::desktop::set_current(nullptr);
    platform::secret_store::set_current(nullptr);
}

}  // namespace
}  // namespace murvex::daemon
