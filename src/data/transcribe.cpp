/*
 * Supports the transcription flow with three jobs: estimating a recording's length, choosing a
 * dictation id, and turning any error from a transcription attempt into one line of text for the
 * user. m4a files are timed through the audio encoder, and others by walking WAV chunks.
 * describe_transcribe_error tests the cloud error family from the most derived class down. It then
 * falls back to the status code and to keywords in the message, and keeps reasons short with cut.
 * The exception_ptr overload rethrows so it can reach the reference overload.
 */
#include "data/transcribe.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cxxabi.h>
#include <fstream>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "data/audio_encoder.hpp"
#include "data/murvex_cloud.hpp"
#include "data/text.hpp"

namespace murvex::data::transcribe {
namespace {

using namespace murvex_cloud;

constexpr const char* SESSION_EXPIRED = "Murvex session expired - sign in again from Settings.";
constexpr const char* ACCESS_BLOCKED = "Access blocked";
constexpr const char* TIMED_OUT = "Server took too long to answer. The recording is safe - retry it from the transcripts list.";
constexpr const char* NETWORK = "Network error. Check your connection.";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Little-endian reads. The top byte is widened to 32 bits before its shift, so it never shifts
// into the sign bit of an int.
std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Frames / rate of a PCM RIFF/WAVE file; 0.0 for anything else.
double wav_duration(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0.0;
    unsigned char riff[12];
    if (!in.read(reinterpret_cast<char*>(riff), 12)) return 0.0;
    if (std::string_view(reinterpret_cast<char*>(riff), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<char*>(riff + 8), 4) != "WAVE")
        return 0.0;
    std::optional<std::uint32_t> rate;
    std::uint32_t block_align = 0;
    // Walks the chunks in file order until "data". Any failed read, unsupported format or data
    // chunk that comes before fmt gives 0.0.
    while (true) {
        unsigned char head[8];
        if (!in.read(reinterpret_cast<char*>(head), 8)) return 0.0;
        const std::string_view id(reinterpret_cast<char*>(head), 4);
        const std::uint32_t size = le32(head + 4);
        if (id == "fmt ") {
            if (size < 16) return 0.0;
            unsigned char fmt_chunk[16];
            if (!in.read(reinterpret_cast<char*>(fmt_chunk), 16)) return 0.0;
            const std::uint16_t format = le16(fmt_chunk);
            // Only format tag 1 and the extensible tag 0xFFFE are accepted.
            if (format != 1 && format != 0xFFFE) return 0.0;  // PCM only
            const std::uint16_t channels = le16(fmt_chunk + 2);
            const std::uint16_t bits = le16(fmt_chunk + 14);
            rate = le32(fmt_chunk + 4);
            // Bytes per frame: 2 channels of 16 bits give 2 * 2 = 4.
            block_align = channels * ((bits + 7u) / 8u);
            if (block_align == 0) return 0.0;
            // Skips the rest of the fmt chunk, plus the pad byte that follows a chunk of odd size.
            in.seekg(size - 16 + (size & 1), std::ios::cur);
        } else if (id == "data") {
            if (!rate) return 0.0;  // data before its format
            // Integer division drops any trailing partial frame. For example, 176400 bytes at
            // block_align 4 and rate 44100 give 44100 frames, which is 1.0 s.
            const double frames = static_cast<double>(size / block_align);
            return frames / (*rate == 0 ? WAV_FALLBACK_RATE : *rate);
        } else {
            in.seekg(size + (size & 1), std::ios::cur);
        }
        if (!in) return 0.0;
    }
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string random_id() {
    std::array<unsigned char, 16> b{};
    // Sixteen random bytes, returned as 32 hex digits without dashes; a failure to get randomness
    // throws instead of returning an id.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no randomness");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return hex(b.data(), b.size());
}

std::string class_name(const std::exception& err) {
    // The family's own names, subclasses first.
    if (dynamic_cast<const CloudEmptyAudioError*>(&err)) return "CloudEmptyAudioError";
    if (dynamic_cast<const CloudClientError*>(&err)) return "CloudClientError";
    if (dynamic_cast<const CloudRateLimitError*>(&err)) return "CloudRateLimitError";
    if (dynamic_cast<const CloudTimeoutError*>(&err)) return "CloudTimeoutError";
    if (dynamic_cast<const CloudTransientError*>(&err)) return "CloudTransientError";
    if (dynamic_cast<const CloudNoAccessError*>(&err)) return "CloudNoAccessError";
    if (dynamic_cast<const CloudAuthError*>(&err)) return "CloudAuthError";
    if (dynamic_cast<const CloudError*>(&err)) return "CloudError";
    // Any other type gets its demangled name when demangling works, else the raw typeid name.
    // Everything up to the last "::" is then removed, so a::b::Foo gives Foo.
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(err).name(), nullptr, nullptr, &status),
                                                std::free);
    std::string full = status == 0 && name ? name.get() : typeid(err).name();
    auto colon = full.rfind("::");
    return colon == std::string::npos ? full : full.substr(colon + 2);
}

// The message, or the class name when it is blank: a stored reason is never empty.
std::string message_reason(const std::exception& err) {
    std::string reason = text::trim(err.what());
    return reason.empty() ? class_name(err) : reason;
}

std::string cut(const std::string& reason) {
    if (text::code_points(reason) <= REASON_MAX_CHARS) return reason;
    // First 137 code points, then "...".
    std::size_t i = 0, chars = 0;
    // Steps over whole code points, skipping the continuation bytes after each lead byte, so a
    // multibyte character is never split.
    while (i < reason.size() && chars < REASON_MAX_CHARS - 3) {
        ++i;
        while (i < reason.size() && (static_cast<unsigned char>(reason[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return reason.substr(0, i) + "...";
}

bool server_error_status(std::optional<int> status) {
    // Only these four statuses count as server errors; any other status on a transient error shows
    // the network message.
    return status && (*status == 500 || *status == 502 || *status == 503 || *status == 504);
}

std::string server_error(int status) { return fmt::format("Murvex server error ({}). Try again later.", status); }

}  // namespace

double audio_duration_sec(const std::string& path) {
    // The extension check ignores case. A missing or zero duration from the encoder reads as 0.0.
    if (lower(path).ends_with(".m4a")) {
        const auto seconds = audio_encoder::read_duration_sec(path);
        return seconds && *seconds != 0 ? *seconds : 0.0;
    }
    return wav_duration(path);
}

std::string dictation_id_for(const std::optional<std::string>& audio_path, bool redo) {
    // With no path, or on a redo, the id is random. Otherwise it is the first 16 bytes of the
    // path's SHA-256, so the same path always yields the same id.
    if (!audio_path || redo) return random_id();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(audio_path->data(), audio_path->size(), digest, &len, EVP_sha256(), nullptr);
    return hex(digest, 16);
}

std::string describe_transcribe_error(const std::exception& err) {
    // Timeout and rate-limit errors derive from the transient error, so they are tested before it.
    // A transient error with no status, such as a transport failure, shows the network message.
    if (dynamic_cast<const CloudAuthError*>(&err)) return SESSION_EXPIRED;
    if (dynamic_cast<const CloudNoAccessError*>(&err)) return ACCESS_BLOCKED;
    if (dynamic_cast<const CloudTimeoutError*>(&err)) return TIMED_OUT;
    if (dynamic_cast<const CloudRateLimitError*>(&err)) return _RATE_LIMITED;
    if (const auto* transient = dynamic_cast<const CloudTransientError*>(&err))
        return server_error_status(transient->status_code) ? server_error(*transient->status_code) : NETWORK;
    // A client refusal, including an empty-audio error, shows its own message cut to length.
    if (dynamic_cast<const CloudClientError*>(&err)) return cut(message_reason(err));

    // Only a plain CloudError carries a status this far; other exceptions go straight on to the
    // keyword test.
    std::optional<int> status;
    if (const auto* cloud = dynamic_cast<const CloudError*>(&err)) status = cloud->status_code;
    if (status == 401) return SESSION_EXPIRED;
    if (status == 403) return ACCESS_BLOCKED;
    if (status == 429) return _RATE_LIMITED;
    if (server_error_status(status)) return server_error(*status);
    const std::string reason = message_reason(err);
    const std::string folded = lower(reason);
    // The test ignores case, so a message such as "Connection reset" becomes the network text.
    for (const char* word : {"connection", "network", "timed out", "timeout"})
        if (folded.find(word) != std::string::npos) return NETWORK;
    return cut(reason);
}

std::string describe_transcribe_error(std::exception_ptr err) {
    try {
        // A null pointer and an exception not derived from std::exception both end as "Unknown
        // error".
        if (err) std::rethrow_exception(err);
    } catch (const std::exception& e) {
        return describe_transcribe_error(e);
    } catch (...) {
    }
    return "Unknown error";
}

}  // namespace murvex::data::transcribe
