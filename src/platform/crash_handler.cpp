/*
 * Writes a JSON crash report for fatal signals from a handler that mostly copies bytes into fixed
 * buffers. install first gathers everything knowable in advance into the global g_prepared: the
 * folders, a header and a body fragment serialized with nlohmann::json, the loaded images with
 * their address ranges, and the launch time. It then registers on_fatal_signal on an alternate
 * stack. On a crash, write_report joins those fragments with the time, the signal details and a
 * backtrace mapped to image index and offset. It writes the result to a temporary file and renames
 * it into the reports folder.
 */
#include "platform/crash_handler.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace murvex::platform::crash_handler {
namespace {

// The signals install hooks. signal_name, exception_type and indicator map each of them, with
// generic text for any other signal.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Caps the image table. collect_image stops the scan once it is full, so frames in later images
// get imageIndex -1.
constexpr std::size_t kMaxImages = 512;
constexpr int kMaxFrames = 128;

// A loaded object's relocated span over its PT_LOAD segments. bias is its load address, which is
// subtracted from a frame address to give imageOffset.
struct Image {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uintptr_t bias = 0;
};

// Everything the handler writes that is known before the crash, prepared at
// install time so that the handler itself only copies bytes.
struct Prepared {
    // Each text field holds a NUL-terminated string written by copy_into. A string that does not
    // fit makes install fail rather than being cut.
    char logs_dir[4096];
    char reports_dir[4096];
    char header_head[2048];  // header JSON up to the dynamic timestamp
    char body_fixed[4096];   // body members that do not change
    // The usedImages array, in the same order as images, so an imageIndex in a frame names an
    // element of this array.
    char images_json[65536];
    Image images[kMaxImages];
    std::size_t image_count = 0;
    // Epoch seconds with a fraction, from process_start_time. It is 0 when unreadable, and the
    // report then uses the crash time as procLaunch.
    double launch_time = 0;
};

Prepared g_prepared;
std::atomic<bool> g_installed{false};
// 0 until a crash, 1 while the first crashing thread writes, 2 once it has finished.
std::atomic<int> g_busy{0};

// A fixed buffer that async-signal-safe code appends to.
struct Out {
    // Appends stop silently at the end of the buffer, so an oversized report comes out cut short.
    // The buffer is global, not on the 256 KiB signal stack.
    char buf[192 * 1024];
    std::size_t n = 0;
    void put(const char* s) {
        while (*s && n < sizeof buf) buf[n++] = *s++;
    }
    void put(char c) {
        if (n < sizeof buf) buf[n++] = c;
    }
    void num(long long v) {
        char tmp[24];
        int i = 0;
        bool neg = v < 0;
        // Negates in unsigned arithmetic, so the most negative long long converts without
        // overflow.
        unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        // Digits come out least significant first and are emitted in reverse. The do-while makes 0
        // print as "0".
        do {
            tmp[i++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg) put('-');
        while (i) put(tmp[--i]);
    }
    // Zero-pads a non-negative value to width digits. pad(7, 4) starts with limit 1000 and puts a
    // zero for 1000, 100 and 10, giving "0007". A value already that wide gets no padding.
    void pad(long long v, int width) {
        long long limit = 1;
        for (int i = 1; i < width; ++i) limit *= 10;
        for (; limit > 1 && v < limit; limit /= 10) put('0');
        num(v);
    }
    // Writes the low width hex digits, zero-filled; width is at most 16. For example, hex(0x2a, 4)
    // gives "002a".
    void hex(std::uint64_t v, int width) {
        static const char digits[] = "0123456789abcdef";
        char tmp[16];
        for (int i = 15; i >= 0; --i) {
            tmp[i] = digits[v & 0xf];
            v >>= 4;
        }
        for (int i = 16 - width; i < 16; ++i) put(tmp[i]);
    }
};

// Separate from g_out because the file name is built after the report body and must not overwrite
// it.
Out g_out;
Out g_name;

// Days since 1970-01-01 to a civil date (proleptic Gregorian), signal-safe.
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
    // Worked example: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10. So d = 1, m = 1
    // and y = 1969 + 1 = 1970, which is 1970-01-01. Years count from March here, which is why
    // January and February add one to the year.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

// "YYYY-MM-DD HH:MM:SS.ffffff +0000" (or the file-name form "YYYY-MM-DD-HHMMSS").
void put_time(Out& out, std::time_t secs, long micros, bool file_form) {
    int y;
    unsigned m, d;
    // Floors the day for times before the epoch. secs = -1 gives day -1, which is 1969-12-31, and
    // rem -1 becomes 86399, printed as 23:59:59.
    civil_from_days(secs >= 0 ? secs / 86400 : (secs - 86399) / 86400, y, m, d);
    long long rem = secs % 86400;
    if (rem < 0) rem += 86400;
    out.pad(y, 4);
    out.put('-');
    out.pad(m, 2);
    out.put('-');
    out.pad(d, 2);
    out.put(file_form ? '-' : ' ');
    out.pad(rem / 3600, 2);
    if (!file_form) out.put(':');
    out.pad(rem / 60 % 60, 2);
    if (!file_form) out.put(':');
    out.pad(rem % 60, 2);
    // The file-name form ends at the seconds with no colons, for example 1970-01-01-000000.
    if (file_form) return;
    out.put('.');
    out.pad(micros, 6);
    out.put(" +0000");
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
    }
    return "SIGNAL";
}

const char* exception_type(int sig) {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS: return "EXC_BAD_ACCESS";
        case SIGILL: return "EXC_BAD_INSTRUCTION";
        case SIGFPE: return "EXC_ARITHMETIC";
        case SIGTRAP: return "EXC_BREAKPOINT";
    }
    return "EXC_CRASH";
}

