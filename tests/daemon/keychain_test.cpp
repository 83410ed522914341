// test-tsan: yes
// The session slot's worker: statuses and unreadable values, a stalled store
// and the wedge latch, error texts that never carry a message, the one
// worker thread, and the move of the legacy item.
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "daemon/keychain.hpp"
#include "daemon/log_capture.hpp"
#include "platform/secret_store.hpp"

namespace murvex::daemon::keychain {
namespace {

namespace ss = platform::secret_store;

// Holds the worker inside a store call until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<ss::FakeSecretStore>();
        ss::set_current(store);
        reset_for_testing(0.3);
    }
    void TearDown() override {
        gate->release();
        reset_for_testing();
        ss::set_current(nullptr);
    }
    std::shared_ptr<ss::FakeSecretStore> store;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    testkit::LogCapture logs;
};

TEST_F(KeychainTest, LoadAnswersNoneForEveryUnreadableSlot) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<int> status;   // forced store status
        std::string warning;         // "" when silent
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, std::nullopt, ""},
        {"locked", std::nullopt, ss::STORE_FAILED, "keychain read failed for murvex-session/default: OSStatus -25293"},
        {"empty", "", std::nullopt, "keychain entry for murvex-session/default is not JSON; ignoring"},
        {"not json", "{uid", std::nullopt, "keychain entry for murvex-session/default is not JSON; ignoring"},
        {"json array", "[1]", std::nullopt, "keychain entry for murvex-session/default is not JSON; ignoring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        store->remove("murvex-session", "default");
        if (c.stored) store->put("murvex-session", "default", *c.stored);
        store->set_hook([&](const std::string&) { return c.status; });
        EXPECT_EQ(load("murvex-session", "default"), std::nullopt);
        auto warnings = logs.messages("murvex.auth", platform::log::Level::WARNING);
        if (c.warning.empty()) EXPECT_TRUE(warnings.empty());
        else EXPECT_EQ(warnings, std::vector<std::string>{c.warning + (c.status ? "; treating as signed out" : "")});
    }
    store->set_hook(nullptr);
    store->put("murvex-session", "default", R"({"uid": "u"})");
    EXPECT_EQ(load("murvex-session", "default"), Json({{"uid", "u"}}));
}

