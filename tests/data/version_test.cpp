/*
 * Tests how the version module reports the running version and the update channel. app_version
 * takes the bundle's short version string only when the bundle identifier is a Murvex one and the
 * string is non-empty, and otherwise falls back to a trimmed VERSION file. The channel comes from
 * the SUAllowedChannels value in the standard defaults and is "beta" only when that list holds
 * exactly "beta". VersionTest points the version module at a file inside the temporary library and
 * removes that override before the base teardown runs.
 */
#include <gtest/gtest.h>

#include "data/store_fixture.hpp"
#include "data/version.hpp"
#include "platform/defaults.hpp"

using namespace murvex;
using namespace murvex::data;

namespace {

class VersionTest : public testkit::StoreTest {
protected:
    // Base set-up runs first, so logging, environment and the no-bundle state are in place before
    // the version file is overridden.
    void SetUp() override {
        StoreTest::SetUp();
        version::set_version_file_for_testing(version_file);
    }
    // The override is cleared before the base teardown, the reverse of the SetUp order.
    void TearDown() override {
        version::set_version_file_for_testing(std::nullopt);
        StoreTest::TearDown();
    }
    // Unlike use_bundle, writes no resources and can leave CFBundleShortVersionString out
    // entirely.
    void bundle_with_version(const std::string& identifier, const std::optional<std::string>& short_version) {
        platform::bundle::Bundle b;
        b.app_path = bundle_dir.path() / "Some.app";
        b.info = {{"CFBundleIdentifier", identifier}};
        if (short_version) b.info["CFBundleShortVersionString"] = *short_version;
        platform::bundle::set_main_bundle_for_testing(b);
    }
    // Base-class members are built before this one, so library already has a root here; the
    // src-tree directory exists only once write creates it.
    std::filesystem::path version_file = library.root() / "src-tree" / "VERSION";
};

}  // namespace

// A Murvex bundle's short version wins and is used untrimmed; an absent or empty one falls back to
// the trimmed file; a foreign host bundle never counts; with no bundle and a blank file the
// version is empty.
TEST_F(VersionTest, VersionComesFromTheOwnBundleThenTheVersionFile) {
    struct Case {
        std::optional<std::string> bundle_id;
        std::optional<std::string> short_version;
        std::optional<std::string> file;
        bool in_bundle;
        std::string expected;
    } cases[] = {
        {"com.murvex.app", "2.3.1", "9.9.9\n", true, "2.3.1"},
        {"com.murvex.app.dev", "2.3.1", std::nullopt, true, "2.3.1"},
        {"com.murvex.app", " 2.3.1 ", std::nullopt, true, " 2.3.1 "},  // the bundle's text is not trimmed
        {"com.murvex.app", std::nullopt, " 2.3.1 \n", true, "2.3.1"},
        {"com.murvex.app", "", "2.3.1\n", true, "2.3.1"},
        {"org.python.host", "3.12.1", "2.3.1\n", false, "2.3.1"},  // a host's own version is never reported
        {std::nullopt, std::nullopt, std::nullopt, false, ""},
        {std::nullopt, std::nullopt, " \n\t", false, ""},
    };
    for (const auto& c : cases) {
        if (c.bundle_id) bundle_with_version(*c.bundle_id, c.short_version);
        else platform::bundle::set_main_bundle_for_testing(std::nullopt);
        // The previous case's file is removed first so it cannot leak into this one; removing a
        // missing file just returns false.
        std::filesystem::remove(version_file);
        if (c.file) write(version_file, *c.file);
        EXPECT_EQ(version::running_in_murvex_bundle(), c.in_bundle) << c.bundle_id.value_or("<none>");
        EXPECT_EQ(version::app_version(), c.expected) << c.bundle_id.value_or("<none>");
    }
}

// Duplicates collapse in the set, the match is case-sensitive ("Beta" gives stable), "nightly"
// alone gives stable, a string is taken as its characters, a number as no channels and an object
// as its keys.
TEST_F(VersionTest, ChannelFromTheStoredChannelList) {
    auto defaults = platform::defaults::standard();
    struct Case {
        std::optional<nlohmann::json> stored;
        std::set<std::string> channels;
        std::string channel;
    } cases[] = {
        {std::nullopt, {}, "stable"},
        {nlohmann::json::array({"beta"}), {"beta"}, "beta"},
        {nlohmann::json::array({"beta", "beta", "nightly"}), {"beta", "nightly"}, "beta"},
        {nlohmann::json::array({"nightly"}), {"nightly"}, "stable"},
        {nlohmann::json::array({"Beta"}), {"Beta"}, "stable"},
        {"beta", {"b", "e", "t", "a"}, "stable"},
        {42, {}, "stable"},
        {nlohmann::json{{"beta", true}}, {"beta"}, "beta"},
    };
    for (const auto& c : cases) {
        if (c.stored) ASSERT_TRUE(defaults.set("SUAllowedChannels", *c.stored));
        else defaults.remove("SUAllowedChannels");
        EXPECT_EQ(version::allowed_update_channels(), c.channels) << (c.stored ? c.stored->dump() : "absent");
        EXPECT_EQ(version::update_channel(), c.channel) << (c.stored ? c.stored->dump() : "absent");
    }
    // A defaults file that is not valid JSON still yields "stable".
    write(defaults.path(), "{ not json");
    EXPECT_EQ(version::update_channel(), "stable");
}

TEST_F(VersionTest, SourceTreeVersionFileIsTheDefault) {
    // With the override cleared the default is VERSION at the top of the source tree, and SetUp
    // left no bundle, so app_version must come from that real file.
    version::set_version_file_for_testing(std::nullopt);
    EXPECT_EQ(version::version_file(), std::filesystem::path(MURVEX_SOURCE_DIR) / "VERSION");
    EXPECT_FALSE(version::app_version().empty());
}
