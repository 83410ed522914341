/*
 * Keeps the signed-in session in one process-wide State and in step with the keychain through
 * sign-in, start-up load, token refresh, sign-out and account-status fetches. A generation counter
 * under session_lock moves on every sign-in, load and sign-out. Background saves, refreshes and
 * queued sign-outs compare it with the value they started from and drop stale results. Sign-in
 * consumes a one-time state nonce and reads claims from the id_token's middle part. current_bearer
 * hands out tokens and allows one refresh at a time, pausing for doubling spans after transient
 * failures. Observers get an identity snapshot after each change, outside the lock.
 */
#include "daemon/auth.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "daemon/keychain.hpp"
#include "data/config.hpp"
#include "data/murvex_cloud.hpp"
#include "platform/bundle.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/runloop.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::auth {
namespace {

namespace plog = platform::log;
namespace cloud = data::murvex_cloud;

// Created on first use and never deleted, so it outlives any thread that still logs.
const plog::Logger& log() {
    static const auto* l = new plog::Logger(plog::get_logger("murvex.auth"));
    return *l;
}

// Error codes that mean the refresh token will never work again; matched exactly, and only on a
// status below 500.
const std::vector<std::string> TERMINAL_REFRESH_ERRORS = {"TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND",
                                                          "INVALID_REFRESH_TOKEN", "invalid_grant"};

// Fields are grouped by the mutex that guards them; clocks has no lock and is set only through the
// testing hooks.
struct State {
    // Session, its generation and the observers. The generation moves on
    // every sign-in, load and sign-out, so late work can tell it is stale.
    std::mutex session_lock;
    std::optional<Json> session;
    std::uint64_t generation = 0;
    // Zero whenever the token carries an exp claim; read_bearer_view then uses the claim instead.
    double token_obtained_at = 0;  // wall time a token without expiry arrived
    std::vector<std::pair<int, Observer>> observers;
    int next_observer = 1;

    // Minted nonces, and consumed ones until they would have expired.
    std::mutex state_lock;
    std::map<std::string, double> states;
    // Keeps each nonce's mint time, not its use time, so a replay reads as "consumed" only until
    // STATE_TTL_SEC after minting.
    std::map<std::string, double> consumed;

    // One refresh at a time, and a pause after transient failures.
    std::mutex refresh_lock;
    std::condition_variable refresh_done;
    bool refresh_in_flight = false;
    int refresh_failures = 0;
    double refresh_backoff_until = 0;

    // Account-status runs still going, so a test can wait for them to end.
    std::atomic<int> account_status_runs{0};