const char* indicator(int sig) {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault: 11";
        case SIGBUS: return "Bus error: 7";
        case SIGILL: return "Illegal instruction: 4";
        case SIGFPE: return "Floating point exception: 8";
        case SIGABRT: return "Abort trap: 6";
        case SIGTRAP: return "Trace/BPT trap: 5";
    }
    return "Signal";
}

// The program counter of the interrupted code, taken from the signal context. It is 0 on other
// architectures, which keeps write_report from inserting the faulting frame by hand.
std::uintptr_t context_pc(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (!uc) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

// Linear search of the prepared images. Returns -1 when the address lies in none of them, and the
// frame is then written with offset 0.
long image_index(std::uintptr_t address) {
    for (std::size_t i = 0; i < g_prepared.image_count; ++i)
        if (address >= g_prepared.images[i].start && address < g_prepared.images[i].end) return static_cast<long>(i);
    return -1;
}

// Retries after partial writes and after EINTR. Any other error, or a write of zero bytes, ends
// the loop and leaves the file partial.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Builds two JSON documents in g_out, separated by a newline. The first is header_head closed with
// the timestamp. The second is the body, running from captureTime to usedImages.
void write_report(int sig, siginfo_t* info, void* context) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const pid_t pid = ::getpid();
    Out& out = g_out;
    out.n = 0;
    out.put(g_prepared.header_head);
    out.put("\"timestamp\":\"");
    put_time(out, now.tv_sec, now.tv_nsec / 1000, false);
    out.put("\"}\n{\"captureTime\":\"");
    put_time(out, now.tv_sec, now.tv_nsec / 1000, false);
    out.put("\",\"procLaunch\":\"");
    // Falls back to the crash time when the launch time was not read. Splitting the fraction: a
    // launch of 1000.25 gives secs 1000 and micros 250000.
    const double launch = g_prepared.launch_time > 0 ? g_prepared.launch_time : static_cast<double>(now.tv_sec);
    const auto launch_secs = static_cast<std::time_t>(launch);
    put_time(out, launch_secs, static_cast<long>((launch - static_cast<double>(launch_secs)) * 1e6), false);
    out.put("\",\"pid\":");
    out.num(pid);
    out.put(',');
    out.put(g_prepared.body_fixed);
    out.put(",\"exception\":{\"type\":\"");
    out.put(exception_type(sig));
    out.put("\",\"signal\":\"");
    out.put(signal_name(sig));
    out.put('"');
    // Only memory faults get a fault address from si_addr.
    if ((sig == SIGSEGV || sig == SIGBUS) && info) {
        out.put(",\"subtype\":\"KERN_INVALID_ADDRESS at 0x");
        out.hex(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
        out.put('"');
    }
    out.put("},\"termination\":{\"namespace\":\"SIGNAL\",\"code\":");
    out.num(sig);
    out.put(",\"indicator\":\"");
    out.put(indicator(sig));
    out.put("\",\"byProc\":");
    // A si_code of zero or below marks a signal sent from user space, such as by kill or raise.
    // The sender's pid is recorded when it is another process; otherwise the report says self.
    if (info && info->si_code <= 0 && info->si_pid != pid) {
        out.put("\"pid ");
        out.num(info->si_pid);
        out.put('"');
    } else {
        out.put("\"self\"");
    }
    out.put("},\"faultingThread\":0,\"threads\":[{\"triggered\":true,\"id\":");
    out.num(static_cast<long long>(::syscall(SYS_gettid)));
    out.put(",\"frames\":[");
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // Start at the faulting instruction; the frames above it are this handler.
    const std::uintptr_t pc = context_pc(context);
    // By default, frame 0 is skipped, since it is write_report itself. If the faulting pc appears
    // among the frames, the last match becomes the starting frame instead.
    int first = count > 1 ? 1 : 0;
    for (int i = 0; i < count; ++i)
        if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) first = i;
    bool comma = false;
    // first >= count covers an empty backtrace. Otherwise, the pc is written by hand only when no
    // frame matched it.
    if (pc != 0 && (first >= count || reinterpret_cast<std::uintptr_t>(frames[first]) != pc)) {
        // The unwinder skipped the faulting frame: put it first by hand.
        const long index = image_index(pc);
        out.put("{\"imageIndex\":");
        out.num(index);
        out.put(",\"imageOffset\":");
        // The offset is relative to the image's load address, so it lines up with the addresses in
        // the image file itself.
        out.num(index >= 0 ? static_cast<long long>(pc - g_prepared.images[index].bias) : 0);
        out.put('}');
        comma = true;
    }
    for (int i = first; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        const long index = image_index(address);
        if (comma) out.put(',');
        out.put("{\"imageIndex\":");
        out.num(index);
        out.put(",\"imageOffset\":");
        out.num(index >= 0 ? static_cast<long long>(address - g_prepared.images[index].bias) : 0);
        out.put('}');
        comma = true;
    }
    // Lists the images that were loaded when install ran.
    out.put("]}],\"usedImages\":");
    out.put(g_prepared.images_json);
    out.put('}');

    ::mkdir(g_prepared.logs_dir, 0700);
    ::mkdir(g_prepared.reports_dir, 0700);
    // Both mkdir calls above ignore failure. logs_dir is the parent of reports_dir, so it is made
    // first. The name becomes <reports>/murvex-YYYY-MM-DD-HHMMSS-<pid>.ips, NUL-terminated for
    // strlen and rename.
    Out& name = g_name;
    name.n = 0;
    name.put(g_prepared.reports_dir);
    name.put("/murvex-");
    put_time(name, now.tv_sec, 0, true);
    name.put('-');
    name.num(pid);
    name.put(".ips");
    name.put('\0');
    // Sized for a reports_dir of up to 4095 bytes plus the name's suffix. When the name leaves no
    // room for ".tmp" and its terminator, no report is written.
    char tmp[4200];
    std::size_t len = std::strlen(name.buf);
    if (len + 5 >= sizeof tmp) return;
    std::memcpy(tmp, name.buf, len);
    std::memcpy(tmp + len, ".tmp", 5);
    // Written under a .tmp name and renamed only after fsync, so the .ips file appears either
    // complete or not at all.
    const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, out.buf, out.n);
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp, name.buf);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Only the first crashing thread writes; another one waits for it briefly.
    if (g_busy.exchange(1) == 0) {
        write_report(sig, info, context);
    } else {
        // Waits at most 200 × 10 ms = 2 s for the writer to move the flag off 1, then goes on to
        // die with its own signal.
        for (int i = 0; i < 200 && g_busy.load() == 1; ++i) {
            timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // Releases any waiting threads, which poll for the value to leave 1.
    g_busy.store(2);
    // Restores the default action, so the raised signal terminates the process instead of entering
    // this handler again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    errno = saved_errno;
    // Delivered with the default action once this handler returns (the
    // signal is blocked until then); a hardware fault also recurs by itself.
    ::raise(sig);
}

// Returns "" when the file cannot be opened or is empty.
std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Base name of the executable behind /proc/<pid>/exe, with the kernel's " (deleted)" suffix
// removed. Falls back to comm when the link cannot be read.
std::string exe_name(const std::string& proc_dir) {
    char buf[4096];
    // readlink does not NUL-terminate, so n bounds the string.
    const ssize_t n = ::readlink((proc_dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string path(buf, static_cast<std::size_t>(n));
        if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
        // When there is no '/', rfind returns npos, and npos + 1 is 0, so the whole path is kept.
        return path.substr(path.rfind('/') + 1);
    }
    return read_first_line(proc_dir + "/comm");
}

double process_start_time() {
    // Field 22 of /proc/self/stat is the start in clock ticks after boot.
    std::string stat = read_first_line("/proc/self/stat");
    // The command name in parentheses may itself hold spaces or ')', so fields are counted after
    // the last ')'. close + 2 skips ") " and lands on field 3.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) start_ticks = std::stoull(field);
    std::ifstream proc_stat("/proc/stat");
    std::string line;
    unsigned long long boot = 0;
    // btime is the boot time in epoch seconds. Example: btime 1000, start_ticks 250 and a CLK_TCK
    // of 100 give 1002.5.
    while (std::getline(proc_stat, line))
        if (line.rfind("btime ", 0) == 0) boot = std::stoull(line.substr(6));
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (boot == 0 || ticks <= 0) return 0;
    return static_cast<double>(boot) + static_cast<double>(start_ticks) / static_cast<double>(ticks);
}

// A random version-4 UUID as described in RFC 4122, printed in uppercase 8-4-4-4-12 form.
std::string random_uuid() {
    std::random_device rd;
    std::uint32_t w[4] = {rd(), rd(), rd(), rd()};
    // Forces the version nibble of the third group to 4.
    w[1] = (w[1] & 0xffff0fffU) | 0x00004000U;
    // Sets the top two bits of the fourth group to 10, the RFC 4122 variant.
    w[2] = (w[2] & 0x3fffffffU) | 0x80000000U;
    return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:04X}{:08X}", w[0], w[1] >> 16, w[1] & 0xffff, w[2] >> 16,
                       w[2] & 0xffff, w[3]);
}

