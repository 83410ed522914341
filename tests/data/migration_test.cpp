/*
 * Exercises first-start bootstrap and the move away from an earlier data layout.
 * bootstrap_user_data creates the folder tree and seeds the settings from the bundled template; it
 * returns true when no settings file exists at the start, including after a migration that brought
 * none. migrate_from_legacy renames whole folders without merging and unloads, then deletes,
 * earlier LaunchAgent plists through launchctl. A script placed first on PATH records launchctl's
 * arguments and can be made to hang. The failures shown here are logged, not thrown.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "data/config.hpp"
#include "data/migration.hpp"
#include "data/store_fixture.hpp"

using namespace murvex;
using namespace murvex::data;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class BootstrapTest : public testkit::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The second argument is the template's text; the seeding check below expects exactly
        // {"hotkey": "fn"}.
        use_bundle("com.murvex.app", "{\n  \"hotkey\": \"fn\"\n}");
        // A stand-in for the system tool: records its arguments.
        tools = std::make_unique<testkit::TempDir>("murvex-tools");
        // The script appends its arguments to a calls file and, when LAUNCHCTL_HANG is set, sleeps
        // 30 s, far past the 200 ms limit used later.
        write(tools->path() / "launchctl", "#!/bin/sh\necho \"$@\" >> \"" + (tools->path() / "calls").string() +
                                              "\"\n[ -n \"$LAUNCHCTL_HANG\" ] && exec sleep 30\nexit 0\n");
        ::chmod((tools->path() / "launchctl").c_str(), 0755);
        // Prepending puts the script ahead of any real launchctl on PATH.
        env.set("PATH", tools->path().string() + ":" + std::getenv("PATH"));
    }
    // The calls file exists only once the script has run, so an empty string means launchctl was
    // never invoked.
    std::string launchctl_calls() { return stdfs::exists(tools->path() / "calls") ? read(tools->path() / "calls") : ""; }

    std::unique_ptr<testkit::TempDir> tools;
};

}  // namespace

TEST_F(BootstrapTest, FirstStartCreatesTheLayoutAndSeedsTheSettings) {
    ::chmod(config::DEFAULT_CONFIG_PATH().c_str(), 0640);
    EXPECT_TRUE(migration::bootstrap_user_data());
    for (const auto& dir : {config::USER_DATA_DIR(), config::CONFIG_DIR(), config::USER_LOGS_DIR(),
                            config::SOUNDS_DIR(), config::AUDIO_DIR()})
        EXPECT_TRUE(stdfs::is_directory(dir)) << dir;
    EXPECT_EQ(read(config::CONFIG_PATH()), read(config::DEFAULT_CONFIG_PATH()));
    // The 0640 mode set on the template carries over to the copy: owner read-write, group read.
    EXPECT_EQ(stdfs::status(config::CONFIG_PATH()).permissions(),
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);

    config::update_config(nlohmann::ordered_json{{"language", "de"}});
    // An existing settings file makes the start not fresh, and its content is left as it was.
    EXPECT_FALSE(migration::bootstrap_user_data());
    EXPECT_EQ(config::load_config()["language"], "de");  // untouched

    // Removing just the settings file makes the next start fresh again and reseeds it from the
    // template, all without any log record.
    stdfs::remove(config::CONFIG_PATH());
    EXPECT_TRUE(migration::bootstrap_user_data());
    EXPECT_EQ(config::load_config(), (nlohmann::ordered_json{{"hotkey", "fn"}}));
    EXPECT_TRUE(capture->records.empty());
}

// With no template the start is fresh but writes no settings file, so the following start still
// counts as fresh.
TEST_F(BootstrapTest, FreshStartWithoutTemplateCreatesNoSettingsFile) {
    stdfs::remove(config::DEFAULT_CONFIG_PATH());
    EXPECT_TRUE(migration::bootstrap_user_data());
    EXPECT_FALSE(stdfs::exists(config::CONFIG_PATH()));
    EXPECT_TRUE(migration::bootstrap_user_data());
}

TEST_F(BootstrapTest, EarlierDataAndLogsMoveAsAWhole) {
    write(config::LEGACY_DATA_DIR() / "transcripts.db", "history");
    write(config::LEGACY_DATA_DIR() / "config.json", R"({"hotkey": "left_cmd"})");
    write(config::LEGACY_DATA_DIR() / "audio" / "2025-01" / "a.m4a", "audio");
    write(config::LEGACY_LOGS_DIR() / "daemon.log", "old log");
    EXPECT_FALSE(migration::bootstrap_user_data());  // the moved settings file makes it not fresh
    // The folder was renamed as a whole, so the old path is gone rather than emptied.
    EXPECT_FALSE(stdfs::exists(config::LEGACY_DATA_DIR()));
    EXPECT_EQ(read(config::DB_PATH()), "history");
    EXPECT_EQ(read(config::AUDIO_DIR() / "2025-01" / "a.m4a"), "audio");
    EXPECT_EQ(read(config::USER_LOGS_DIR() / "daemon.log"), "old log");
    // One line per moved folder, data first and logs second.
    EXPECT_EQ(capture->messages("murvex.migration"),
              (std::vector<std::string>{
                  "migrated user data " + config::LEGACY_DATA_DIR().string() + " -> " + config::USER_DATA_DIR().string(),
                  "migrated logs " + config::LEGACY_LOGS_DIR().string() + " -> " + config::USER_LOGS_DIR().string()}));
}

TEST_F(BootstrapTest, DevelopmentFlavourCountsItsOwnSettingsFolder) {
    use_bundle("com.murvex.app.dev", "{}");
    write(config::LEGACY_DATA_DIR() / "config.json", "{}");
    write(config::LOGS_ROOT() / "Quillane" / "daemon.log", "production log");
    EXPECT_TRUE(migration::bootstrap_user_data());  // Murvex-Dev holds no settings yet
    // The earlier settings file arrives in the data folder, and CONFIG_PATH exists as well after
    // this start.
    EXPECT_TRUE(stdfs::exists(config::USER_DATA_DIR() / "config.json"));
    EXPECT_TRUE(stdfs::exists(config::CONFIG_PATH()));
    EXPECT_TRUE(stdfs::exists(config::LOGS_ROOT() / "Quillane" / "daemon.log"));  // only Quillane-Dev moves here
}

// When the new data folder already exists, the old one stays put, nothing is copied and nothing is
// logged.
TEST_F(BootstrapTest, FoldersAreNeverMergedAndAFailedMoveIsLogged) {
    write(config::LEGACY_DATA_DIR() / "old.txt", "old");
    write(config::USER_DATA_DIR() / "new.txt", "new");
    migration::migrate_from_legacy();
    EXPECT_TRUE(stdfs::exists(config::LEGACY_DATA_DIR() / "old.txt"));
    EXPECT_FALSE(stdfs::exists(config::USER_DATA_DIR() / "old.txt"));
    EXPECT_TRUE(capture->records.empty());

    // A dangling link where the new log folder goes: a folder cannot be renamed over it.
    write(config::LEGACY_LOGS_DIR() / "daemon.log", "log");
    stdfs::create_directories(config::LOGS_ROOT());
    // The link's target does not exist, yet the link itself occupies the new log path.
    stdfs::create_symlink(library.root() / "nowhere", config::USER_LOGS_DIR());
    // The failed rename is logged once and the old log folder keeps its file.
    migration::migrate_from_legacy();
    auto lines = capture->messages("murvex.migration");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("logs migration failed: ")) << lines[0];
    EXPECT_TRUE(stdfs::exists(config::LEGACY_LOGS_DIR() / "daemon.log"));
}

TEST_F(BootstrapTest, EarlierLaunchAgentsAreUnloadedAndDeleted) {
    migration::migrate_from_legacy();  // no LaunchAgents folder: nothing runs
    EXPECT_EQ(launchctl_calls(), "");

    const auto agents = config::LAUNCH_AGENTS_DIR();
    write(agents / "com.qrn.quillane.plist", "<plist/>");
    write(agents / "com.qrn.quillane.dev.keepalive.plist", "<plist/>");
    write(agents / "com.murvex.app.plist", "<plist/>");  // not ours to touch here
    migration::migrate_from_legacy();
    // Only plists with the earlier label prefix get an "unload <path>" call, one line each, in
    // this order.
    EXPECT_EQ(launchctl_calls(), "unload " + (agents / "com.qrn.quillane.plist").string() + "\nunload " +
                                     (agents / "com.qrn.quillane.dev.keepalive.plist").string() + "\n");
    EXPECT_FALSE(stdfs::exists(agents / "com.qrn.quillane.plist"));
    EXPECT_FALSE(stdfs::exists(agents / "com.qrn.quillane.dev.keepalive.plist"));
    EXPECT_TRUE(stdfs::exists(agents / "com.murvex.app.plist"));
    EXPECT_EQ(capture->count("removed legacy LaunchAgent " + (agents / "com.qrn.quillane.plist").string()), 1u);

    // A hanging unload is cut off by the time-out and the file still goes.
    env.set("LAUNCHCTL_HANG", "1");
    write(agents / "com.qrn.quillane.keepalive.plist", "<plist/>");
    // Calls the unload step directly with a 200 ms limit; against the 30 s sleep only the cut-off
    // lets it return, and the plist is still deleted.
    migration::_unload_legacy_launch_agents(platform::log::get_logger("murvex.migration"), 200ms);
    EXPECT_FALSE(stdfs::exists(agents / "com.qrn.quillane.keepalive.plist"));

    // Without the tool the files are still deleted, silently.
    env.set("PATH", "/nonexistent");
    // With PATH pointing nowhere, launchctl cannot run, yet the plist is deleted.
    write(agents / "com.qrn.quillane.dev.plist", "<plist/>");
    capture->records.clear();
    migration::migrate_from_legacy();
    EXPECT_FALSE(stdfs::exists(agents / "com.qrn.quillane.dev.plist"));
    // Exactly one record is logged in total for this start.
    EXPECT_EQ(capture->messages().size(), 1u);

    // A label "file" that cannot be deleted: one error line per start.
    stdfs::create_directories(agents / "com.qrn.quillane.plist" / "inside");
    // A non-empty directory under a plist's name cannot be removed as a file, so each start logs
    // one error naming that path.
    capture->records.clear();
    migration::migrate_from_legacy();
    auto lines = capture->messages("murvex.migration");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("could not remove legacy plist " + (agents / "com.qrn.quillane.plist").string() + ": "));
}
