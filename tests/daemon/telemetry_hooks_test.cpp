/*
 * Checks the telemetry hooks that mask sensitive content in JSON before it is sent. scrub_dict and
 * scrub_list return a masked copy, choosing by key name at any nesting depth. before_send edits an
 * event in place across its text fields, structured members and user. before_send_breadcrumb masks
 * a breadcrumb's message by category and prefix while leaving its data alone.
 */
#include <gtest/gtest.h>

#include "daemon/telemetry.hpp"
#include "platform/log.hpp"

using namespace murvex::daemon;
using Json = telemetry::Json;

// Keys match as case-insensitive substrings, so Transcript_Len, x_bearer_hint and AUDIO_SEC are
// masked even when the value is a number, a bool or null. Arrays nested inside arrays are
// descended too.
TEST(ScrubDict, MasksSensitiveKeysByLowerCaseSubstringAtAnyDepth) {
    const Json input = Json::parse(R"({
        "audio_path": "/tmp/a.m4a", "Transcript_Len": 12, "client_secret": "s", "x_bearer_hint": true,
        "AUDIO_SEC": null, "reason": "stop_budget", "respawn_count": 2,
        "nested": {"deeper": [{"refresh_token": "rt"}, [[{"refresh_token": "x", "ok": 1}]], "plain text", 7]}
    })");
    const Json out = telemetry::scrub_dict(input);
    for (const char* key : {"audio_path", "Transcript_Len", "client_secret", "x_bearer_hint", "AUDIO_SEC"})
        EXPECT_EQ(out[key], "[scrubbed]") << key;
    EXPECT_EQ(out["reason"], "stop_budget");
    EXPECT_EQ(out["respawn_count"], 2);
    EXPECT_EQ(out["nested"]["deeper"][0]["refresh_token"], "[scrubbed]");
    EXPECT_EQ(out["nested"]["deeper"][1][0][0]["refresh_token"], "[scrubbed]");
    EXPECT_EQ(out["nested"]["deeper"][1][0][0]["ok"], 1);
    // Elements without a key are carried over; the input is not touched.
    EXPECT_EQ(out["nested"]["deeper"][2], "plain text");
    EXPECT_EQ(out["nested"]["deeper"][3], 7);
    EXPECT_EQ(input["nested"]["deeper"][0]["refresh_token"], "rt");
    EXPECT_EQ(telemetry::scrub_list(Json::array()), Json::array());
}

TEST(BeforeSend, ScrubsTextFieldsStructuredPartsAndUser) {
    Json event = Json::parse(R"({
        "message": "auth failed Bearer abc.def",
        "logentry": {"message": "token refresh Bearer {}", "formatted": "token refresh_token=rt-1 Bearer zz",
                     "params": ["refresh_token=rt-1", 42]},
        "exception": {"values": [7, {"type": "Error", "value": "password=pw1"}]},
        "extra": {"sys.argv": ["/app/murvex", "--db=/Users/alice/x.db", 3], "api_key": "k"},
        "contexts": {"wedge": {"exc": "open failed", "audio_device": "USB Mic"}},
        "tags": {"id_token": "t"},
        "breadcrumbs": {"values": [{"message": "ok", "data": {"transcript": "hello"}}, "junk"]},
        "user": {"id": "uid-1", "username": "alice"}
    })");
    const Json original_extra = event["extra"];
    telemetry::before_send(event);
    // In free text, only the value after "Bearer " or "key=" is masked. The logentry message
    // template stays untouched, while its formatted text and string params are scrubbed.
    EXPECT_EQ(event["message"], "auth failed Bearer [scrubbed]");
    EXPECT_EQ(event["logentry"]["message"], "token refresh Bearer {}");
    EXPECT_EQ(event["logentry"]["formatted"], "token refresh_token=[scrubbed] Bearer [scrubbed]");
    EXPECT_EQ(event["logentry"]["params"], Json::parse(R"(["refresh_token=[scrubbed]", 42])"));
    // Non-string, non-object elements such as 7, 42 and 3 are carried over. The user name segment
    // of a home path in argv becomes <user>.
    EXPECT_EQ(event["exception"]["values"][0], 7);
    EXPECT_EQ(event["exception"]["values"][1]["value"], "password=[scrubbed]");
    EXPECT_EQ(event["extra"]["sys.argv"], Json::parse(R"(["/app/murvex", "--db=/Users/<user>/x.db", 3])"));
    EXPECT_EQ(event["extra"]["api_key"], "[scrubbed]");
    EXPECT_EQ(event["contexts"]["wedge"]["exc"], "open failed");
    EXPECT_EQ(event["contexts"]["wedge"]["audio_device"], "[scrubbed]");
    EXPECT_EQ(event["tags"]["id_token"], "[scrubbed]");
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["data"]["transcript"], "[scrubbed]");
    // user keeps only its id; username is removed entirely rather than masked.
    EXPECT_EQ(event["user"], Json::parse(R"({"id": "uid-1"})"));
    EXPECT_EQ(original_extra["api_key"], "k");
}

TEST(BeforeSend, EventWithoutKnownMembersComesBackUnchanged) {
    // No known members to scrub means the event is left exactly as it was, including a user object
    // that holds only an id.
    Json event = Json::parse(R"({"level": "info", "fingerprint": ["a"], "user": {"id": "u"}})");
    const Json before = event;
    telemetry::before_send(event);
    EXPECT_EQ(event, before);
}

TEST(BeforeSendBreadcrumb, MasksRecordingLoggerAndTranscriptPrefixes) {
    struct Case {
        const char* category;
        Json message;
        Json expected;
    };
    // A murvex.recording category masks any string message. Other categories are masked only by a
    // message starting with "transcript:" or "signed in as", matched case-sensitively at the
    // start. Null and numeric messages pass through unchanged.
    const Case cases[] = {
        {"murvex.recording", "begin cycle 3", "[scrubbed]"},
        {"recording", "begin cycle 3", "begin cycle 3"},  // bare category: prefix test only
        {"murvex.cloud", "transcript: 12 chars", "[scrubbed]"},
        {"auth", "signed in as a@b.c", "[scrubbed]"},
        {"auth", "Signed in as a@b.c", "Signed in as a@b.c"},  // case-sensitive
        {"auth", "now transcript: x", "now transcript: x"},    // anchored at the start
        {"murvex.recording", nullptr, nullptr},
        {"murvex.recording", 5, 5},
    };
    for (const auto& c : cases) {
        Json crumb = {{"category", c.category}, {"message", c.message}, {"data", {{"transcript", "t"}}}};
        telemetry::before_send_breadcrumb(crumb);
        EXPECT_EQ(crumb["message"], c.expected) << c.category << " " << c.message;
        EXPECT_EQ(crumb["data"]["transcript"], "t");  // data is the event hook's business
    }
}
