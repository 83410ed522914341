#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "daemon/log_scrub.hpp"
#include "platform/log.hpp"

using namespace murvex;
using namespace murvex::daemon;

namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

}  // namespace

TEST(Scrub, MasksSecretsAndLeavesEverythingElse) {
    const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl";
    const Case cases[] = {
        {"plain text is untouched", "boot: pid=42 hotkey=right_shift", "boot: pid=42 hotkey=right_shift"},
        {"key names in any case", "password=hunter2 Password=x SECRET: y MY_API_KEY=z",
         "password=[scrubbed] Password=[scrubbed] SECRET: [scrubbed] MY_API_KEY=[scrubbed]"},
        {"quoted JSON key keeps its quotes", R"({"id_token": "abc.def", "n": 1})", R"({"id_token": [scrubbed], "n": 1})"},
        {"unquoted value ends at a comma", "refresh_token=abc123,next=1", "refresh_token=[scrubbed],next=1"},
        {"whitespace after the separator stays", "password: hunter2", "password: [scrubbed]"},
        {"suffix and dotted names", "client_secret=s1 foo.bar_token=t1", "client_secret=[scrubbed] foo.bar_token=[scrubbed]"},
        {"bearer keeps the word as written", "Authorization: BEARER   tok.en-1_x", "Authorization: BEARER   [scrubbed]"},
        {"a JWT anywhere goes whole", "got " + jwt + " from server", "got [scrubbed] from server"},
        {"idempotent", "password=[scrubbed] Bearer [scrubbed]", "password=[scrubbed] Bearer [scrubbed]"},
        // Mended: a bare `key=` query value (the token service's API key).
        {"bare key= query value", "POST https://sts.example/v1/token?key=AIzaSyD-abc123",
         "POST https://sts.example/v1/token?key=[scrubbed]"},
        {"hotkey is not a key name", "hotkey: right_opt monkey=1", "hotkey: right_opt monkey=1"},
        // Mended: camelCase token names.
        {"camelCase names", R"({"idToken":"a1","refreshToken":"b2","apiKey":"c3","clientSecret":"d4"})",
         R"({"idToken":[scrubbed],"refreshToken":[scrubbed],"apiKey":[scrubbed],"clientSecret":[scrubbed]})"},
        // Mended: Basic credentials.
        {"basic credentials", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [scrubbed]"},
        {"basic as an English word stays", "a basic functionality test", "a basic functionality test"},
        {"unicode word boundary", "пароль password=секрет done", "пароль password=[scrubbed] done"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_scrub::scrub(c.input), c.expected) << c.name;
}

TEST(Scrub, InvalidUtf8IsStillScrubbed) {
    const std::string text = std::string("bad \xff\xfe bytes password=hunter2");
    EXPECT_EQ(log_scrub::scrub(text), std::string("bad \xff\xfe bytes password=[scrubbed]"));
}

TEST(Scrub, HomePathsLoseTheAccountName) {
    const Case cases[] = {
        {"mac home", "/Users/alice/Library/x.db", "/Users/<user>/Library/x.db"},
        {"linux home", "open /home/bob/.config/a and /home/carol", "open /home/<user>/.config/a and /home/<user>"},
        {"bare folder stays", "/Users/ and /Users//x", "/Users/ and /Users//x"},
        {"case-sensitive", "/users/alice", "/users/alice"},
        {"name ends at a quote", "'/Users/al ice'", "'/Users/<user> ice'"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_scrub::scrub_home_paths(c.input), c.expected) << c.name;
}

TEST(Scrub, TranscriptKeepsOnlyItsLengthInCodePoints) {
    EXPECT_EQ(log_scrub::scrub_transcript(""), "[scrubbed] (transcript, 0 chars)");
    EXPECT_EQ(log_scrub::scrub_transcript("ïöü"), "[scrubbed] (transcript, 3 chars)");  // six bytes
    EXPECT_EQ(log_scrub::scrub_json(nlohmann::ordered_json(12)), 12);
    EXPECT_TRUE(log_scrub::scrub_home_paths_json(nullptr).is_null());
}

class ScrubFilter : public ::testing::Test {
protected:
    struct Capture : platform::log::Handler {
        std::vector<platform::log::Record> records;
        std::vector<std::string> lines;
        void emit(const platform::log::Record& r) override {
            records.push_back(r);
            lines.push_back(platform::log::format_record(r));
        }
    };
    void SetUp() override {
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        log_scrub::install();
        platform::log::add_handler(capture);
    }
    void TearDown() override { platform::log::reset_for_testing(); }
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST_F(ScrubFilter, CleanRecordKeepsTemplateAndArguments) {
    platform::log::get_logger("murvex.test").info("transcribe: {} chars in {} ms", 12, 340);
    ASSERT_EQ(capture->records.size(), 1u);
    EXPECT_EQ(capture->records[0].template_text, "transcribe: {} chars in {} ms");
    EXPECT_EQ(capture->records[0].args, (std::vector<std::string>{"12", "340"}));
}

TEST_F(ScrubFilter, SecretSpanningTemplateAndArgumentIsMaskedAndArgumentsDropped) {
    platform::log::get_logger("murvex.test").warning("auth header Bearer {} for {{user}}", "tok123");
    ASSERT_EQ(capture->records.size(), 1u);
    const auto& r = capture->records[0];
    EXPECT_EQ(r.message, "auth header Bearer [scrubbed] for {user}");
    EXPECT_TRUE(r.args.empty());
    EXPECT_EQ(platform::log::format_template(r.template_text, r.args), r.message);
    EXPECT_EQ(capture->lines[0].find("tok123"), std::string::npos);
}

TEST_F(ScrubFilter, ExceptionTextIsScrubbed) {
    try {
        throw std::runtime_error("tool failed: sts --refresh_token=rt-9999 --x");
    } catch (...) {
        platform::log::get_logger("murvex.test").exception("refresh failed");
    }
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_NE(capture->lines[0].find("refresh_token=[scrubbed]"), std::string::npos);
    EXPECT_EQ(capture->lines[0].find("rt-9999"), std::string::npos);
}