TEST_F(KeychainTest, AStalledStoreWedgesTheWorkerForGood) {
    store->set_hook([gate = gate](const std::string& call) -> std::optional<int> {
        if (call == "load") gate->wait();
        return std::nullopt;
    });
    EXPECT_FALSE(wedged());
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_TRUE(logs.contains("keychain read timed out for murvex-session/default; treating as signed out"));
    EXPECT_TRUE(wedged());

    // From now on nothing is queued and nothing waits.
    const auto start = std::chrono::steady_clock::now();
    try {
        save("{}");
        FAIL() << "save after the wedge";
    } catch (const KeychainUnavailable& e) {
        EXPECT_STREQ(e.what(), "timed out");
    }
    EXPECT_FALSE(delete_());
    EXPECT_TRUE(logs.contains("keychain delete timed out for murvex-session/default"));
    EXPECT_EQ(_legacy_read("murvex-auth", "default"), std::nullopt);
    EXPECT_TRUE(logs.contains("legacy keychain item read failed for murvex-auth/default:"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(store->calls("save"), 0);
    EXPECT_EQ(store->calls("remove"), 0);
}

TEST_F(KeychainTest, AFailingStoreIsNamedByTypeAloneAndTheWorkerSurvives) {
    store->set_hook([](const std::string&) -> std::optional<int> { throw std::runtime_error("token=SECRET-VALUE"); });
    try {
        save("{\"refresh_token\": \"SECRET-VALUE\"}");
        FAIL();
    } catch (const KeychainUnavailable& e) {
        EXPECT_STREQ(e.what(), "failed: std::runtime_error");
    }
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_FALSE(delete_());
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    EXPECT_TRUE(logs.contains("keychain read failed for murvex-session/default: std::runtime_error"));
    store->set_hook(nullptr);
    EXPECT_EQ(save("{\"uid\": \"u\"}"), 0);
    EXPECT_FALSE(wedged());
}

TEST_F(KeychainTest, EveryCallRunsOnTheOneNamedWorkerInQueueOrder) {
    std::mutex mu;
    std::set<std::string> names;
    std::vector<std::string> order;
    store->set_hook([&](const std::string& call) -> std::optional<int> {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mu);
        names.insert(name);
        order.push_back(call);
        return std::nullopt;
    });
    std::thread a([] { save("{}"); });
    std::thread b([] { load(); });
    a.join();
    b.join();
    save("{}", KEYCHAIN_SERVICE(), KEYCHAIN_ACCOUNT, [] { return false; });
    EXPECT_EQ(names, std::set<std::string>{"murvex-keychain"});
    EXPECT_EQ(order.size(), 2u);  // the skipped save never reached the store
}

TEST_F(KeychainTest, ASaveWhosePreconditionFailedIsSkippedOnTheWorker) {
    EXPECT_EQ(save("{\"uid\": \"a\"}", "murvex-session", "default", [] { return false; }), SAVE_SKIPPED);
    EXPECT_EQ(store->value("murvex-session", "default"), std::nullopt);
    EXPECT_EQ(save("{\"uid\": \"a\"}", "murvex-session", "default", [] { return true; }), 0);
    EXPECT_EQ(store->value("murvex-session", "default"), std::optional<std::string>("{\"uid\": \"a\"}"));
}

TEST_F(KeychainTest, TheBlobKeepsMemberOrderAndEscapesNonAscii) {
    Json blob = Json::object();
    blob["uid"] = "u";
    blob["email"] = nullptr;
    blob["name"] = "Zoë";
    blob["id_token_exp"] = 12;
    EXPECT_EQ(serialize_blob(blob), R"({"uid": "u", "email": null, "name": "Zo\u00eb", "id_token_exp": 12})");
}

TEST_F(KeychainTest, LegacyItemMovesOnceAddFirstDeleteLast) {
    std::vector<std::string> order;
    store->set_hook([&](const std::string& call) -> std::optional<int> {
        order.push_back(call);
        return std::nullopt;
    });
    EXPECT_EQ(migrate_legacy_session(), std::nullopt);  // nothing to move
    EXPECT_EQ(order, std::vector<std::string>{"load"});
    EXPECT_TRUE(logs.messages("murvex.auth").empty());

    order.clear();
    store->put("murvex-auth", "default", "  {\"uid\": \"old\"}\n");
    auto moved = migrate_legacy_session();
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["uid"], "old");
    EXPECT_EQ(order, (std::vector<std::string>{"load", "save", "load", "remove"}));
    EXPECT_EQ(store->value("murvex-session", "default"), std::optional<std::string>("{\"uid\": \"old\"}"));
    EXPECT_EQ(store->value("murvex-auth", "default"), std::nullopt);
    EXPECT_EQ(logs.count("migrated the keychain session from murvex-auth to murvex-session"), 1u);

    // A refused write keeps the legacy item and names the status.
    store->put("murvex-auth", "default", "{\"uid\": \"old\"}");
    store->set_hook([](const std::string& call) -> std::optional<int> {
        return call == "save" ? std::optional<int>(ss::STORE_FAILED) : std::nullopt;
    });
    EXPECT_EQ(migrate_legacy_session(), std::nullopt);
    EXPECT_TRUE(logs.contains("legacy keychain session not migrated: OSStatus -25293"));
    EXPECT_TRUE(store->value("murvex-auth", "default"));

    // A value that is not an object is neither written nor returned.
    store->set_hook(nullptr);
    store->remove("murvex-session", "default");
    store->put("murvex-auth", "default", "[\"x\"]");
    EXPECT_EQ(migrate_legacy_session(), std::nullopt);
    EXPECT_EQ(store->value("murvex-session", "default"), std::nullopt);
}

}  // namespace
}  // namespace murvex::daemon::keychain