    Clocks clocks;
};

// Allocated once and never destroyed, so threads and the reference captured by
// fetch_allowlisted_async stay valid at exit.
State& st() {
    static auto* s = new State;
    return *s;
}

// Token expiry is compared on this wall clock because exp claims are epoch seconds; nonce age and
// refresh backoff use mono_now.
double wall_now() {
    auto& f = st().clocks.wall;
    if (f) return f();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double mono_now() {
    auto& f = st().clocks.monotonic;
    if (f) return f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pause(double seconds) {
    auto& f = st().clocks.sleep;
    if (f) return f(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::optional<std::string> text_member(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> bool_member(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Zero for a missing or non-number member; read_bearer_view reads zero as no expiry.
double number_member(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return 0;
    return it->get<double>();
}

IdentitySnapshot snapshot_of(const Json& record) {
    return IdentitySnapshot{text_member(record, "uid"),         text_member(record, "email"),
                            text_member(record, "name"),        text_member(record, "picture"),
                            bool_member(record, "allowlisted"), bool_member(record, "access_denied")};
}

// Caller holds session_lock.
MaybeSnapshot _identity_snapshot_locked() {
    auto& s = st();
    if (!s.session) return std::nullopt;
    return snapshot_of(*s.session);
}

std::uint64_t generation() {
    auto& s = st();
    std::lock_guard lock(s.session_lock);
    return s.generation;
}

// A stored session must name its account and both tokens, with every other
// member of the type it is written with; anything else counts as signed out.
bool well_formed(const Json& record) {
    if (!record.is_object()) return false;
    for (const char* key : {"uid", "id_token", "refresh_token"}) {
        auto it = record.find(key);
        if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) return false;
    }
    for (const char* key : {"email", "name", "picture"}) {
        auto it = record.find(key);
        if (it != record.end() && !it->is_null() && !it->is_string()) return false;
    }
    for (const char* key : {"allowlisted", "access_denied"}) {
        auto it = record.find(key);
        if (it != record.end() && !it->is_null() && !it->is_boolean()) return false;
    }
    auto exp = record.find("id_token_exp");
    // An id_token_exp that is absent, null or numeric passes; a record whose email is the number 5
    // fails on type even with all three required strings present.
    return exp == record.end() || exp->is_null() || exp->is_number();
}

// ---- base64url ----

std::optional<std::string> base64url_decode(std::string text) {
    while (text.size() % 4) text += '=';
    // Input is first padded to a multiple of 4. Each character adds 6 bits, and a byte is emitted
    // whenever 8 are buffered. Four characters give 24 bits and three bytes; two characters and
    // two '=' give 12 bits, one byte and 4 bits left unused.
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else if (c == '=') { ++pad; continue; }
        else return std::nullopt;
        // A '=' may only trail: any data character after one rejects the text, as do more than two
        // of them.
        if (pad) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (pad > 2) return std::nullopt;
    return out;
}

// Unpadded: the 24 random bytes of a nonce are 192 bits, exactly 32 characters.
std::string base64url_encode(const unsigned char* data, std::size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 63];
        }
    }
    // A final 2 or 4 leftover bits are shifted up to fill one last character: one byte gives two
    // characters.
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
    return out;
}

// ---- claims ----

std::optional<std::string> claim_text(const Json& claims, const char* key) {
    // Null counts as absent; any other non-text value throws std::invalid_argument, not AuthError.
    auto it = claims.find(key);
    if (it == claims.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("claim ") + key + " is not text");
    return it->get<std::string>();
}

// Returns 0 (no expiry) when exp is missing or null. A number is truncated to whole seconds, and
// text must be an integer with nothing after it; std::stoll throws on text that is not one or that
// overflows.
long long claim_exp(const Json& claims) {
    auto it = claims.find("exp");
    if (it == claims.end() || it->is_null()) return 0;
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used != text.size()) throw std::invalid_argument("claim exp is not an integer");
        return value;
    }
    throw std::invalid_argument("claim exp is not a number");
}

// ---- sign-out that must hold ----

std::filesystem::path signout_marker() { return data::config::CONFIG_DIR() / ".signout-pending"; }

// Both deletes always run, the legacy one included, and the result is true only when both succeed.
bool delete_stored_session() {
    const bool current = keychain::delete_();
    const bool legacy = keychain::delete_legacy_item(keychain::LEGACY_KEYCHAIN_SERVICE(), keychain::KEYCHAIN_ACCOUNT);
    return current && legacy;
}

void clear_marker() {
    std::error_code ec;
    std::filesystem::remove(signout_marker(), ec);
}

// Attempt n schedules attempt n+1 after SIGNOUT_RETRY_SEC × 2^n. With attempt 1 at
// SIGNOUT_RETRY_SEC after sign_out, the next waits twice that, then four times, until
// SIGNOUT_RETRY_MAX. A removed marker or a moved generation ends the chain.
void retry_signout_delete(std::uint64_t gen, int attempt) {
    if (generation() != gen) return;  // signed in again: that save replaces the item
    std::error_code ec;
    if (!std::filesystem::exists(signout_marker(), ec)) return;
    if (delete_stored_session()) {
        clear_marker();
        log().info("signing out: stored session removed on retry {}", attempt);
        return;
    }
    if (attempt >= SIGNOUT_RETRY_MAX) {
        log().warning("signing out: stored session still present; the next start removes it");
        return;
    }
    platform::runloop::call_later(SIGNOUT_RETRY_SEC * (1 << attempt),
                                  [gen, attempt] { retry_signout_delete(gen, attempt + 1); });
}

// ---- refresh ----

void note_refresh_outcome(bool transient_failure) {
    // A transient failure pauses refreshes for REFRESH_BACKOFF_MIN_SEC × 2^(failures-1), capped at
    // REFRESH_BACKOFF_MAX_SEC: the third failure in a row waits four times the minimum. Any other
    // outcome clears both the count and the pause.
    auto& s = st();
    std::lock_guard lock(s.refresh_lock);
    if (!transient_failure) {
        s.refresh_failures = 0;
        s.refresh_backoff_until = 0;
        return;
    }
    ++s.refresh_failures;
    double delay = REFRESH_BACKOFF_MIN_SEC;
    for (int i = 1; i < s.refresh_failures && delay < REFRESH_BACKOFF_MAX_SEC; ++i) delay *= 2;
    s.refresh_backoff_until = mono_now() + std::min(delay, REFRESH_BACKOFF_MAX_SEC);
}

// Marks a refresh as running; false when one already runs or the pause after
// a transient failure has not passed.
bool begin_refresh() {
    auto& s = st();
    std::lock_guard lock(s.refresh_lock);
    if (s.refresh_in_flight || mono_now() < s.refresh_backoff_until) return false;
    s.refresh_in_flight = true;
    return true;
}

// Notifies after releasing the lock, so waiters in current_bearer that wake can take it at once.
void end_refresh() {
    auto& s = st();
    {
        std::lock_guard lock(s.refresh_lock);
        s.refresh_in_flight = false;
    }
    s.refresh_done.notify_all();
}

// Ends the refresh on every exit from its scope, exceptions included, so refresh_in_flight cannot
// stay set.
struct RefreshGuard {
    ~RefreshGuard() { end_refresh(); }
};

void _spawn_background_refresh(const std::string& uid, const std::string& refresh_token, const std::string& id_token,
                               double exp) {
    // The flag is taken before spawning so only one background refresh starts; if spawn throws,
    // the flag is released and the error rethrown.
    if (!begin_refresh()) return;
    try {
        // Captures copies of the strings, since the thread outlives the caller.
        platform::spawn("token-refresh", [=] {
            RefreshGuard guard;
            _do_refresh(uid, refresh_token, id_token, exp);
        });
    } catch (...) {
        end_refresh();
        throw;
    }
}

struct BearerView {
    std::string uid, id_token, refresh_token;
    double effective_exp = 0;
};

// Copies what a refresh needs under session_lock so no network call holds it. Expiry is the exp
// claim when positive, else token_obtained_at + NO_EXPIRY_LIFETIME_SEC when that is set, else 0.
// current_bearer treats 0 as already expired, so a session loaded without exp refreshes on its
// first bearer request.
std::optional<BearerView> read_bearer_view() {
    auto& s = st();
    std::lock_guard lock(s.session_lock);
    if (!s.session) return std::nullopt;
    BearerView v;
    v.uid = text_member(*s.session, "uid").value_or("");
    v.id_token = text_member(*s.session, "id_token").value_or("");
    v.refresh_token = text_member(*s.session, "refresh_token").value_or("");
    const double exp = number_member(*s.session, "id_token_exp");
    v.effective_exp = exp > 0 ? exp : (s.token_obtained_at > 0 ? s.token_obtained_at + NO_EXPIRY_LIFETIME_SEC : 0);
    return v;
}

}  // namespace

