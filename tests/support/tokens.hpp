// Token pieces for tests: the application only reads a token's payload.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace murvex::testkit {

// Base64url without padding.
inline std::string b64url(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buf = (buf << 8) | c;
        bits += 8;
        while (bits >= 6) out += alphabet[(buf >> (bits -= 6)) & 63];
    }
    if (bits) out += alphabet[(buf << (6 - bits)) & 63];
    return out;
}

// A token whose payload carries `claims`; header and signature are never checked.
inline std::string jwt(const nlohmann::json& claims) { return "eyJhbGciOiJSUzI1NiJ9." + b64url(claims.dump()) + ".sig"; }

}  // namespace murvex::testkit
