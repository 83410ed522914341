/*
 * Supervises a single capture child: keeps one warm child installed, runs one numbered recording
 * cycle at a time, and replaces the child when it dies, misses a start, under-delivers, or a
 * device switch is confirmed. Every shared field sits behind swap_lock_, and every kill-then-spawn
 * goes through spawn_warm, which takes turns through spawn_busy_ and turn_cv_. record_start bumps
 * the epoch, retries start attempts in start_healthy, and marks the cycle live only once the
 * current attempt's FramePath counts a frame; record_stop retires the epoch and stops the child's
 * stream. A background death watch polls between cycles, respawning an idle dead child with
 * backoff and calling the cycle's give-up callback when a live cycle's child dies.
 */
#include "daemon/capture/supervisor.hpp"

#include <algorithm>

#include "data/config.hpp"
#include "daemon/capture/devices.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::capture::supervisor {

using provider::logger;
using recovery::faults;

// ---- the device resolver seam ----

void DeviceResolver::on_event(const ChildPtr&, const nlohmann::ordered_json&) {}
// The base resolver ignores events, target resets and reevaluation, so a supervisor built with no
// resolver factory still works.
void DeviceResolver::reset_target(const provider::DeviceStatus&) {}
void DeviceResolver::reevaluate() {}

namespace {

// Heap-allocated and never freed, so the mutex and the factory slot stay valid even for calls made
// during static destruction.
std::mutex& resolver_factory_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
ResolverFactory& resolver_factory_slot() {
    static auto* slot = new ResolverFactory;
    return *slot;
}

// Polls skipped before the next idle respawn of a child that keeps dying:
// none before the first incident, then 1, 2, 4, ... up to about half a minute.
constexpr int kMaxBackoffPolls = 100;

}  // namespace

// Supervisors already built keep their resolver, because the constructor reads the slot only once.
void set_resolver_factory(ResolverFactory factory) {
    std::lock_guard lock(resolver_factory_mutex());
    resolver_factory_slot() = std::move(factory);
}

// The frame path of the current start attempt. A frame counts (samples, the
// first-frame flag) only while the attempt that asked for it is current, so
// a late reader of an earlier attempt or cycle can never confirm a start.
struct SupervisedCaptureProvider::FramePath {
    std::mutex mu;  // pairs the token with the flag; held for a few field writes
    // Bumped by every attempt and every cycle; a handler holding an older value is ignored.
    std::uint64_t token = 0;
    // Reset only by begin_cycle, so frames from every attempt of one cycle add up, each counted
    // only while its attempt is current.
    std::atomic<std::int64_t> samples{0};
    // Set by the first counted frame and handed to the clock's first-frame check; both begin calls
    // clear it, so an earlier attempt's frame cannot satisfy a new wait.
    Event flow;

    // A new attempt within the same cycle clears the flag but keeps the sample count.
    std::uint64_t begin_attempt() {
        std::lock_guard lock(mu);
        flow.clear();
        return ++token;
    }
    // A new cycle invalidates every outstanding handler and zeroes the samples.
    void begin_cycle() {
        std::lock_guard lock(mu);
        ++token;
        samples = 0;
        flow.clear();
    }
    bool current(std::uint64_t mine) {
        std::lock_guard lock(mu);
        return token == mine;
    }
    // The token check and the flag set share one lock hold, so a superseded attempt's frame cannot
    // set flow after begin_attempt has cleared it.
    void count(std::uint64_t mine, std::int64_t rows) {
        std::lock_guard lock(mu);
        if (token != mine) return;
        samples += rows;
        flow.set();
    }
};

SupervisedCaptureProvider::SupervisedCaptureProvider(ProviderFactory provider_factory,
                                                     std::shared_ptr<recovery::SupervisorClock> clock,
                                                     int max_respawns)
    : factory_(std::move(provider_factory)),
      clock_(std::move(clock)),
      max_respawns_(max_respawns),
      frames_(std::make_shared<FramePath>()) {
    if (!factory_) factory_ = [] { return std::make_shared<provider::ChildCaptureProvider>(); };
    if (!clock_) clock_ = std::make_shared<recovery::SupervisorClock>();
    // The factory is copied out under its mutex and called outside it, so a factory that calls
    // set_resolver_factory cannot deadlock on the non-recursive mutex.
    ResolverFactory make_resolver;
    {
        std::lock_guard lock(resolver_factory_mutex());
        make_resolver = resolver_factory_slot();
    }
    // The factory receives *this while it is still being constructed; a null result falls back to
    // the no-op base resolver.
    if (make_resolver) resolver_ = make_resolver(*this);
    if (!resolver_) resolver_ = std::make_shared<DeviceResolver>();
}

