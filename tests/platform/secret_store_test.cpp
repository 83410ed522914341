// test-label: integration
// The libsecret store against a private D-Bus session with gnome-keyring.
#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "support/secret_service.hpp"

namespace murvex::platform::secret_store {
namespace {

// Runs against a private session bus with a keyring started by the fixture; ok() is checked before
// any store call.
TEST(SecretStoreTest, SavesReplacesLoadsAndRemovesOneItemPerServiceAndAccount) {
    testkit::SecretServiceSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    auto store = make_libsecret_store();

    // Before anything is saved, both load and remove report ITEM_NOT_FOUND rather than an error.
    EXPECT_EQ(store->load("murvex-session", "default").status, ITEM_NOT_FOUND);
    EXPECT_EQ(store->remove("murvex-session", "default"), ITEM_NOT_FOUND);

    ASSERT_EQ(store->save("murvex-session", "default", R"({"uid": "u1"})"), OK);
    // The same account under a second service is a separate item. Later checks confirm it survives
    // removal of the first.
    ASSERT_EQ(store->save("murvex-session-dev", "default", "dev"), OK);
    // A second save replaces the value instead of adding an item.
    ASSERT_EQ(store->save("murvex-session", "default", "{\"uid\": \"\\u00e9\"}"), OK);
    auto loaded = store->load("murvex-session", "default");
    EXPECT_EQ(loaded.status, OK);
    // The escaped JSON text is stored and returned byte for byte.
    EXPECT_EQ(loaded.value, std::optional<std::string>("{\"uid\": \"\\u00e9\"}"));
    EXPECT_EQ(store->load("murvex-session-dev", "default").value, std::optional<std::string>("dev"));
    // Another account under the same service is not found.
    EXPECT_EQ(store->load("murvex-session", "other").status, ITEM_NOT_FOUND);

    EXPECT_EQ(store->remove("murvex-session", "default"), OK);
    EXPECT_EQ(store->load("murvex-session", "default").status, ITEM_NOT_FOUND);
    EXPECT_EQ(store->load("murvex-session-dev", "default").value, std::optional<std::string>("dev"));
}

// Points the bus address at a path that does not exist, so save and load must return a non-OK
// status instead of throwing. The original address is put back afterwards, or removed if there was
// none.
TEST(SecretStoreTest, NoBusAnswersWithAStatusNotAnException) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string keep = saved ? saved : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto store = make_libsecret_store();
    EXPECT_NE(store->save("murvex-session", "default", "x"), OK);
    EXPECT_NE(store->load("murvex-session", "default").status, OK);
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace murvex::platform::secret_store
