#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "platform/bundle.hpp"
#include "platform/defaults.hpp"
#include "platform/fs.hpp"
#include "platform/locale.hpp"
#include "support/temp_library.hpp"

using namespace murvex;
using namespace murvex::platform;
namespace stdfs = std::filesystem;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    testkit::TempDir dir;
    const auto target = dir.path() / "sub" / "config.json";
    ASSERT_TRUE(fs::atomic_write(target, "first"));
    ASSERT_TRUE(fs::atomic_write(target, "second, longer"));
    EXPECT_EQ(fs::read_file(target), "second, longer");
    int entries = 0;
    for ([[maybe_unused]] auto& e : stdfs::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(fs::read_file(target, 3));  // over the size limit
    EXPECT_FALSE(fs::read_file(dir.path() / "missing"));
}

TEST(Files, RemovalOnlyTakesRegularFilesInsideTheFolder) {
    testkit::TempDir dir;
    const auto archive = dir.path() / "audio";
    stdfs::create_directories(archive / "2026-12");
    const auto inside = archive / "2026-12" / "a.m4a";
    const auto outside = dir.path() / "precious.db";
    std::ofstream(inside) << "x";
    std::ofstream(outside) << "x";
    stdfs::create_symlink(outside, archive / "link.m4a");

    struct Case {
        stdfs::path path;
        bool removed;
    } cases[] = {
        {archive / ".." / "precious.db", false},  // climbs out
        {archive / "link.m4a", false},            // resolves outside
        {archive / "2026-12", false},             // a folder
        {archive / "nope.m4a", false},
        {inside, true},
    };
    for (auto& c : cases) EXPECT_EQ(fs::remove_file_inside(c.path, archive), c.removed) << c.path;
    EXPECT_TRUE(stdfs::exists(outside));
    EXPECT_FALSE(stdfs::exists(inside));
}

TEST(Files, LibraryRootFollowsTheOverride) {
    {
        testkit::TempLibrary lib;
        EXPECT_EQ(fs::library_root(), lib.root());
    }
    const char* home = std::getenv("HOME");
    EXPECT_EQ(fs::library_root(), stdfs::path(home ? home : "/tmp") / "Library");
}

TEST(Locale, LanguagesAndRegionFromPosixVariables) {
    struct Case {
        const char* language;
        const char* lc_all;
        const char* lang;
        std::vector<std::string> languages;
        std::string region;
    } cases[] = {
        {nullptr, nullptr, "uk_UA.UTF-8", {"uk-UA"}, "UA"},
        {"de:en_GB", nullptr, "fr_FR.UTF-8", {"de", "en-GB", "fr-FR"}, "FR"},
        {nullptr, "pt_BR.UTF-8@x", "en_US.UTF-8", {"pt-BR"}, "BR"},
        {nullptr, nullptr, "C.UTF-8", {}, ""},
        {nullptr, nullptr, nullptr, {}, ""},
    };
    auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
    for (auto& c : cases) {
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lc_all);
        set("LANG", c.lang);
        ::unsetenv("LC_MESSAGES");
        ::unsetenv("LC_CTYPE");
        EXPECT_EQ(locale::preferred_languages(), c.languages) << (c.lang ? c.lang : "-");
        EXPECT_EQ(locale::region_code(), c.region) << (c.lang ? c.lang : "-");
    }
}

TEST(Bundle, BuiltBundlesCarryTheirIdentifiers) {
    auto prod = bundle::load(stdfs::path(MURVEX_BUILD_DIR) / "Murvex.app");
    auto dev = bundle::load(stdfs::path(MURVEX_BUILD_DIR) / "Murvex Dev.app");
    ASSERT_TRUE(prod && dev);
    EXPECT_EQ(prod->identifier(), "com.murvex.app");
    EXPECT_EQ(dev->identifier(), "com.murvex.app.dev");
    EXPECT_FALSE(prod->short_version().empty());
    EXPECT_TRUE(stdfs::exists(prod->executable()));
    EXPECT_TRUE(stdfs::exists(prod->resources() / "default-config.json"));
    EXPECT_FALSE(bundle::load(stdfs::path(MURVEX_BUILD_DIR)));  // not a bundle
}

TEST(UserDefaults, PerBundleFileSurvivesAndIgnoresDamage) {
    testkit::TempLibrary lib;
    defaults::UserDefaults a("com.murvex.app");
    defaults::UserDefaults b("com.murvex.app.dev");
    EXPECT_FALSE(a.get("SUAllowedChannels"));
    ASSERT_TRUE(a.set("SUAllowedChannels", {"beta"}));
    EXPECT_EQ(defaults::UserDefaults("com.murvex.app").get("SUAllowedChannels"), nlohmann::json({"beta"}));
    EXPECT_FALSE(b.get("SUAllowedChannels"));
    EXPECT_EQ(a.path(), lib.root() / "Preferences" / "com.murvex.app.json");
    std::ofstream(a.path()) << "{not json";
    EXPECT_FALSE(a.get("SUAllowedChannels"));
    EXPECT_TRUE(a.set("SUEnableAutomaticChecks", true));
    EXPECT_EQ(a.get("SUEnableAutomaticChecks"), nlohmann::json(true));
}