// The watch thread calls into this object, so it is stopped and joined before any member is
// destroyed.
SupervisedCaptureProvider::~SupervisedCaptureProvider() {
    shutting_down_ = true;
    death_watch_stop_.set();
    if (death_watch_.joinable()) death_watch_.join();
}

// All three values are read in one lock hold, so the resolver sees a recording flag and a child
// from the same moment.
SupervisedCaptureProvider::View SupervisedCaptureProvider::view() const {
    std::lock_guard lock(swap_lock_);
    return {recording_.load(), shutting_down_.load(), child_};
}

ChildPtr SupervisedCaptureProvider::current_child() const {
    std::lock_guard lock(swap_lock_);
    return child_;
}

// The current child once no kill-then-spawn is half done, so a press never
// mistakes a respawn's short childless gap for a missing child.
ChildPtr SupervisedCaptureProvider::settled_child() const {
    std::unique_lock lock(swap_lock_);
    turn_cv_.wait(lock, [this] { return !spawn_busy_; });
    return child_;
}

// ---- warm child, death watch and respawn ----

void SupervisedCaptureProvider::warm() {
    respawn_on_death("boot_death", std::nullopt);
    // A later warm call reruns the spawn series but never starts a second watch thread, and none
    // starts after shutdown.
    if (shutting_down_ || death_watch_.joinable()) return;
    death_watch_stop_.clear();
    death_watch_ = platform::spawn("capture-watch", [this] { watch_death(); }, true);
}

bool SupervisedCaptureProvider::is_ready() {
    const auto child = current_child();
    return child && child->is_ready();
}

// An active cycle, or a live and ready child, is left alone; otherwise the child is replaced only
// if it is still the one just read, so a concurrent spawn takes precedence.
void SupervisedCaptureProvider::rewarm() {
    if (recording_) return;
    const auto child = current_child();
    if (child && child->is_alive() && child->is_ready()) return;
    respawn_on_death("wake_death", child);
}

// A factory that returns null throws instead of installing an empty child, so callers may
// dereference the result.
ChildPtr SupervisedCaptureProvider::make_child() {
    ChildPtr child = factory_();
    if (!child) throw std::runtime_error("capture provider factory returned no child");
    // The handler holds the child weakly and the resolver strongly: it keeps
    // neither the child nor the supervisor alive.
    std::weak_ptr<CaptureProvider> weak = child;
    child->set_event_handler([resolver = resolver_, weak](const std::string&, const nlohmann::ordered_json& payload) {
        if (auto self = weak.lock()) resolver->on_event(self, payload);
    });
    return child;
}