// Copies text with its terminator. Returns false, leaving dest untouched, when the text plus the
// NUL exceeds size.
bool copy_into(char* dest, std::size_t size, const std::string& text) {
    if (text.size() + 1 > size) return false;
    std::memcpy(dest, text.c_str(), text.size() + 1);
    return true;
}

struct ImageScan {
    Prepared* prepared;
    nlohmann::json names = nlohmann::json::array();
    std::string self;
};

// dl_iterate_phdr calls this once per loaded object. Returning 1 ends the iteration once the table
// is full.
int collect_image(dl_phdr_info* info, std::size_t, void* data) {
    auto* scan = static_cast<ImageScan*>(data);
    Prepared& p = *scan->prepared;
    if (p.image_count >= kMaxImages) return 1;
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        low = std::min<std::uintptr_t>(low, ph.p_vaddr);
        high = std::max<std::uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
    }
    // An object with no PT_LOAD segment has no range, so it is left out of both the table and
    // names.
    if (high == 0) return 0;
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    // The main program comes with an empty name and takes the executable's name instead. Other
    // objects keep only their file name.
    name = name.empty() ? scan->self : name.substr(name.rfind('/') + 1);
    Image& image = p.images[p.image_count++];
    image.bias = info->dlpi_addr;
    image.start = info->dlpi_addr + low;
    image.end = info->dlpi_addr + high;
    // Pushed alongside the table entry, so the JSON position equals the image's index.
    scan->names.push_back({{"name", name}, {"size", high - low}});
    return 0;
}

}  // namespace