// ---- session and observers ------------------------------------------------------

std::function<void()> observe(Observer callback) {
    // Ids are never reused, so the returned unsubscribe removes only this observer and does
    // nothing when called again.
    auto& s = st();
    int id;
    {
        std::lock_guard lock(s.session_lock);
        id = s.next_observer++;
        s.observers.emplace_back(id, std::move(callback));
    }
    return [id] {
        auto& s = st();
        std::lock_guard lock(s.session_lock);
        std::erase_if(s.observers, [id](const auto& entry) { return entry.first == id; });
    };
}

// Snapshot and observer list are copied under the lock and called outside it, so an observer may
// read the session or unsubscribe. An observer that throws is logged, and the rest still run.
void _notify_change() {
    auto& s = st();
    MaybeSnapshot snapshot;
    std::vector<std::pair<int, Observer>> observers;
    {
        std::lock_guard lock(s.session_lock);
        snapshot = _identity_snapshot_locked();
        observers = s.observers;
    }
    for (auto& [id, observer] : observers) {
        try {
            observer(snapshot);
        } catch (...) {
            log().exception("auth observer raised");
        }
    }
}

bool is_signed_in() {
    auto& s = st();
    std::lock_guard lock(s.session_lock);
    return s.session.has_value();
}

MaybeSnapshot current_identity() {
    auto& s = st();
    std::lock_guard lock(s.session_lock);
    return _identity_snapshot_locked();
}