// The one kill-then-spawn. Spawns take turns, so two overlapping ones can
// never each install a child and orphan the other. With `expect`, the spawn
// happens only while that child is still current; with `idle_only`, only
// while no cycle is active, so a respawn decided on a stale look can never
// kill a child that a new press is using. Returns the child it installed.
ChildPtr SupervisedCaptureProvider::spawn_warm(bool felt, std::optional<ChildPtr> expect, bool idle_only) {
    ChildPtr old;
    {
        // The turn wait and every guard are checked in the same lock hold that claims spawn_busy_,
        // so no other spawn can change child_ in between.
        std::unique_lock lock(swap_lock_);
        turn_cv_.wait(lock, [this] { return !spawn_busy_; });
        if (shutting_down_) return nullptr;
        if (idle_only && recording_) return nullptr;
        if (expect && child_ != *expect) return nullptr;
        spawn_busy_ = true;
        old = child_;
    }
    // Releases the turn on every exit, including an exception from kill or the factory, and wakes
    // both spawn waiters and settled_child callers.
    struct Turn {
        SupervisedCaptureProvider* self;
        ~Turn() {
            {
                std::lock_guard lock(self->swap_lock_);
                self->spawn_busy_ = false;
            }
            self->turn_cv_.notify_all();
        }
    } turn{this};

    // The old child is killed outside the lock, and child_ is cleared only if it still holds that
    // child.
    if (old) {
        old->kill();
        std::lock_guard lock(swap_lock_);
        if (child_ == old) child_.reset();
    }
    // A fresh child has served no cycles yet.
    child_cycles_ = 0;
    ChildPtr fresh = make_child();
    bool installed = false;
    {
        std::lock_guard lock(swap_lock_);
        if (!shutting_down_) {
            child_ = fresh;
            // Runs under the lock, as reset_target's contract allows, so the target reset and the
            // new child appear together.
            resolver_->reset_target(provider::DeviceStatus::object());
            installed = true;
        }
    }
    if (!installed) return nullptr;  // shutdown came first: the fresh child never ran
    // Warming and open-status routing run outside the lock; the routing thread captures the child,
    // felt and timeout by value, so it can outlive this call.
    fresh->warm();
    const double timeout = open_status_timeout_;
    platform::spawn("capture-open", [fresh, felt, timeout] { recovery::route_open_status(*fresh, felt, timeout); });
    return fresh;
}

// Makes up to max_respawns_ + 1 idle-only spawns, each expecting the child the previous attempt
// installed, so another spawn or a new cycle stops the series as Preempted. With max_respawns_ of
// 2, three dead children in a row report a wedge and return Exhausted.
SupervisedCaptureProvider::Series SupervisedCaptureProvider::respawn_on_death(const std::string& reason,
                                                                               std::optional<ChildPtr> expect) {
    for (int attempt = 0; attempt <= max_respawns_; ++attempt) {
        ChildPtr fresh = spawn_warm(false, expect, true);
        if (!fresh) return Series::Preempted;
        if (fresh->is_alive()) return Series::Alive;
        faults().breadcrumb("recording", "warm respawn", "info", {{"reason", reason}, {"attempt", attempt + 1}});
        expect = fresh;
    }
    faults().capture_wedge(reason, max_respawns_, std::nullopt, "error");
    return Series::Exhausted;
}

// The counters persist across passes here; the loop ends once the stop event's wait reports it
// set.
void SupervisedCaptureProvider::watch_death() {
    std::int64_t flagged_epoch = 0;
    int backoff = 0;
    int skip = 0;
    while (!death_watch_stop_.wait(recovery::DEATH_WATCH_INTERVAL_SEC)) {
        try {
            death_watch_pass(flagged_epoch, backoff, skip);
        } catch (...) {
            // One failed pass (a refused spawn, say) must not end the watch.
            logger().exception("capture death watch pass failed");
        }
    }
}

// Snapshots the fields in one lock hold and decides outside it. flagged_epoch limits a mid-cycle
// death report to one per cycle, and backoff with skip spaces out idle respawns.
void SupervisedCaptureProvider::death_watch_pass(std::int64_t& flagged_epoch, int& backoff, int& skip) {
    if (shutting_down_) return;
    bool recording;
    std::int64_t epoch;
    std::optional<double> live_since;
    ChildPtr child;
    Callback on_give_up;
    {
        std::lock_guard lock(swap_lock_);
        recording = recording_;
        epoch = cycle_;
        live_since = live_since_;
        child = child_;
        on_give_up = on_give_up_;
    }
    if (!recording) {
        if (!child) return;
        if (child->is_alive()) {
            if (child->is_ready()) backoff = skip = 0;  // a child that opened ends the incident streak
            return;
        }
        // Worked backoff: the first idle death moves backoff from 0 to 1, so one poll is skipped.
        // Later deaths give 2, then 4, and so on up to kMaxBackoffPolls, until a live, ready child
        // resets both counters.
        if (skip > 0) {
            --skip;
            return;
        }
        logger().info("capture child died idle - respawning child_cycle={}", child_cycles_.load());
        // Passing the snapshot child as expected lets a spawn that already replaced it, or a cycle
        // that has begun since, preempt this respawn.
        respawn_on_death("idle_death", child);
        // A child that keeps dying (no device, a broken driver) is retried
        // ever more slowly instead of storming spawns and reports.
        backoff = std::min(kMaxBackoffPolls, std::max(1, backoff * 2));
        skip = backoff;
        return;
    }
    // Before the first frame the record start owns every fault, death included.
    if (!live_since || epoch == flagged_epoch) return;
    // Only a positive death signal counts; a cycle with no installed child is not reported here.
    if (!child || child->is_alive()) return;
    // Marked before reporting, so later polls of the same cycle stay quiet even if the callback
    // throws.
    flagged_epoch = epoch;
    logger().error("record child died mid-cycle cycle={}", epoch);
    faults().capture_wedge("record_child_death", 0, std::nullopt, "warning");
    if (on_give_up) on_give_up();
}