// Reads VERSION_ID from /etc/os-release and drops one pair of surrounding quotes, so
// VERSION_ID="12" gives 12. Returns "unknown" when the key is absent or empty.
std::string os_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        std::string value = line.substr(11);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return "unknown";
}

// Prepares all report text, then registers on_fatal_signal for every signal in kSignals. If a
// prepared string does not fit its buffer, it returns false before registering anything. It also
// returns false if any sigaction call fails.
bool install(const Options& options) {
    using nlohmann::json;
    // Loading the unwinder may allocate: do it now, never inside the handler.
    void* warm[4];
    ::backtrace(warm, 4);

    Prepared& p = g_prepared;
    const std::string reports = options.reports_dir.string();
    const std::string logs = options.reports_dir.parent_path().string();
    utsname uts{};
    ::uname(&uts);
    const std::string self = exe_name("/proc/self");
    const std::string parent = exe_name("/proc/" + std::to_string(::getppid()));

    // nlohmann::json keeps keys sorted, so these members come out in alphabetical order.
    json header_values = {{"app_name", self},
                          {"app_version", options.version},
                          {"bug_type", "309"},
                          {"bundleID", options.bundle_id},
                          {"incident_id", random_uuid()},
                          {"os_version", os_version()}};
    // The replace handler substitutes invalid UTF-8, for example from executable names or DMI
    // strings, instead of throwing.
    std::string header = header_values.dump(-1, ' ', false, json::error_handler_t::replace);
    // For example, {"a":1} becomes {"a":1, and the handler then closes it with "timestamp":"..."}.
    header.pop_back();  // the handler appends the time stamp and closes the object
    header += ",";
    json fixed = {{"procName", self},
                  {"parentProc", parent},
                  {"bundleInfo", {{"CFBundleShortVersionString", options.version}, {"CFBundleIdentifier", options.bundle_id}}},
                  {"osVersion", {{"train", os_version()}, {"build", std::string(uts.release)}}},
                  {"cpuType", std::string(uts.machine)},
                  {"modelCode", read_first_line("/sys/class/dmi/id/product_name")}};
    std::string body = fixed.dump(-1, ' ', false, json::error_handler_t::replace);
    // Strips the outer braces, so the handler can splice these members between pid and exception.
    body = body.substr(1, body.size() - 2);  // members only

    ImageScan scan{&p, json::array(), self};
    // Reset, so a repeated install rescans the images instead of appending to the old table.
    p.image_count = 0;
    ::dl_iterate_phdr(collect_image, &scan);
    const std::string images = scan.names.dump(-1, ' ', false, json::error_handler_t::replace);

    if (!copy_into(p.logs_dir, sizeof p.logs_dir, logs) || !copy_into(p.reports_dir, sizeof p.reports_dir, reports) ||
        !copy_into(p.header_head, sizeof p.header_head, header) || !copy_into(p.body_fixed, sizeof p.body_fixed, body) ||
        !copy_into(p.images_json, sizeof p.images_json, images))
        return false;
    p.launch_time = process_start_time();

    // A stack overflow leaves no stack to run the handler on.
    static char* alt_stack = nullptr;
    // Allocated once and kept for the life of the process. SA_ONSTACK below runs the handler on
    // this stack.
    if (!alt_stack) {
        const std::size_t size = 256 * 1024;
        alt_stack = static_cast<char*>(std::malloc(size));
        stack_t ss{};
        ss.ss_sp = alt_stack;
        ss.ss_size = size;
        ::sigaltstack(&ss, nullptr);
    }
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO passes siginfo and the ucontext to the handler. Without SA_NODEFER, the signal
    // being handled stays blocked until the handler returns.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    bool ok = true;
    // sigaction is evaluated first, so every signal is still attempted after one fails. ok ends
    // false if any of them failed.
    for (int sig : kSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    g_installed = ok;
    return ok;
}

}  // namespace murvex::platform::crash_handler