void _post_to_main(std::function<void()> fn) { platform::runloop::call_after(std::move(fn)); }

// ---- nonces -------------------------------------------------------------------------

std::string generate_state() {
    // Each mint also prunes nonces and consumed records older than STATE_TTL_SEC, which bounds
    // both maps.
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure randomness");
    const std::string nonce = base64url_encode(bytes, sizeof bytes);
    const double now = mono_now();
    const double cutoff = now - STATE_TTL_SEC;
    auto& s = st();
    std::lock_guard lock(s.state_lock);
    s.states[nonce] = now;
    std::erase_if(s.states, [&](const auto& entry) { return entry.second < cutoff; });
    std::erase_if(s.consumed, [&](const auto& entry) { return entry.second < cutoff; });
    return nonce;
}

// Four verdicts: "ok" moves the nonce to consumed, and "expired" leaves it for the next prune.
// "consumed" is a reuse within the TTL, and "absent" is anything else, a reuse after the TTL or a
// pruned nonce included.
std::string consume_state(const std::string& state) {
    const double now = mono_now();
    auto& s = st();
    std::lock_guard lock(s.state_lock);
    auto it = s.states.find(state);
    if (it == s.states.end()) {
        auto used = s.consumed.find(state);
        if (used != s.consumed.end() && now - used->second <= STATE_TTL_SEC) return "consumed";
        return "absent";
    }
    if (now - it->second > STATE_TTL_SEC) return "expired";
    s.consumed[state] = it->second;
    s.states.erase(it);
    return "ok";
}

bool validate_state(const std::string& state) { return consume_state(state) == "ok"; }

// ---- the stored blob --------------------------------------------------------------------

Json decode_jwt_payload(const std::string& token) {
    // Splits on every dot and needs exactly three parts; only the middle one is decoded.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3)
        throw AuthError("malformed id_token: expected 3 parts, got " + std::to_string(parts.size()));
    // A length of 1 mod 4 leaves 6 bits, which cannot form a byte.
    if (parts[1].size() % 4 == 1) throw AuthError("malformed id_token: Incorrect padding");
    auto bytes = base64url_decode(parts[1]);
    if (!bytes) throw AuthError("malformed id_token: Invalid base64 payload");
    // Parsed without exceptions, so bad JSON shows up as a discarded value.
    Json claims = Json::parse(*bytes, nullptr, false);
    if (claims.is_discarded()) throw AuthError("malformed id_token: payload is not JSON");
    return claims;
}

// Returns false when still_wanted made the keychain skip the save; an unavailable keychain or a
// non-zero status throws AuthError.
bool keychain_save(const Json& blob, std::function<bool()> still_wanted) {
    int status;
    try {
        status = keychain::save(keychain::serialize_blob(blob), keychain::KEYCHAIN_SERVICE(), keychain::KEYCHAIN_ACCOUNT,
                                std::move(still_wanted));
    } catch (const keychain::KeychainUnavailable& e) {
        throw AuthError(std::string("keychain save ") + e.what(), false);
    }
    if (status == keychain::SAVE_SKIPPED) {
        log().info("keychain save skipped: the session changed meanwhile");
        return false;
    }
    if (status != 0) throw AuthError("keychain save failed: OSStatus " + std::to_string(status), false);
    return true;
}

// After a failed save, reports whether the stored entry is now gone: "True" at warning level,
// "False" at info, and "unknown" when the keychain is wedged, in which case it is not read.
std::pair<std::string, plog::Level> _observe_slot_after_failed_save() {
    if (keychain::wedged()) return {"unknown", plog::Level::INFO};
    const bool removed = !keychain::load().has_value();
    return {removed ? "True" : "False", removed ? plog::Level::WARNING : plog::Level::INFO};
}

// ---- sign-in ------------------------------------------------------------------------------

namespace {

// The save is skipped once another sign-in, load or sign-out moves the generation. The marker is
// cleared only after a save succeeds, and failures are logged, not thrown, since this runs on its
// own thread.
void _persist_signin(const Json& blob, std::uint64_t gen) {
    try {
        if (keychain_save(blob, [gen] { return generation() == gen; })) clear_marker();
    } catch (const AuthError& e) {
        const auto [removed, level] = _observe_slot_after_failed_save();
        log().log(level, "keychain save after sign-in failed: {} entry_removed={} attempts={}", e.what(), removed,
                  e.attempts);
    }
}

}  // namespace

