/*
 * Test audio helpers: make_speech renders text to 16 kHz mono samples with espeak-ng and sox,
 * best_correlation scores captured samples against a looped source, and VirtualMic serves each
 * named device from its own FIFO. Each device's Writer thread pushes one block per interval,
 * steered through its mutex and condition variable by play, pause, resume and the stop calls.
 * write_config regenerates asound.conf from names_, removed_ and default_name_ whenever the device
 * set or default changes.
 */
#include "support/virtual_mic.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace murvex::testkit {

namespace {

// kBlock and kBlockNanos must agree: 1024 / 16000 s = 0.064 s = 64,000,000 ns, so changing one
// needs the other.
constexpr std::size_t kBlock = 1024;
constexpr long kBlockNanos = 64'000'000;  // 1024 samples at 16 kHz

std::vector<std::int16_t> read_raw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Halving drops an odd trailing byte; an unreadable file gives an empty vector.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);  // raw is little-endian, as is this machine
    return samples;
}

// Keeps tv_nsec below one second, e.g. 980,000,000 + 64,000,000 becomes 44,000,000 with one more
// second.
void add_nanos(timespec& t, long nanos) {
    t.tv_nsec += nanos;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
}

}  // namespace

std::vector<std::int16_t> make_speech(const std::string& text) {
    // The folder and both files are removed on return, after the samples are read.
    TempDir dir("murvex-speech");
    const auto wav = (dir.path() / "speech.wav").string();
    const auto raw = (dir.path() / "speech.raw").string();
    using namespace std::chrono_literals;
    const auto spoken = platform::process::run_tool({"espeak-ng", "-w", wav, text}, 30s);
    if (!spoken.ok()) throw std::runtime_error("espeak-ng failed: " + spoken.err);
    const auto converted = platform::process::run_tool(
        {"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw}, 30s);
    if (!converted.ok()) throw std::runtime_error("sox failed: " + converted.err);
    auto samples = read_raw(raw);
    if (samples.empty()) throw std::runtime_error("speech came out empty");
    return samples;
}

double best_correlation(const std::vector<std::int16_t>& received, const std::vector<std::int16_t>& source,
                        std::size_t window, bool verbatim) {
    // An empty side scores 0, which also keeps the modulo in at() from dividing by zero.
    if (received.empty() || source.empty()) return 0.0;
    // Start the window at the loudest sample, so it holds speech, not silence.
    const auto loudest = std::max_element(received.begin(), received.end(), [](auto a, auto b) {
        return std::abs(int(a)) < std::abs(int(b));
    });
    const std::size_t begin = std::min<std::size_t>(loudest - received.begin(), received.size() - 1);
    // The window is clipped to what follows begin, e.g. 10,000 samples with the peak at 9,000 and
    // window 8000 give n = 1,000.
    const std::size_t n = std::min(window, received.size() - begin);
    const std::int16_t* r = received.data() + begin;
    // Indices wrap, matching the writer's looped playback of the source.
    auto at = [&](std::size_t offset, std::size_t i) { return double(source[(offset + i) % source.size()]); };
    auto correlation = [&](std::size_t offset) {
        double rr = 0, rs = 0, ss = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double s = at(offset, i);
            rr += double(r[i]) * r[i];
            rs += r[i] * s;
            ss += s * s;
        }
        // A window or source stretch with no energy scores 0 instead of dividing by zero.
        return (rr > 0 && ss > 0) ? rs / std::sqrt(rr * ss) : 0.0;
    };
    // On a verbatim path the right offset matches the first samples closely,
    // so only those candidates get the full comparison; a lossy copy is
    // compared at every offset.
    const std::size_t probe = verbatim ? std::min<std::size_t>(32, n) : 0;
    double best = 0.0;
    for (std::size_t offset = 0; offset < source.size(); ++offset) {
        bool close = true;
        // An offset survives only if each of the first probe samples is within 64 of the received
        // one; with probe 0 every offset is compared.
        for (std::size_t i = 0; close && i < probe; ++i) close = std::abs(at(offset, i) - r[i]) <= 64;
        if (close) best = std::max(best, correlation(offset));
    }
    return best;
}

// ---- the writer ----

struct VirtualMic::Writer {
    // State shared with run(): while the thread runs, source, position, paused and stopping change
    // under mu and cv wakes it; written is atomic so blocks_written reads it without the lock.
    std::filesystem::path fifo;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::int16_t> source;
    std::size_t position = 0;
    bool paused = false;
    bool stopping = false;
    std::atomic<std::uint64_t> written{0};
    std::thread thread;

    void start() {
        // Read-write keeps the FIFO from ever blocking an open or ending while
        // we feed it; a small pipe keeps stale audio to a block or two.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("opening the FIFO failed");
        ::fcntl(fd, F_SETPIPE_SZ, 4096);
        // Reset so a writer ended by stop_writer can start again; no thread runs here, so no lock
        // is taken.
        stopping = false;
        thread = std::thread([this, fd] { run(fd); });
    }

    void run(int fd) {
        timespec next{};
        // next is an absolute deadline advanced per block, so time spent writing never accumulates
        // as drift.
        clock_gettime(CLOCK_MONOTONIC, &next);
        std::vector<std::int16_t> block(kBlock);
        for (;;) {
            {
                std::unique_lock lock(mu);
                if (paused) {
                    cv.wait(lock, [this] { return !paused || stopping; });
                    clock_gettime(CLOCK_MONOTONIC, &next);  // the pace restarts after a stall
                }
                if (stopping) break;
                // Filling under the lock means play() swapping source between blocks cannot leave
                // position past the end; an empty source yields zeros.
                for (std::size_t i = 0; i < kBlock; ++i) {
                    block[i] = source.empty() ? 0 : source[position];
                    if (!source.empty()) position = (position + 1) % source.size();
                }
            }
            // Non-blocking: audio nobody reads is lost, as with a real microphone.
            const ssize_t n = ::write(fd, block.data(), block.size() * 2);
            // A full pipe makes the write fail or fall short, and such a block is not counted.
            if (n == static_cast<ssize_t>(block.size() * 2)) written.fetch_add(1);
            add_nanos(next, kBlockNanos);
            std::unique_lock lock(mu);
            // A timed wait keeps pause and stop prompt between blocks.
            const auto now = std::chrono::steady_clock::now();
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            // Time left until next on the monotonic clock, applied to a steady_clock deadline;
            // when behind schedule it is not positive and the next block goes out at once.
            const long long wait_ns = (next.tv_sec - t.tv_sec) * 1'000'000'000LL + (next.tv_nsec - t.tv_nsec);
            if (wait_ns > 0)
                cv.wait_until(lock, now + std::chrono::nanoseconds(wait_ns), [this] { return stopping || paused; });
            // A pause ends the wait early and is handled at the top of the loop.
            if (stopping) break;
        }
        ::close(fd);
    }
};

VirtualMic::VirtualMic(std::vector<std::string> names) : dir_("murvex-vmic"), names_(std::move(names)) {
    if (names_.empty()) throw std::invalid_argument("a virtual microphone needs a device");
    default_name_ = names_.front();
    for (const auto& name : names_) {
        auto w = std::make_unique<Writer>();
        w->fifo = dir_.path() / (name + ".fifo");
        if (::mkfifo(w->fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        w->start();
        writers_[name] = std::move(w);
    }
    write_config();
}

VirtualMic::~VirtualMic() {
    // Each writer is signalled and joined in turn; one already stopped is not joinable and is
    // skipped.
    for (auto& [name, w] : writers_) {
        {
            std::lock_guard lock(w->mu);
            w->stopping = true;
        }
        w->cv.notify_all();
        if (w->thread.joinable()) w->thread.join();
    }
}

std::string VirtualMic::alsa_config_path() const {
    return (dir_.path() / "asound.conf").string();
}

platform::process::Environment VirtualMic::env() const {
    auto env = platform::process::current_environment();
    env["ALSA_CONFIG_PATH"] = alsa_config_path();
    return env;
}

void VirtualMic::apply() {
    // Later calls do nothing, so the saved value is the one from before the first call.
    if (!applied_) applied_.emplace("ALSA_CONFIG_PATH", alsa_config_path());
}

VirtualMic::Writer& VirtualMic::writer(const std::string& name) const {
    auto it = writers_.find(name);
    if (it == writers_.end()) throw std::invalid_argument("no virtual device " + name);
    return *it->second;
}

void VirtualMic::play(const std::string& name, std::vector<std::int16_t> samples) {
    auto& w = writer(name);
    std::lock_guard lock(w.mu);
    w.source = std::move(samples);
    w.position = 0;
}

void VirtualMic::pause(const std::string& name) {
    auto& w = writer(name);
    {
        std::lock_guard lock(w.mu);
        w.paused = true;
    }
    w.cv.notify_all();
}

void VirtualMic::resume(const std::string& name) {
    auto& w = writer(name);
    {
        std::lock_guard lock(w.mu);
        w.paused = false;
    }
    w.cv.notify_all();
}

void VirtualMic::stop_writer(const std::string& name) {
    auto& w = writer(name);
    {
        std::lock_guard lock(w.mu);
        w.stopping = true;
    }
    w.cv.notify_all();
    // Joining waits for run() to close the FIFO, so on return the device has no writer.
    if (w.thread.joinable()) w.thread.join();
}

void VirtualMic::restart_writer(const std::string& name) {
    auto& w = writer(name);
    // A running writer is left alone; only a stopped, joined one is started again, reopening its
    // FIFO.
    if (w.thread.joinable()) return;
    w.start();
}

std::uint64_t VirtualMic::blocks_written(const std::string& name) const { return writer(name).written.load(); }

void VirtualMic::set_default(const std::string& name) {
    default_name_ = name;
    write_config();
}

void VirtualMic::remove_device(const std::string& name) {
    // The writer keeps running; only the device's definition leaves the configuration.
    removed_.push_back(name);
    write_config();
}

void VirtualMic::restore_device(const std::string& name) {
    std::erase(removed_, name);
    write_config();
}

void VirtualMic::write_config() {
    std::string text;
    for (const auto& name : names_) {
        // Removed names are skipped, while the default line is written for default_name_ as it
        // stands.
        if (std::find(removed_.begin(), removed_.end(), name) != removed_.end()) continue;
        text += fmt::format(
            "pcm.{0} {{\n"
            "    type file\n"
            "    slave.pcm {{ type null }}\n"
            "    file \"/dev/null\"\n"
            "    infile \"{1}\"\n"
            "    format \"raw\"\n"
            "    hint {{ show on description \"Murvex virtual microphone {0}\" }}\n"
            "}}\n",
            name, writer(name).fifo.string());
    }
    // The ! prefix makes this definition replace any earlier default instead of merging with it.
    text += fmt::format("pcm.!default \"{}\"\n", default_name_);
    // Renamed into place so a reader never sees half a file; ALSA reloads on
    // the changed modification time.
    const auto target = dir_.path() / "asound.conf";
    const auto temp = dir_.path() / "asound.conf.tmp";
    {
        std::ofstream out(temp);
        out << text;
    }
    // The temporary file sits in the same folder, so rename replaces the target in one step.
    std::filesystem::rename(temp, target);
}

}  // namespace murvex::testkit
