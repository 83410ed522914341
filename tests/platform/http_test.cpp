// test-label: integration
#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "support/https_server.hpp"

using namespace murvex;
using namespace murvex::platform;

// Sends a JSON POST and then a multipart upload through one client to the local HTTPS fixture. It
// checks what the client got back and what the server recorded, including that both requests
// shared a single connection.
TEST(HttpsFixture, JsonAndMultipartRoundTripWithKeepAlive) {
    testkit::HttpsServer server;
    server.answer("POST", "/v1/echo", 200, R"({"ok":true})");
    http::Client client;

    http::Request json;
    json.method = "POST";
    json.url = server.base_url() + "/v1/echo?x=1";
    json.headers = {{"Content-Type", "application/json"}, {"X-Test", "yes"}};
    json.body = R"({"a":1})";
    auto r1 = client.perform(json);
    ASSERT_TRUE(r1.ok()) << r1.error_text;
    EXPECT_EQ(r1.response.status, 200);
    EXPECT_EQ(r1.response.body, R"({"ok":true})");
    EXPECT_EQ(r1.response.header("Content-Type"), "application/json");

    http::Request upload;
    upload.method = "POST";
    upload.url = server.base_url() + "/v1/echo";
    // The first part has no filename or content type, so it is a plain form field. The second is
    // eight bytes starting with a NUL, which checks that binary content is not cut at the first
    // zero byte.
    upload.parts = {{"language", "uk", std::nullopt, std::nullopt},
                    {"file", std::string("\0\1\2audio", 8), "a.m4a", "audio/mp4"}};
    auto r2 = client.perform(upload);
    ASSERT_TRUE(r2.ok()) << r2.error_text;

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("X-Test"), "yes");
    EXPECT_EQ(reqs[0].param("x"), "1");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    EXPECT_EQ(reqs[1].parts.at("language").content, "uk");
    EXPECT_EQ(reqs[1].parts.at("file").filename, "a.m4a");
    EXPECT_EQ(reqs[1].parts.at("file").content_type, "audio/mp4");
    EXPECT_EQ(reqs[1].parts.at("file").content, std::string("\0\1\2audio", 8));
    EXPECT_EQ(client.connections_opened(), 1);  // the second call reused the connection
}

TEST(HttpsFixture, FailureKinds) {
    testkit::HttpsServer server;
    http::Client client;
    server.answer("GET", "/big", 200, std::string(4096, 'x'), "text/plain");

    http::Request big;
    big.url = server.base_url() + "/big";
    big.max_response_bytes = 1024;
    // A 4096-byte body against a 1024-byte cap must fail as TooLarge.
    EXPECT_EQ(client.perform(big).error, http::Error::TooLarge);

    http::Request untrusted;
    untrusted.url = server.base_url() + "/big";
    ::unsetenv("MURVEX_TEST_CA_FILE");
    // With MURVEX_TEST_CA_FILE unset, the client must reject the fixture's certificate and report
    // Tls.
    EXPECT_EQ(client.perform(untrusted).error, http::Error::Tls);
    testkit::trust_test_authority();

    http::Request refused;
    // Port 1 on loopback is expected to have no listener, so the connection is refused and
    // reported as Connect.
    refused.url = "https://127.0.0.1:1/";
    EXPECT_EQ(client.perform(refused).error, http::Error::Connect);
}

// Every query value becomes *** while the path and keys stay. A URL with no query, or with a key
// that has no value, comes back unchanged.
TEST(Http, RedactQuery) {
    EXPECT_EQ(http::redact_query("https://h/p?id_token=abc&state=x"), "https://h/p?id_token=***&state=***");
    EXPECT_EQ(http::redact_query("https://h/p"), "https://h/p");
    EXPECT_EQ(http::redact_query("murvex://auth/callback?flag"), "murvex://auth/callback?flag");
}