// The nonce is consumed before anything is decoded, so a callback is accepted at most once. uid
// comes from sub, else from user_id; email is lowercased, and an empty one is stored as null.
SigninResult complete_signin(const std::string& id_token, const std::string& refresh_token, const std::string& state) {
    const std::string verdict = consume_state(state);
    if (verdict == "consumed") throw AuthError("state nonce already consumed (duplicate callback)", true, true);
    // Never minted here: not a replay of ours, so it is refused loudly.
    if (verdict == "absent") throw AuthError("state nonce unknown (not minted by this process)");
    if (verdict == "expired") throw AuthError("state nonce expired (sign-in took too long)");

    const Json claims = decode_jwt_payload(id_token);
    // This check and claim_text's type errors throw std::invalid_argument rather than AuthError.
    if (!claims.is_object()) throw std::invalid_argument("id_token payload is not an object");
    std::string uid = claim_text(claims, "sub").value_or("");
    if (uid.empty()) uid = claim_text(claims, "user_id").value_or("");
    if (uid.empty()) throw AuthError("id_token missing sub/user_id claim");

    std::string email_text = claim_text(claims, "email").value_or("");
    for (auto& c : email_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::optional<std::string> email =
        email_text.empty() ? std::nullopt : std::optional<std::string>(std::move(email_text));
    const auto name = claim_text(claims, "name");
    const auto picture = claim_text(claims, "picture");
    const long long exp = claim_exp(claims);

    Json blob = Json::object();
    blob["uid"] = uid;
    blob["email"] = email ? Json(*email) : Json(nullptr);
    blob["name"] = name ? Json(*name) : Json(nullptr);
    blob["picture"] = picture ? Json(*picture) : Json(nullptr);
    blob["refresh_token"] = refresh_token;
    blob["id_token"] = id_token;
    blob["id_token_exp"] = exp;

    std::uint64_t gen;
    {
        auto& s = st();
        std::lock_guard lock(s.session_lock);
        s.session = blob;
        gen = ++s.generation;
        // Without an exp claim, read_bearer_view gives the token NO_EXPIRY_LIFETIME_SEC from this
        // moment.
        s.token_obtained_at = exp == 0 ? wall_now() : 0;
    }
    // Spawned after the generation moved, so its still_wanted check holds only until the next
    // sign-in, load or sign-out.
    platform::spawn("signin-persist", [blob, gen] { _persist_signin(blob, gen); });
    _notify_change();
    fetch_allowlisted_async(true);
    return SigninResult{uid, email, name, picture, std::nullopt};
}

// ---- start-up load ------------------------------------------------------------------------

MaybeSnapshot load_from_keychain() {
    // A pending sign-out marker wins over any stored session; if the delete fails again, the
    // marker stays and the next start retries.
    std::error_code ec;
    if (std::filesystem::exists(signout_marker(), ec)) {
        // The last sign-out could not remove the stored copy: finish it now.
        if (delete_stored_session()) clear_marker();
        log().info("an unfinished sign-out was completed at boot; starting signed out");
        return std::nullopt;
    }
    std::optional<Json> stored = keychain::load();
    // A legacy entry is migrated only when no current entry exists.
    if (!stored) stored = keychain::migrate_legacy_session();
    // A malformed entry returns before state is touched: no generation change and no notification.
    if (stored && !well_formed(*stored)) {
        log().warning("keychain session is malformed; starting signed out");
        return std::nullopt;
    }
    MaybeSnapshot snapshot;
    {
        auto& s = st();
        std::lock_guard lock(s.session_lock);
        if (stored && !stored->empty()) s.session = *stored;
        else s.session.reset();
        ++s.generation;
        // Zero even for a stored token without exp, so its effective expiry is 0 and the first
        // bearer request refreshes it.
        s.token_obtained_at = 0;
        snapshot = _identity_snapshot_locked();
    }
    if (!stored) {
        log().info("no keychain entry at boot; starting signed out");
        return std::nullopt;
    }
    _notify_change();
    fetch_allowlisted_async(true);
    return snapshot;
}

// ---- sign-out ---------------------------------------------------------------------------

void sign_out() {
    // The marker is written before the delete, so a crash in between still finishes the sign-out
    // at the next start; a failed marker write is ignored.
    log().info("signing out: clearing session and keychain entry");
    std::uint64_t gen;
    {
        // A new generation first: saves queued before this point now skip.
        auto& s = st();
        std::lock_guard lock(s.session_lock);
        gen = ++s.generation;
    }
    bool marked = false;
    try {
        marked = platform::fs::atomic_write(signout_marker(), "1\n");
    } catch (...) {
    }
    if (delete_stored_session()) {
        clear_marker();
    } else if (marked) {
        // Retries are scheduled only when the marker was written, since retry_signout_delete stops
        // once it is absent.
        platform::runloop::call_later(SIGNOUT_RETRY_SEC, [gen] { retry_signout_delete(gen, 1); });
    }
    {
        auto& s = st();
        std::lock_guard lock(s.session_lock);
        // The session is cleared after the delete attempt, under a generation that has already
        // moved.
        s.session.reset();
        s.token_obtained_at = 0;
    }
    _notify_change();
}

// ---- tokens --------------------------------------------------------------------------

std::string FIREBASE_WEB_API_KEY() {
    // The environment variable takes precedence over the bundle value; the result is empty when
    // neither is set.
    if (const char* env = std::getenv("FIREBASE_WEB_API_KEY")) return env;
    if (const auto* bundle = platform::bundle::main_bundle()) return bundle->string_value("FIREBASE_WEB_API_KEY");
    return "";
}

// Environment over bundle as above; trailing slashes are stripped so a base ending in '/' still
// gives one slash before /v1/token.
std::string secure_token_base() {
    std::string base;
    if (const char* env = std::getenv("MURVEX_SECURE_TOKEN_BASE")) base = env;
    else if (const auto* bundle = platform::bundle::main_bundle()) base = bundle->string_value("MURVEX_SECURE_TOKEN_BASE");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

Json refresh_id_token(const std::string& refresh_token, double timeout) {
    const std::string base = secure_token_base();
    if (base.empty()) throw AuthError("refresh transport error: no secure-token endpoint configured", false);
    platform::http::Request req;
    req.method = "POST";
    req.url = base + "/v1/token?key=" + platform::http::url_encode(FIREBASE_WEB_API_KEY());
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "grant_type=refresh_token&refresh_token=" + platform::http::url_encode(refresh_token);
    // The timeout is in seconds and limits connecting and reading separately.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    req.connect_timeout = limit;
    req.read_timeout = limit;
    // A one-off connection: the cloud pool is not for the identity provider.
    platform::http::Client client(platform::http::ClientOptions{1});
    const auto result = client.perform(req);
    if (!result.ok()) throw AuthError("refresh transport error: " + result.error_text, false);
    const long status = result.response.status;
    const Json body = Json::parse(result.response.body, nullptr, false);
    // The error code is error.message when error is an object, or error itself when it is text.
    // Only a 4xx with a listed code is terminal: HTTP 400 with INVALID_REFRESH_TOKEN signs out,
    // while HTTP 503, or a 400 with an unlisted code, is transient.
    if (status >= 400) {
        std::string code;
        if (body.is_object()) {
            auto error = body.find("error");
            if (error != body.end() && error->is_object()) {
                auto message = error->find("message");
                if (message != error->end() && message->is_string()) code = message->get<std::string>();
            } else if (error != body.end() && error->is_string()) {
                code = error->get<std::string>();
            }
        }
        const bool terminal = status < 500 && std::find(TERMINAL_REFRESH_ERRORS.begin(), TERMINAL_REFRESH_ERRORS.end(),
                                                        code) != TERMINAL_REFRESH_ERRORS.end();
        throw AuthError("refresh failed: HTTP " + std::to_string(status) + " " + (code.empty() ? "unknown" : code),
                        terminal);
    }
    if (body.is_discarded() || !body.is_object()) throw AuthError("refresh response not JSON: not a JSON object", false);
    auto id = body.find("id_token");
    if (id == body.end() || !id->is_string() || id->get<std::string>().empty())
        throw AuthError("refresh response missing id_token: HTTP " + std::to_string(status), false);
    return body;
}

std::optional<std::string> _do_refresh(const std::string& uid, const std::string& refresh_token,
                                       const std::string& cached_id_token, double cached_exp) {
    // The generation is read before the network call; a result arriving after a sign-in, load or
    // sign-out is dropped below.
    const std::uint64_t gen = generation();
    Json answer;
    try {
        answer = refresh_id_token(refresh_token);
    } catch (const AuthError& e) {
        if (e.terminal) {
            note_refresh_outcome(false);
            log().warning("token refresh failed terminally: {}; signing out", e.what());
            // Only the session that failed is signed out, not one that replaced it since.
            _post_to_main([gen] {
                if (generation() == gen) sign_out();
                else log().info("queued sign-out dropped: the session changed since");
            });
            return std::nullopt;
        }
        // A transient failure extends the backoff and falls back to the cached token while its
        // wall-clock expiry still lies ahead.
        note_refresh_outcome(true);
        if (cached_exp > wall_now()) {
            log().info("token refresh failed transiently: {}; keeping session", e.what());
            return cached_id_token;
        }
        log().warning("token refresh failed transiently: {}; cached token expired too - no bearer for the next call",
                      e.what());
        return std::nullopt;
    }
    note_refresh_outcome(false);
    const std::string new_id = answer["id_token"].get<std::string>();
    std::string new_refresh = refresh_token;
    // Without a non-empty refresh_token in the answer, the old one is kept.
    if (auto it = answer.find("refresh_token"); it != answer.end() && it->is_string() && !it->get<std::string>().empty())
        new_refresh = it->get<std::string>();
    // A new token that does not decode throws out of this method before the session is touched.
    const Json claims = decode_jwt_payload(new_id);
    const long long new_exp = claims.is_object() ? claim_exp(claims) : 0;

    Json copy;
    std::uint64_t save_gen;
    {
        auto& s = st();
        std::lock_guard lock(s.session_lock);
        // Also dropped while a sign-out is under way (its generation moved first).
        if (!s.session || text_member(*s.session, "uid").value_or("") != uid || s.generation != gen)
            return std::nullopt;
        (*s.session)["id_token"] = new_id;
        (*s.session)["refresh_token"] = new_refresh;
        (*s.session)["id_token_exp"] = new_exp;
        s.token_obtained_at = new_exp == 0 ? wall_now() : 0;
        copy = *s.session;
        save_gen = s.generation;
    }
    try {
        // A failed save is logged and the new token is still returned; the in-memory session
        // already holds it.
        keychain_save(copy, [save_gen] { return generation() == save_gen; });
    } catch (const AuthError& e) {
        const auto [removed, level] = _observe_slot_after_failed_save();
        log().log(level, "keychain save after refresh failed: {} entry_removed={} attempts={} reattempted={}", e.what(),
                  removed, e.attempts, e.attempts > 1);
    }
    return new_id;
}

// Up to two rounds. With more than REFRESH_LEEWAY_SEC left, the cached token is returned; inside
// the leeway but unexpired, a background refresh also starts; once expired, the refresh runs
// inline on this thread. If another refresh is running, this call waits up to 2 ×
// REFRESH_TIMEOUT_SEC + 5 seconds and rereads the session in the second round. During a backoff
// pause it returns nothing.
std::optional<std::string> current_bearer() {
    for (int round = 0; round < 2; ++round) {
        auto view = read_bearer_view();
        if (!view) return std::nullopt;
        const double now = wall_now();
        if (view->effective_exp - now > REFRESH_LEEWAY_SEC) return view->id_token;
        if (view->effective_exp > now) {
            _spawn_background_refresh(view->uid, view->refresh_token, view->id_token, view->effective_exp);
            return view->id_token;
        }
        if (begin_refresh()) {
            RefreshGuard guard;
            return _do_refresh(view->uid, view->refresh_token, view->id_token, view->effective_exp);
        }
        // A refresh is running (take its answer), or the last one failed
        // moments ago (no bearer until the pause has passed).
        auto& s = st();
        std::unique_lock lock(s.refresh_lock);
        if (!s.refresh_in_flight) {
            log().debug("token refresh paused after a transient failure; no bearer for this call");
            return std::nullopt;
        }
        s.refresh_done.wait_for(lock, std::chrono::duration<double>(2 * REFRESH_TIMEOUT_SEC + 5),
                                [&] { return !s.refresh_in_flight; });
    }
    return std::nullopt;
}

// ---- account status ---------------------------------------------------------------------

void fetch_allowlisted_async(bool launch) {
    // The count rises before the spawn, so account_status_running is true from this call on. The
    // Done guard lowers it on every exit from the thread, and a failed spawn lowers it here.
    auto& runs = st().account_status_runs;
    ++runs;
    try {
        // runs is captured by reference; it lives in State, which is never destroyed.
        platform::spawn("account-status", [launch, &runs] {
            struct Done {
                std::atomic<int>& runs;
                ~Done() { --runs; }
            } done{runs};
            _allowlist_work(launch);
        });
    } catch (...) {
        --runs;
        throw;
    }
}

void _allowlist_work(bool launch) {
    bool last_was_auth = false;
    // Up to four attempts: at once, then after each of the first three retry delays.
    const std::array<double, 4> delays = {0.0, _ALLOWLIST_RETRY_DELAYS[0], _ALLOWLIST_RETRY_DELAYS[1],
                                          _ALLOWLIST_RETRY_DELAYS[2]};
    for (double delay : delays) {
        if (delay > 0) pause(delay);
        std::string uid;
        {
            auto& s = st();
            std::lock_guard lock(s.session_lock);
            // Signing out, a missing bearer or a changed uid ends the work without further
            // attempts.
            if (!s.session) return;
            uid = text_member(*s.session, "uid").value_or("");
        }
        const auto bearer = current_bearer();
        if (!bearer) return;
        std::optional<cloud::CloudMeResult> answer;
        try {
            answer.emplace(cloud::fetch_me(*bearer, launch));
        } catch (const cloud::CloudError& e) {
            // These two exception types move on to the next attempt, recording whether the cloud
            // rejected the token; other types leave the thread.
            last_was_auth = dynamic_cast<const cloud::CloudAuthError*>(&e) != nullptr;
            log().info("v1/me fetch failed: {}", e.what());
            continue;
        } catch (const cloud::MalformedAnswerError& e) {
            last_was_auth = false;
            log().info("v1/me fetch failed: {}", e.what());
            continue;
        }
        const auto& me = *answer;
        std::optional<std::string> picture;
        if (auto it = me.raw.find("picture"); it != me.raw.end() && it->is_string()) picture = it->get<std::string>();
        {
            auto& s = st();
            std::lock_guard lock(s.session_lock);
            if (!s.session || text_member(*s.session, "uid").value_or("") != uid) return;
            (*s.session)["allowlisted"] = me.allowlisted;
            (*s.session)["access_denied"] = me.access_denied;
            // The picture is overwritten only by a non-empty, different one; allowlisted and
            // access_denied always are.
            if (picture && !picture->empty() && text_member(*s.session, "picture") != picture)
                (*s.session)["picture"] = *picture;
        }
        log().info("allowlist refresh: allowlisted={} access_denied={}", me.allowlisted, me.access_denied);
        _notify_change();
        return;
    }
    if (last_was_auth)
        log().warning("v1/me gave up: auth rejected after {} retries", _ALLOWLIST_RETRY_DELAYS.size());
    else
        log().info("v1/me fetch gave up after {} retries", _ALLOWLIST_RETRY_DELAYS.size());
}

// ---- tests -----------------------------------------------------------------------------

void set_clocks_for_testing(Clocks clocks) { st().clocks = std::move(clocks); }

// Bumps the generation so pending work from before drops its results; refresh_in_flight and
// account_status_runs are left to their own guards.
void reset_for_testing() {
    auto& s = st();
    {
        std::lock_guard lock(s.session_lock);
        s.session.reset();
        ++s.generation;
        s.token_obtained_at = 0;
        s.observers.clear();
    }
    {
        std::lock_guard lock(s.state_lock);
        s.states.clear();
        s.consumed.clear();
    }
    {
        std::lock_guard lock(s.refresh_lock);
        s.refresh_failures = 0;
        s.refresh_backoff_until = 0;
    }
    // Empty clocks fall back to the system and steady clocks.
    s.clocks = {};
}

bool refresh_in_flight() {
    auto& s = st();
    std::lock_guard lock(s.refresh_lock);
    return s.refresh_in_flight;
}

bool account_status_running() { return st().account_status_runs.load() > 0; }

}  // namespace murvex::daemon::auth