// ---- recording cycle ----

std::optional<std::int64_t> SupervisedCaptureProvider::record_start(provider::FrameHandler on_frame,
                                                                     Callback capture_live, Callback on_give_up,
                                                                     Callback on_start_death, const Event* abort) {
    std::int64_t epoch;
    {
        std::lock_guard lock(swap_lock_);
        if (shutting_down_) {
            logger().warning("record_start refused: shutting down");
            return std::nullopt;
        }
        if (recording_) {
            logger().warning("record_start refused: cycle={} already active", cycle_);
            return std::nullopt;
        }
        // The latch, the epoch bump and the frame reset share one lock hold, so a second press
        // sees recording_ and is refused.
        recording_ = true;
        epoch = ++cycle_;
        on_give_up_ = std::move(on_give_up);
        frames_->begin_cycle();
        live_since_.reset();
        // Counts cycles run on this child; reset to 1 below when a child had to be spawned for
        // this cycle.
        ++child_cycles_;
        start_diag_ = {epoch, recovery::StartDiag::object()};
    }
    const double started = clock_->now();
    logger().info("record_start cycle={} child_cycle={}", epoch, child_cycles_.load());
    const auto millis_since_start = [&] { return fmt::format("{:.0f}", (clock_->now() - started) * 1000.0); };

    bool healthy;
    try {
        // If there is still no child after any pending spawn settles, one is spawned with felt
        // set, and this cycle becomes its first.
        if (!settled_child()) {
            spawn_warm(true);
            child_cycles_ = 1;
        }
        healthy = start_healthy(epoch, abort, on_frame);
    } catch (...) {
        // A failed spawn or child call must not leave the latch set: every
        // later press would be refused.
        if (retire_cycle(epoch)) {
            // A failing stop is only logged, so the start's original exception is the one
            // rethrown.
            try {
                stop_owned_stream(epoch);
            } catch (...) {
                logger().exception("record_start cycle={} stop after a failed start failed", epoch);
            }
        }
        throw;
    }

    // The abort is checked first, so a release before the first frame ends quietly, with no
    // give-up callback or start-failure report.
    if (!healthy && abort && abort->is_set()) {
        logger().info("record_start cycle={} aborted (released before first frame) waited_ms={}", epoch,
                      millis_since_start());
        if (retire_cycle(epoch)) stop_owned_stream(epoch);
        return epoch;
    }
    if (!healthy) {
        // The stored diagnosis is copied before retiring, because once the cycle retires a new one
        // may overwrite start_diag_.
        recovery::StoredDiag diag;
        {
            std::lock_guard lock(swap_lock_);
            diag = start_diag_;
        }
        // retire_cycle fails only after a newer cycle has opened; that cycle then owns the child,
        // so nothing is stopped or reported for this one.
        if (retire_cycle(epoch)) {
            stop_owned_stream(epoch);
            if (on_start_death) on_start_death();
            recovery::note_start_giveup(epoch, diag, current_child().get(), max_respawns_ + 1);
        } else {
            logger().info("record_start cycle={} start failed but superseded", epoch);
        }
        return epoch;
    }
    bool live = false;
    {
        std::lock_guard lock(swap_lock_);
        // The cycle goes live only if it is still current after the first-frame wait; otherwise
        // the stream just started is stopped and capture_live never fires.
        if (recording_ && cycle_ == epoch) {
            // Starts the under-delivery window and arms the death watch for this cycle.
            live_since_ = clock_->now();
            live = true;
        }
    }
    if (!live) {
        stop_owned_stream(epoch);
        return epoch;
    }
    logger().info("capture_live cycle={} first_frame_ms={}", epoch, millis_since_start());
    if (capture_live) capture_live();
    return epoch;
}

