// The persisted noise floor on a real user-data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio/noise_floor_store.hpp"
#include "daemon/log_capture.hpp"
#include "data/config.hpp"
#include "support/temp_library.hpp"

using namespace murvex;
using audio::noise_floor_store::load_floor;
using audio::noise_floor_store::save_floor;
namespace stdfs = std::filesystem;

namespace {

// Each load that falls back to the default logs exactly this text once, and the load tests count
// it per call. A save that fails logs kSaveError once.
constexpr const char* kUnreadable = "voice-band-floor.json unreadable; falling back to default";
constexpr const char* kSaveError = "noise-floor save error";

// The members library_ and logs_ are built before SetUp runs, so folder() is resolved once
// library_ exists. SetUp then makes sure the user-data folder is there before each test.
class FloorFile : public ::testing::Test {
protected:
    void SetUp() override { stdfs::create_directories(folder()); }
    static stdfs::path folder() { return data::config::USER_DATA_DIR(); }
    static stdfs::path file() { return folder() / "voice-band-floor.json"; }
    // Opening the stream truncates any earlier file. Binary mode writes each row's bytes as they
    // are, including the non-UTF-8 byte.
    static void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
    static std::string read() {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Sorted so the comparison with a one-name vector doesn't depend on directory order. A
    // leftover temporary or stray file would show up here as an extra name.
    static std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testkit::TempLibrary library_;
    testkit::LogCapture logs_;
};

}  // namespace

// A missing file is the normal first-run case: the default comes back and nothing is logged,
// unlike a damaged file.
TEST_F(FloorFile, MissingFileIsTheSilentDefault) {
    EXPECT_EQ(load_floor(), 95.0);
    EXPECT_TRUE(logs_.messages().empty());
}

TEST_F(FloorFile, LoadTable) {
    struct Case {
        std::string text;
        double floor;
        bool logged;
    };
    // Numbers outside the range are clamped rather than refused (5 gives 10, 5000 gives 2000).
    // Extra keys are ignored, a padded numeric string parses, and both booleans load as 10 with no
    // log entry.
    const Case cases[] = {
        {R"({"floor": 5})", 10.0, false},
        {R"({"floor": 5000})", 2000.0, false},
        {R"({"floor": 123.5, "room": "study"})", 123.5, false},
        {R"({"floor": " 120 "})", 120.0, false},
        {R"({"floor": true})", 10.0, false},
        {R"({"floor": false})", 10.0, false},
        // Damaged or unusable: the default, logged once.
        {"", 95.0, true},
        {"[]", 95.0, true},
        {"{}", 95.0, true},
        {R"({"floor": null})", 95.0, true},
        {R"({"floor": "loud"})", 95.0, true},
        {R"({"floor": [1]})", 95.0, true},
        {"{\"floor\": 1", 95.0, true},
        {"{\"floor\": \"\xff\"}", 95.0, true},  // not UTF-8
        // Not a measurement: rejected rather than clamped or carried as NaN.
        {R"({"floor": Infinity})", 95.0, true},
        {R"({"floor": NaN})", 95.0, true},
        {R"({"floor": "nan"})", 95.0, true},
        {R"({"floor": "inf"})", 95.0, true},
        {R"({"floor": 1e999})", 95.0, true},
    };
    // Each row rewrites the file and clears the capture, so the count reflects this one load only.
    for (const auto& c : cases) {
        write(c.text);
        logs_.clear();
        EXPECT_EQ(load_floor(), c.floor) << c.text;
        EXPECT_EQ(logs_.count(kUnreadable), c.logged ? 1u : 0u) << c.text;
    }
}

// A folder at the file's path counts as unreadable, not missing: it logs, unlike the missing-file
// case.
TEST_F(FloorFile, FolderInPlaceOfTheFileIsUnreadable) {
    stdfs::create_directory(file());
    EXPECT_EQ(load_floor(), 95.0);
    EXPECT_EQ(logs_.count(kUnreadable), 1u);
}

// 95 is written with a trailing ".0", 15 bytes in all. 5 is clamped to 10 before it is written,
// and 412.7356 keeps exactly its digits.
TEST_F(FloorFile, SaveWritesTheShortestExactForm) {
    save_floor(95.0);
    EXPECT_EQ(read(), R"({"floor": 95.0})");
    EXPECT_EQ(read().size(), 15u);
    save_floor(5.0);
    EXPECT_EQ(read(), R"({"floor": 10.0})");
    save_floor(412.7356);
    EXPECT_EQ(read(), R"({"floor": 412.7356})");
    for (double v : {10.1, 123.456789012345, 1999.9999999999998, 2000.0, 1e6}) {
        save_floor(v);
        // Values above 2000 are stored clamped, so 1e6 reads back as 2000.
        EXPECT_EQ(load_floor(), std::min(v, 2000.0)) << v;  // reads back as the same double
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"voice-band-floor.json"});  // no temporary left
    EXPECT_TRUE(logs_.messages().empty());
}

