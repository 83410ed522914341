/*
 * Tests how a two-line crash report, a header object and a body object, is turned into a Sentry
 * event. The cases cover frames read from JSON thread frames and from text backtrace lines, the
 * event's fields, fingerprint and tags, the throw-site cap, and which missing fields make
 * conversion fail. The strict timestamp parser and the JSON state-file helpers are tested as well.
 * header() and report() give a baseline that each test changes as it needs.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/crash_reports.hpp"
#include "platform/fs.hpp"
#include "support/temp_library.hpp"

using namespace murvex;
using namespace murvex::daemon::crash_reports;

namespace {

// The incident id also yields the event id: "AB-CD-12" becomes "abcd12", lowercased with the
// dashes removed.
Json header() { return Json{{"bug_type", "309"}, {"bundleID", "com.murvex.app"}, {"incident_id", "AB-CD-12"}}; }

// A small crashed-thread report; tests change what they need.
Json report() {
    // Frames are innermost first: strlen in image 1, read_config and a bare offset in image 0, and
    // main in image 2, whose name is empty.
    return Json::parse(R"({
        "captureTime": "2026-12-01 10:00:12.34567 +0000",
        "procLaunch": "2026-12-01 10:00:00.0 +0000",
        "pid": 4242,
        "procName": "murvex", "parentProc": "systemd",
        "bundleInfo": {"CFBundleShortVersionString": "1.4.2"},
        "osVersion": {"train": "macOS 15.1", "build": "24B83"},
        "modelCode": "Mac14,2", "cpuType": "ARM-64",
        "exception": {"type": "EXC_BAD_ACCESS", "signal": "SIGSEGV", "subtype": "KERN_INVALID_ADDRESS at 0x0"},
        "termination": {"code": 11, "namespace": "SIGNAL", "indicator": "Segmentation fault: 11", "byProc": "exc handler"},
        "usedImages": [{"name": "murvex"}, {"name": "libsystem_c.dylib"}, {"name": ""}],
        "threads": [{"frames": [
            {"imageIndex": 1, "symbol": "strlen", "imageOffset": 10},
            {"imageIndex": 0, "symbol": "read_config /Users/alice/x", "imageOffset": 20},
            {"imageIndex": 0, "imageOffset": 1234},
            {"imageIndex": 2, "symbol": "main", "imageOffset": 5}]}]
    })");
}

}  // namespace

TEST(JsonFrames, ImageIndexFallbacksAndDefaults) {
    const std::vector<std::string> images = {"a", "b"};
    const auto frames = json_frames(Json::parse(R"([
        {"imageIndex": 1}, {"imageIndex": 2}, {"imageIndex": -1}, {"imageIndex": "1"}, {"imageIndex": 1.5},
        {"symbol": "f", "imageOffset": 9}])"), images);
    const std::vector<NativeFrame> expected = {{"b", std::nullopt, 0},  {"???", std::nullopt, 0},
                                               {"???", std::nullopt, 0}, {"???", std::nullopt, 0},
                                               {"???", std::nullopt, 0}, {"???", "f", 9}};
    EXPECT_EQ(frames, expected);
    EXPECT_TRUE(json_frames(Json::array(), images).empty());
    // A frame that is not an object makes json_frames throw.
    EXPECT_THROW(json_frames(Json::parse("[1]"), images), std::exception);
}

// Lines that fit "index image address" followed by "symbol + offset", "base + offset" or a bare
// symbol become frames; other lines are skipped.
TEST(AsiFrames, ReadsSymbolicatedAndBareLines) {
    const Json body = {{"asiBacktraces",
                        {"0   CoreFoundation   0x00007ff8 __exceptionPreprocess + 20\n"
                         "garbage line\n"
                         "1   murvex   0x0000000104 0x104000 + 1234\n"
                         "2   libobjc.A.dylib   0x7ff8 objc_exception_throw\n"}}};
    const std::vector<NativeFrame> expected = {{"CoreFoundation", "__exceptionPreprocess", 0},
                                               {"murvex", std::nullopt, 1234},
                                               {"libobjc.A.dylib", "objc_exception_throw", 0}};
    EXPECT_EQ(asi_frames(body), expected);
    // A frame without a symbol becomes "image+0x" plus its offset in hex: 1234 is 0x4d2.
    EXPECT_EQ(sentry_frames({{"murvex", std::nullopt, 1234}})[0]["function"], "murvex+0x4d2");
}

TEST(BuildEvent, CrashedThreadWithoutThrowSite) {
    auto [event, tags] = build_event(header(), report(), nullptr, false);
    EXPECT_EQ(event["event_id"], "abcd12");
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "murvex-desktop@1.4.2");
    // prod here, with false as the last argument; the next test passes true and gets dev.
    EXPECT_EQ(event["environment"], "prod");
    const Json& entry = event["exception"]["values"][0];
    EXPECT_EQ(entry["type"], "EXC_BAD_ACCESS");
    // The value joins signal and subtype, then " - " and the termination indicator.
    EXPECT_EQ(entry["value"], "SIGSEGV KERN_INVALID_ADDRESS at 0x0 - Segmentation fault: 11");
    const Json& frames = entry["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 4u);
    // Frames are reversed, so main is first and strlen last.
    EXPECT_EQ(frames[0]["function"], "main");  // outermost first
    EXPECT_EQ(frames[0]["package"], "???");
    EXPECT_EQ(frames[1]["function"], "murvex+0x4d2");
    EXPECT_EQ(frames[1]["in_app"], true);
    // The user name in the /Users/ path is replaced by <user>.
    EXPECT_EQ(frames[2]["function"], "read_config /Users/<user>/x");  // cleaned
    // After the fixed tag, the type and the signal come symbols innermost first, but strlen and
    // the frame without a symbol are left out.
    EXPECT_EQ(event["fingerprint"], Json::parse(R"(["native-crash", "EXC_BAD_ACCESS", "SIGSEGV",
                                                     "read_config /Users/<user>/x", "main"])"));
    EXPECT_FALSE(event.contains("threads"));
    EXPECT_EQ(event["contexts"]["os"]["version"], "15.1");
    // 10:00:12.34567 minus 10:00:00.0 is 12.34567, rounded to 12.346.
    EXPECT_EQ(event["contexts"]["crash_report"]["seconds_from_launch"], 12.346);
    EXPECT_EQ(event["contexts"]["crash_report"]["termination_code"], 11);
    EXPECT_EQ(tags, Json::parse(R"({"crash.signal": "SIGSEGV", "crash.process": "app",
                                    "device.model": "Mac14,2", "os.version": "15.1"})"));
}

// 80 throw-site frames, a sidecar and no process names test what the throw site changes.
TEST(BuildEvent, ThrowSiteSidecarAndCaps) {
    Json body = report();
    Json throw_site = Json::array();
    for (int i = 0; i < 80; ++i) throw_site.push_back({{"imageIndex", 0}, {"symbol", "f" + std::to_string(i)}});
    body["lastExceptionBacktrace"] = throw_site;
    body.erase("parentProc");
    body.erase("procName");
    const Json sidecar = {{"pid", 4242}, {"name", "MurvexError"}, {"reason", "password=pw bad"}};
    auto [event, tags] = build_event(header(), body, &sidecar, true);
    const Json& entry = event["exception"]["values"][0];
    EXPECT_EQ(entry["type"], "MurvexError");
    EXPECT_EQ(entry["value"], "password=[scrubbed] bad");
    ASSERT_EQ(entry["stacktrace"]["frames"].size(), 50u);
    // The first 50 frames, f0 to f49, are kept and then reversed, so f49 comes first.
    EXPECT_EQ(entry["stacktrace"]["frames"][0]["function"], "f49");
    EXPECT_EQ(entry["stacktrace"]["frames"][49]["function"], "f0");
    // The fingerprint takes the first three throw-site symbols.
    EXPECT_EQ(event["fingerprint"], Json::parse(R"(["native-crash", "EXC_BAD_ACCESS", "SIGSEGV", "f0", "f1", "f2"])"));
    ASSERT_TRUE(event.contains("threads"));
    // The crashed thread's four frames move to threads once a throw site is used.
    EXPECT_EQ(event["threads"]["values"][0]["stacktrace"]["frames"].size(), 4u);
    EXPECT_EQ(event["environment"], "dev");
    EXPECT_EQ(tags["crash.process"], "capture_child");  // both names absent compare equal
}

TEST(BuildEvent, MissingRequiredFieldsFail) {
    // Removing any of these required fields makes build_event throw.
    for (const char* field : {"threads", "captureTime", "procLaunch", "bundleInfo"}) {
        Json body = report();
        body.erase(field);
        EXPECT_THROW(build_event(header(), body, nullptr, false), std::exception) << field;
    }
    Json body = report();
    // There is only thread 0, so faultingThread 3 points past the end.
    body["faultingThread"] = 3;
    EXPECT_THROW(build_event(header(), body, nullptr, false), std::exception);
    body = report();
    body["captureTime"] = "2026-12-01 10:00:12 +0000";  // no fraction
    EXPECT_THROW(build_event(header(), body, nullptr, false), std::exception);
}

// The form is date, time with one to six fraction digits, then an offset as +HHMM or ±HH:MM. 01:00
// at +0100 is 0, and 00:00:00.25 at -01:30 adds 1.5 h to give 5400.25.
TEST(ParseTime, AcceptsOnlyTheReportForm) {
    EXPECT_DOUBLE_EQ(parse_time("1970-01-01 00:00:01.5 +0000"), 1.5);
    EXPECT_DOUBLE_EQ(parse_time("1970-01-01 01:00:00.000000 +0100"), 0.0);
    EXPECT_DOUBLE_EQ(parse_time("1970-01-01 00:00:00.25 -01:30"), 5400.25);
    for (const char* bad : {"1970-01-01 00:00:01 +0000", "1970-01-01 00:00:01.5", "1970-01-01T00:00:01.5 +0000",
                            "1970-01-01 00:00:01.1234567 +0000", "1970-01-01 00:00:01.5 +0000 x", ""})
        EXPECT_THROW(parse_time(bad), std::exception) << bad;
}

TEST(JsonFiles, WriteIsOneAsciiLineThroughATmpSibling) {
    testkit::TempDir dir;
    const auto path = dir.path() / "new" / "folder" / "state.json";
    Json data;
    data["name"] = "naïve";
    data["list"] = {1, 2};
    data["flag"] = true;
    write_json(path, data);
    // Keys keep insertion order, with ", " and ": " as separators.
    EXPECT_EQ(platform::fs::read_file(path).value(), R"({"name": "na\u00efve", "list": [1, 2], "flag": true})");
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    EXPECT_EQ(read_json(path), data);

    std::ofstream(dir.path() / "array.json") << "[1, 2]";
    std::ofstream(dir.path() / "broken.json") << "{\"a\":";
    // A top-level array, broken JSON and a missing file all read as an empty object, so callers
    // need no error check.
    EXPECT_EQ(read_json(dir.path() / "array.json"), Json::object());
    EXPECT_EQ(read_json(dir.path() / "broken.json"), Json::object());
    EXPECT_EQ(read_json(dir.path() / "missing.json"), Json::object());
}