// Each call opens a new attempt and returns a handler bound to it. Frames from a later attempt or
// cycle are dropped before on_frame, and the handler shares ownership of the FramePath, so a late
// frame never touches a freed one.
provider::FrameHandler SupervisedCaptureProvider::watched(const provider::FrameHandler& on_frame) {
    const std::uint64_t mine = frames_->begin_attempt();
    return [frames = frames_, mine, on_frame](const CaptureFrame& frame) {
        if (!frames->current(mine)) return;
        if (on_frame) on_frame(frame);
        // count rechecks the token under the lock, since a new attempt may begin between current()
        // and here.
        frames->count(mine, static_cast<std::int64_t>(frame.rows()));
    };
}

// Runs up to max_respawns_ + 1 attempts and records why each one failed (no_child, open_not_ready
// or no_first_frame). Every attempt except the last replaces the child before retrying. Returns
// true on a first frame, and false on abort or when the attempts run out.
bool SupervisedCaptureProvider::start_healthy(std::int64_t epoch, const Event* abort,
                                              const provider::FrameHandler& on_frame) {
    const std::int64_t first_child_cycle = child_cycles_.load();
    const auto aborted = [abort] { return abort != nullptr && abort->is_set(); };
    for (int attempt = 0; attempt <= max_respawns_; ++attempt) {
        if (aborted()) return false;
        // Invalidates the previous attempt's handler immediately, before waiting for the child, so
        // its frames stop counting.
        frames_->begin_attempt();
        const ChildPtr child = settled_child();
        std::string mode;
        // A child that died before reporting its open never will: the wait
        // ends there rather than spending the whole budget on a corpse.
        const auto open_resolved_or_dead = [&](double t) { return child->wait_ready(t) || !child->is_alive(); };
        if (!child) {
            mode = "no_child";
        } else if (!recovery::wait_abortable(open_resolved_or_dead, open_ready_budget_, abort, clock_->time()) ||
                   !child->wait_ready(0)) {
            // Reached when the open wait ran out, or when it ended because the child died, which
            // then fails the zero-timeout readiness check.
            mode = "open_not_ready";
        } else {
            mode = "no_first_frame";
            await_stops_on(child, abort);
            if (aborted()) return false;
            child->record_start(watched(on_frame));
            if (clock_->first_frame_healthy(frames_->flow, abort)) return true;
        }
        if (aborted()) return false;
        request_diag_snapshot();
        auto diag = recovery::note_start_respawn(clock_->start_deadline(), attempt + 1, first_child_cycle, mode);
        {
            std::lock_guard lock(swap_lock_);
            start_diag_ = {epoch, std::move(diag)};
        }
        if (attempt >= max_respawns_) return false;
        spawn_warm(true);
    }
    return false;
}

// The child's own calling order: a new cycle starts on a child only after a
// stop still running on it (a stop thread of the previous press) has ended.
void SupervisedCaptureProvider::await_stops_on(const ChildPtr& child, const Event* abort) {
    std::unique_lock lock(swap_lock_);
    // Waits in ABORT_POLL_SEC slices rather than only on a notify, so an abort set without a
    // notify is still noticed.
    while (stopping_ == child) {
        if (abort && abort->is_set()) return;
        turn_cv_.wait_for(lock, std::chrono::duration<double>(recovery::ABORT_POLL_SEC));
    }
}

// A failing snapshot request is logged and swallowed, so it never fails the start attempt it is
// meant to diagnose.
void SupervisedCaptureProvider::request_diag_snapshot() {
    const auto child = current_child();
    if (!child) return;
    try {
        child->request_diag_snapshot();
    } catch (...) {
        logger().log_exc(platform::log::Level::INFO, std::current_exception(), "diag snapshot: request failed");
    }
}

