/*
 * Runs every secret-store call on one lazily spawned worker thread and waits for it with a
 * deadline. _on_worker queues a job with a shared Box; pump runs jobs in order and fills each box;
 * the caller waits on its box, and a wait that runs out sets the wedge latch so every later call
 * fails at once. save, load, delete_ and the legacy helpers wrap store calls this way, holding
 * results in shared slots because a job can finish after its caller gave up. save reports failures
 * as KeychainUnavailable, while load and delete_ log them and return none or false.
 */
#include "daemon/keychain.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "data/config.hpp"
#include "platform/log.hpp"
#include "platform/secret_store.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::keychain {
namespace {

namespace plog = platform::log;
namespace store = platform::secret_store;

const plog::Logger& log() {
    // Allocated once and never freed, so logging stays usable during static destruction.
    static const auto* l = new plog::Logger(plog::get_logger("murvex.auth"));
    return *l;
}

bool is_dev() {
    try {
        // A flavour lookup that throws counts as production, so the non-dev service names are
        // chosen.
        return data::config::IS_DEV();
    } catch (...) {
        return false;
    }
}

// One caller's slot for the worker's answer.
struct Box {
    // Guards done and error; the worker sets both under it and the waiting caller reads them under
    // it.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
};

struct Job {
    std::function<void()> fn;
    std::shared_ptr<Box> box;
};

// The job queue; one pump thread takes jobs in FIFO order, so store calls never overlap.
struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
};

struct State {
    std::mutex worker_lock;  // guards worker and wedged; never held while waiting
    std::shared_ptr<Worker> worker;
    bool wedged = false;
    // Read by _on_worker under worker_lock at each call, so reset_for_testing changes the wait for
    // later calls.
    double timeout_sec = KEYCHAIN_TIMEOUT_SEC;
};

State& state() {
    static auto* s = new State;
    return *s;
}

// Never returns. The thread holds its own shared pointer, so after a reset it keeps serving the
// old queue while a new worker takes new jobs.
void pump(std::shared_ptr<Worker> worker) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(worker->mu);
            worker->cv.wait(lock, [&] { return !worker->jobs.empty(); });
            job = std::move(worker->jobs.front());
            worker->jobs.pop_front();
        }
        std::exception_ptr error;
        try {
            // Runs with no lock held, so callers can keep queueing while a store call is slow.
            job.fn();
        } catch (...) {
            error = std::current_exception();
        }
        {
            // done and error are published together under the box's mutex and only then notified,
            // so the caller's predicate never sees done without the matching error.
            std::lock_guard lock(job.box->mu);
            job.box->error = std::move(error);
            job.box->done = true;
        }
        job.box->cv.notify_all();
    }
}

// Only the type's name, never its message, goes into logs and errors.
std::string type_name(std::exception_ptr error) { return plog::describe_exception(error).first; }

std::optional<Json> parse_object(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // Parsing without exceptions yields a discarded value instead of throwing; "[1]" parses but is
    // no object, so it gives none like invalid text does.
    Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

void write_json(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += Json(key).dump(-1, ' ', true);
            out += ": ";
            write_json(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& member : value) {
            if (!first) out += ", ";
            first = false;
            write_json(member, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true);
    }
}

}  // namespace

const std::string& KEYCHAIN_SERVICE() {
    // Fixed at the first call; a later change of flavour is not seen.
    static const std::string s = is_dev() ? "murvex-session-dev" : "murvex-session";
    return s;
}

const std::string& LEGACY_KEYCHAIN_SERVICE() {
    static const std::string s = is_dev() ? "murvex-auth-dev" : "murvex-auth";
    return s;
}

std::string serialize_blob(const Json& blob) {
    std::string out;
    write_json(blob, out);
    return out;
}

void _on_worker(std::function<void()> fn) {
    auto& s = state();
    auto box = std::make_shared<Box>();
    double timeout_sec;
    {
        std::lock_guard lock(s.worker_lock);
        // Latched: fails without queueing anything, so a hung store costs no further waits.
        if (s.wedged) throw KeychainUnavailable("timed out");
        // The first call, or the first after a reset, spawns the worker; its thread captures this
        // worker, not the state's slot.
        if (!s.worker) {
            s.worker = std::make_shared<Worker>();
            platform::spawn("murvex-keychain", [w = s.worker] { pump(w); });
        }
        timeout_sec = s.timeout_sec;
        {
            std::lock_guard jobs_lock(s.worker->mu);
            // The box is shared by job and caller, so it survives whichever of them finishes last.
            s.worker->jobs.push_back(Job{std::move(fn), box});
        }
        s.worker->cv.notify_one();
    }
    std::unique_lock lock(box->mu);
    // With the default 5.0 seconds the deadline is now plus 5 s, counted from after the job is
    // queued.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    if (!box->cv.wait_until(lock, deadline, [&] { return box->done; })) {
        lock.unlock();
        {
            std::lock_guard latch(s.worker_lock);
            // The job stays queued or running; it may still fill its box and its captured result
            // slot later, but nobody reads them.
            s.wedged = true;
        }
        throw KeychainUnavailable("timed out");
    }
    // Taken out under the lock: the caller alone then owns the exception, and
    // the worker's later release of the box cannot race its last reader.
    if (auto error = std::exchange(box->error, nullptr)) {
        lock.unlock();
        std::rethrow_exception(error);
    }
}

bool wedged() {
    auto& s = state();
    std::lock_guard lock(s.worker_lock);
    return s.wedged;
}

