/*
 * Loads and saves the speech gate's floor as a one-member JSON object. Loading reads the file
 * under a size cap, parses it, and accepts the floor as a number, boolean or numeric text. It
 * rejects non-finite values and clamps the rest, and any failure falls back to DEFAULT_FLOOR.
 * Saving writes the clamped value to a uniquely named sibling, syncs it and renames it over the
 * target, removing the sibling on failure. Both public functions catch everything and log.
 */
#include "audio/noise_floor_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "audio/noise_floor.hpp"
#include "data/config.hpp"
#include "platform/log.hpp"

namespace murvex::audio::noise_floor_store {

namespace {

using noise_floor::clamp_floor;
using noise_floor::DEFAULT_FLOOR;

const platform::log::Logger& logger() {
    // Created on first use and never deleted, so logging stays usable from code that runs during
    // static destruction.
    static const auto* log = new platform::log::Logger(platform::log::get_logger("murvex.noise_floor"));
    return *log;
}

// Anything bigger is not a floor file; it is read no further.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Owns one POSIX descriptor and closes it at most once; close() hands back the return code where a
// caller needs it, and the destructor's later call then does nothing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Must run right after the failing call, because it reads errno at that moment.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// None when the file does not exist; throws when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("open " + path.filename().string());
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read " + path.filename().string());
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk: a file of exactly 65,536 bytes is accepted, and one byte more
        // throws.
        if (text.size() > kMaxFileBytes) throw std::runtime_error("floor file is too large");
    }
    return text;
}

// A decimal number with blanks around it allowed.
double number_in_text(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) throw std::invalid_argument("floor text holds no number");
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    // std::from_chars takes no leading '+', so one is skipped: " +95 " reads 95, while "95x"
    // throws because the parse stops before end.
    if (*begin == '+') ++begin;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) throw std::invalid_argument("floor text holds no number");
    return value;
}

double floor_value(const nlohmann::json& doc) {
    if (!doc.is_object() || !doc.contains("floor")) throw std::invalid_argument("no member floor");
    const auto& value = doc["floor"];
    double number;
    if (value.is_number()) number = value.get<double>();
    else if (value.is_boolean()) number = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_string()) number = number_in_text(value.get<std::string>());
    else throw std::invalid_argument("floor is not a number");
    // A NaN would pass the clamp and freeze the gate; infinities are no
    // measurement either.
    if (!std::isfinite(number)) throw std::invalid_argument("floor is not finite");
    return number;
}

// The shortest text that reads back as the same double, always with a
// decimal point: 95.0, 412.7356.
std::string written_form(double floor) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, floor, std::chars_format::fixed);
    std::string number(buf, ec == std::errc() ? end : buf);
    // Fixed format of 95 gives "95", which becomes "95.0"; save_floor clamps first, so the value
    // fits the buffer.
    if (number.find('.') == std::string::npos) number += ".0";
    return "{\"floor\": " + number + "}";
}

// A name of its own per save: both flavours write into the same folder.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    auto tmp = target;
    // The process id plus a random number below one billion keeps concurrent savers, in this
    // process or another, from sharing a temporary name.
    tmp += "." + std::to_string(::getpid()) + "." + std::to_string(rng() % 1000000000ULL) + ".tmp";
    return tmp;
}

void write_atomically(const std::filesystem::path& target, const std::string& text) {
    const auto tmp = temporary_sibling(target);
    // The folder is never created here: it exists from start-up.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    // O_EXCL makes a name collision fail instead of writing into another saver's file; the failure
    // reaches save_floor's log.
    if (fd.get() < 0) fail("create temporary floor file");
    try {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("write temporary floor file");
            done += static_cast<std::size_t>(n);
        }
        // The bytes reach the disk before the rename, so the target never names a file whose
        // contents are still unwritten.
        if (::fsync(fd.get()) != 0) fail("fsync temporary floor file");
        if (fd.close() != 0) fail("close temporary floor file");
        if (::rename(tmp.c_str(), target.c_str()) != 0) fail("rename floor file");
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        throw;
    }
}

}  // namespace

double load_floor() {
    try {
        const auto text = read_text(data::config::USER_DATA_DIR() / FILENAME);
        if (!text) return DEFAULT_FLOOR;
        // Parse errors, a missing member, text that is no number and non-finite values all throw
        // into the handler below.
        return clamp_floor(floor_value(nlohmann::json::parse(*text)));
    } catch (...) {
        logger().exception("voice-band-floor.json unreadable; falling back to default");
        return DEFAULT_FLOOR;
    }
}

void save_floor(double value) {
    try {
        if (!std::isfinite(value)) throw std::invalid_argument("refusing a non-finite floor");
        write_atomically(data::config::USER_DATA_DIR() / FILENAME, written_form(clamp_floor(value)));
    } catch (...) {
        logger().exception("noise-floor save error");
    }
}

}  // namespace murvex::audio::noise_floor_store