// Each of the three non-finite values is refused with one save error, and the 321 already on disk
// stays readable.
TEST_F(FloorFile, NonFiniteSaveIsRefusedAndKeepsTheFile) {
    save_floor(321.0);
    for (double bad : {NAN, INFINITY, -INFINITY}) {
        logs_.clear();
        save_floor(bad);
        EXPECT_EQ(logs_.count(kSaveError), 1u);
        EXPECT_EQ(load_floor(), 321.0);
    }
}

// Save doesn't create the folder. The following load then sees no file and returns the default
// without logging.
TEST_F(FloorFile, MissingFolderIsNotCreated) {
    stdfs::remove_all(folder());
    save_floor(200.0);
    EXPECT_EQ(logs_.count(kSaveError), 1u);
    EXPECT_FALSE(stdfs::exists(folder()));
    logs_.clear();
    EXPECT_EQ(load_floor(), 95.0);
    EXPECT_TRUE(logs_.messages().empty());
}

TEST_F(FloorFile, FailedRenameLeavesTheOldFloorAndNoTemporary) {
    save_floor(150.0);
    // A folder in the file's place makes the final rename fail after the
    // temporary was written and synced.
    stdfs::remove(file());
    stdfs::create_directory(file());
    std::ofstream(file() / "keep") << "x";
    save_floor(250.0);
    EXPECT_EQ(logs_.count(kSaveError), 1u);
    // The failed save removed its temporary, and the only entry left is the blocking folder.
    EXPECT_EQ(entries(), std::vector<std::string>{"voice-band-floor.json"});
    stdfs::remove_all(file());
    save_floor(260.0);  // the next save completes
    EXPECT_EQ(load_floor(), 260.0);
}

TEST_F(FloorFile, ReadOnlyFolderLeavesTheFileUntouched) {
    // Running as root, the 0555 mode would not stop the write, so the test could not fail the
    // save.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    save_floor(150.0);
    ::chmod(folder().c_str(), 0555);
    save_floor(250.0);
    ::chmod(folder().c_str(), 0755);
    EXPECT_EQ(logs_.count(kSaveError), 1u);
    EXPECT_EQ(load_floor(), 150.0);
}

// Four threads each save their own value (100 to 103) fifty times. The reader accepts 95, before
// any save lands, or one of those values. A torn or partial file would instead log kUnreadable and
// return 95, which the final count rules out.
TEST_F(FloorFile, ConcurrentSaversNeverTearTheFile) {
    // Both flavours write the same folder: each save has its own temporary.
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) save_floor(100.0 + t);
        });
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const double v = load_floor();
            EXPECT_TRUE(v == 95.0 || (v >= 100.0 && v <= 103.0)) << v;
        }
    });
    for (auto& s : savers) s.join();
    done = true;
    reader.join();
    EXPECT_EQ(logs_.count(kSaveError), 0u);
    EXPECT_EQ(logs_.count(kUnreadable), 0u);
    EXPECT_EQ(entries(), std::vector<std::string>{"voice-band-floor.json"});
}