// Only the pointer is dropped: a job stuck on the old thread stays there and that thread keeps
// running.
void reset_for_testing(double timeout_sec) {
    auto& s = state();
    std::lock_guard lock(s.worker_lock);
    s.worker.reset();
    s.wedged = false;
    s.timeout_sec = timeout_sec;
}

std::size_t queued_for_testing() {
    auto& s = state();
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard lock(s.worker_lock);
        worker = s.worker;
    }
    if (!worker) return 0;
    std::lock_guard lock(worker->mu);
    // The running job was already popped, so only waiting jobs are counted.
    return worker->jobs.size();
}

int save(const std::string& payload, const std::string& service, const std::string& account,
         std::function<bool()> still_wanted) {
    // The job may outlive this call (a wait that runs out), so it owns its slot.
    auto status = std::make_shared<int>(0);
    try {
        // Everything is captured by value, since the job may run after save has returned on a
        // timeout.
        _on_worker([still_wanted = std::move(still_wanted), payload, service, account, status] {
            // Checked on the worker right before the write, after every earlier queued job has
            // run.
            if (still_wanted && !still_wanted()) {
                *status = SAVE_SKIPPED;
                return;
            }
            *status = store::current()->save(service, account, payload);
        });
    } catch (const KeychainUnavailable&) {
        // A timeout or the latch passes through unchanged; any other error, including one from
        // still_wanted, becomes "failed: " plus its type name.
        throw;
    } catch (...) {
        // Only the type: a client library's message may echo the payload.
        const std::string name = type_name(std::current_exception());
        throw KeychainUnavailable("failed: " + name);
    }
    return *status;
}

std::optional<Json> load(const std::string& service, const std::string& account) {
    auto result = std::make_shared<store::LoadResult>();
    try {
        _on_worker([result, service, account] { *result = store::current()->load(service, account); });
    } catch (const KeychainUnavailable&) {
        log().warning("keychain read timed out for {}/{}; treating as signed out", service, account);
        return std::nullopt;
    } catch (...) {
        log().warning("keychain read failed for {}/{}: {}; treating as signed out", service, account,
                      type_name(std::current_exception()));
        return std::nullopt;
    }
    // A missing item is the plain signed-out case and is not logged.
    if (result->status == ERR_SEC_ITEM_NOT_FOUND) return std::nullopt;
    if (result->status != 0) {
        log().warning("keychain read failed for {}/{}: OSStatus {}; treating as signed out", service, account,
                      result->status);
        return std::nullopt;
    }
    auto value = parse_object(result->value);
    if (!value) log().warning("keychain entry for {}/{} is not JSON; ignoring", service, account);
    return value;
}

bool delete_(const std::string& service, const std::string& account) {
    auto status = std::make_shared<int>(0);
    try {
        _on_worker([status, service, account] { *status = store::current()->remove(service, account); });
    } catch (const KeychainUnavailable&) {
        log().warning("keychain delete timed out for {}/{}", service, account);
        return false;
    } catch (...) {
        log().warning("keychain delete failed for {}/{}: {}", service, account, type_name(std::current_exception()));
        return false;
    }
    // True both for a removed item and for one that was never there; a timeout or error gives
    // false.
    return *status == 0 || *status == ERR_SEC_ITEM_NOT_FOUND;
}

// ---- the item of earlier versions ----------------------------------------------

std::optional<Json> _legacy_read(const std::string& service, const std::string& account) {
    auto result = std::make_shared<store::LoadResult>();
    try {
        // Every failure, a timeout included, is logged and read as no legacy item.
        _on_worker([result, service, account] { *result = store::current()->load(service, account); });
    } catch (...) {
        log().warning("legacy keychain item read failed for {}/{}: {}", service, account,
                      type_name(std::current_exception()));
        return std::nullopt;
    }
    if (result->status != 0 || !result->value) return std::nullopt;
    // Earlier versions wrote the value through a tool that may have added blanks.
    std::string text = *result->value;
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    // Leading and trailing blanks are cut: "  {\"a\":1}\n" becomes "{\"a\":1}"; text of blanks
    // only gave none above.
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return parse_object(text);
}

bool delete_legacy_item(const std::string& service, const std::string& account) {
    auto status = std::make_shared<int>(0);
    try {
        _on_worker([status, service, account] { *status = store::current()->remove(service, account); });
    } catch (...) {
        log().warning("legacy keychain item delete failed for {}/{}: {}", service, account,
                      type_name(std::current_exception()));
        return false;
    }
    return *status == 0 || *status == ERR_SEC_ITEM_NOT_FOUND;
}

std::optional<Json> migrate_legacy_session(const std::string& service, const std::string& account,
                                           const std::string& legacy_service) {
    auto blob = _legacy_read(legacy_service, account);
    if (!blob) return std::nullopt;
    std::optional<int> status;
    try {
        // No still_wanted: the write always runs if the worker gets to it.
        status = save(serialize_blob(*blob), service, account);
    } catch (const KeychainUnavailable&) {
    }
    if (!status || *status != 0) {
        log().warning("legacy keychain session not migrated: OSStatus {}", status ? std::to_string(*status) : "None");
        return std::nullopt;
    }
    // Read back before the legacy item is touched, so a failed copy never loses the only stored
    // session.
    if (!load(service, account)) {
        log().warning("migrated keychain session did not read back; legacy item left in place");
        return std::nullopt;
    }
    // The result is not checked; a failed delete leaves the legacy item beside the migrated one.
    delete_legacy_item(legacy_service, account);
    log().info("migrated the keychain session from {} to {}", legacy_service, service);
    // The blob as read from the legacy item is returned, not the read-back copy.
    return blob;
}

}  // namespace murvex::daemon::keychain