// Retires only the current epoch; retired_ only grows, which lets record_stop drop stale stops
// without taking the lock.
bool SupervisedCaptureProvider::retire_cycle(std::int64_t epoch) {
    std::lock_guard lock(swap_lock_);
    if (cycle_ != epoch) return false;
    retired_ = std::max(retired_.load(), epoch);
    recording_ = false;
    return true;
}

// Snapshots ownership, samples and live_since under the lock, then stops the child outside it
// while stopping_ names that child, so await_stops_on holds back a new start on it.
SupervisedCaptureProvider::OwnedStop SupervisedCaptureProvider::stop_owned_stream(std::int64_t epoch) {
    OwnedStop stop;
    {
        std::lock_guard lock(swap_lock_);
        stop.owned = cycle_ == epoch;
        stop.child = stop.owned ? child_ : nullptr;
        stop.recorded_samples = frames_->samples.load();
        stop.live_since = live_since_;
        if (stop.child) stopping_ = stop.child;
    }
    if (!stop.child) return stop;
    // Clears stopping_ on every exit, even if record_stop throws, but only while it still names
    // this child.
    struct Clear {
        SupervisedCaptureProvider* self;
        const ChildPtr& child;
        ~Clear() {
            {
                std::lock_guard lock(self->swap_lock_);
                if (self->stopping_ == child) self->stopping_.reset();
            }
            self->turn_cv_.notify_all();
        }
    } clear{this, stop.child};
    stop.child->record_stop();
    return stop;
}

void SupervisedCaptureProvider::record_stop(std::int64_t epoch) {
    // A stop for an already retired or older epoch returns before taking any lock.
    if (epoch <= retired_.load()) return;
    logger().info("record_stop cycle={}", epoch);
    if (!retire_cycle(epoch)) {
        std::int64_t cycle;
        {
            std::lock_guard lock(swap_lock_);
            cycle = cycle_;
        }
        logger().info("record_stop superseded: epoch={} cycle={}", epoch, cycle);
        return;
    }
    const auto stop = stop_owned_stream(epoch);
    if (!stop.owned) {
        std::int64_t cycle;
        {
            std::lock_guard lock(swap_lock_);
            cycle = cycle_;
        }
        logger().info("record_stop superseded in join: epoch={} cycle={}", epoch, cycle);
        return;
    }
    // Only the stop that owned the stream asks the resolver to reevaluate.
    resolver_->reevaluate();
    if (!stop.child) return;
    // The child is replaced only if it under-delivered, is still alive (the death watch handles a
    // dead idle one) and is still current; retarget's interval limit can still suppress the
    // switch.
    if (!under_delivered(stop.recorded_samples, stop.live_since)) return;
    if (!stop.child->is_alive()) return;
    if (current_child() != stop.child) return;
    logger().info("under-delivered cycle - replacing child idle");
    retarget("under_delivery");
}

// Example: with live_since 10 s ago and 10 s at or above the minimum, the cycle under-delivers
// when samples / SAMPLE_RATE is below UNDER_DELIVERY_RATIO × 10. A cycle that never went live
// never counts.
bool SupervisedCaptureProvider::under_delivered(std::int64_t samples, std::optional<double> live_since) const {
    if (!live_since) return false;
    const double held = clock_->now() - *live_since;
    if (held < recovery::UNDER_DELIVERY_MIN_SEC) return false;
    return static_cast<double>(samples) / wire::SAMPLE_RATE < recovery::UNDER_DELIVERY_RATIO * held;
}

// ---- device switch and shutdown ----

bool SupervisedCaptureProvider::retarget(const std::string& reason) {
    // The interval check and the stamp share one lock hold, so two close retargets cannot both
    // proceed; the stamp is set before the open, so a failed attempt still counts.
    bool too_soon = false;
    {
        std::lock_guard lock(swap_lock_);
        if (shutting_down_) return false;  // nothing is spawned after shutdown
        const double now = clock_->now();
        too_soon = last_retarget_at_ && now - *last_retarget_at_ < recovery::RETARGET_MIN_INTERVAL_SEC;
        if (!too_soon) last_retarget_at_ = now;
    }
    if (too_soon) {
        logger().log(reason == "picker" ? platform::log::Level::WARNING : platform::log::Level::INFO,
                     "retarget suppressed: reason={} within {}s of the last cold open", reason,
                     fmt::format("{:.1f}", recovery::RETARGET_MIN_INTERVAL_SEC));
        return false;
    }
    const ChildPtr old = settled_child();
    // An empty expected child makes the spawn proceed only if no child has appeared in the
    // meantime.
    if (!old) return spawn_warm(false, ChildPtr{}) != nullptr;

    // The fresh child is opened and checked while the old one keeps serving, so a failed open
    // leaves capture untouched.
    const ChildPtr fresh = make_child();
    fresh->warm();
    const bool ready = fresh->wait_ready(recovery::RETARGET_READY_BUDGET_SEC);
    const auto error = ready ? fresh->open_error() : std::nullopt;
    if (!ready || error) {
        const std::string cls = error ? classify_retarget_error() : "None";
        logger().warning("capture retarget abandoned (ready={} open_error={} class={}) - keeping current child", ready,
                         error.has_value(), cls);
        fresh->kill();
        child_cycles_ = 0;
        return false;
    }
    const auto latency = fresh->first_open_ms();
    if (latency && *latency > recovery::SLOW_OPEN_MS) {
        const auto text = provider::render_value(nlohmann::ordered_json(*latency));
        logger().info("capture child slow open latency_ms={} felt=False", text);
        faults().set_tag("capture.first_open_ms", text);
        faults().breadcrumb("recording", "slow open", "info", {{"first_open_ms", *latency}, {"felt", false}});
    }
    provider::DeviceStatus status = provider::DeviceStatus::object();
    ChildPtr retire;
    bool swapped = false;
    {
        std::lock_guard lock(swap_lock_);
        // The swap happens only if nothing changed during the open: no cycle, no shutdown, no
        // spawn in progress, and the same old child. Otherwise the fresh child is the one
        // discarded.
        if (!recording_ && !shutting_down_ && !spawn_busy_ && child_ == old) {
            child_ = fresh;
            child_cycles_ = 0;
            status = fresh->device_status();
            resolver_->reset_target(status);
            retire = old;
            swapped = true;
        } else {
            retire = fresh;
        }
    }
    // Whichever child lost is killed outside the lock.
    retire->kill();
    recovery::log_device_fallback(status);
    return swapped;
}

// Reads the stored device choice from config and the current device list on each call; an
// enumeration failure becomes an empty device set rather than an error.
std::string SupervisedCaptureProvider::classify_retarget_error() {
    const auto config = data::config::load_config();
    const auto stored = config.is_object() && config.contains("input_device_uid") ? config["input_device_uid"]
                                                                                 : data::config::Json();
    const auto selected = data::config::_normalize_input_device_uid(stored);
    std::vector<std::string> available;
    std::optional<std::string> default_uid;
    try {
        auto state = devices::device_state();
        if (state.available_uids) available = std::move(*state.available_uids);
        default_uid = std::move(state.default_uid);
    } catch (const std::exception&) {
        // No enumeration at all: an empty device set.
    }
    return recovery::classify_open_error(selected, available, default_uid);
}

void SupervisedCaptureProvider::shutdown() {
    ChildPtr child;
    {
        std::lock_guard lock(swap_lock_);
        // This one-way flag makes later spawns, starts and retargets refuse; clearing recording_
        // here also ends any active cycle's latch.
        shutting_down_ = true;
        recording_ = false;
        child = child_;
    }
    death_watch_stop_.set();
    if (!child) return;
    // The child's shutdown runs on its own thread so the clock can bound the wait; the shared
    // event keeps that thread valid if it outlives this call.
    auto stopped = std::make_shared<Event>();
    platform::spawn("capture-stop", [child, stopped] {
        child->shutdown();
        stopped->set();
    });
    if (!clock_->stopped_clean(*stopped)) {
        // The event leaves before the kill, so the report survives whatever
        // the kill brings down with it.
        faults().capture_wedge("stop_budget", 0, std::nullopt, "warning");
        child->kill();
    }
    // child_ is cleared last, whether the child stopped cleanly or was killed.
    std::lock_guard lock(swap_lock_);
    child_.reset();
}

}  // namespace murvex::daemon::capture::supervisor
