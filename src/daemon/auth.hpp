// The one sign-in session of the process: who is signed in, with which
// tokens, and what the cloud service last said about the account. Readers
// take snapshots; observers hear of every sign-in, start-up load, sign-out
// and account-status answer. Sign-in completes a browser round trip tied to
// a single-use state nonce; the session is kept in the secret store.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"

namespace murvex::daemon::auth {

using Json = nlohmann::ordered_json;

inline constexpr double STATE_TTL_SEC = 600;
inline constexpr double REFRESH_LEEWAY_SEC = 300;
inline constexpr double REFRESH_TIMEOUT_SEC = 10.0;
inline constexpr std::array<double, 3> _ALLOWLIST_RETRY_DELAYS = {1.0, 2.0, 4.0};
// A token that names no expiry is taken to live this long from when it came.
inline constexpr double NO_EXPIRY_LIFETIME_SEC = 3300;
// Pauses after transient refresh failures: 2 s, doubling, at most 60 s.
inline constexpr double REFRESH_BACKOFF_MIN_SEC = 2;
inline constexpr double REFRESH_BACKOFF_MAX_SEC = 60;
// Retries of a sign-out whose delete failed: 30 s, doubling, five times.
inline constexpr double SIGNOUT_RETRY_SEC = 30;
inline constexpr int SIGNOUT_RETRY_MAX = 5;

// Every sign-in and session failure. `terminal`: the credentials are dead.
// `replay`: a duplicate delivery of a callback whose nonce was consumed.
class AuthError : public std::runtime_error {
public:
    explicit AuthError(const std::string& message, bool terminal = true, bool replay = false, int attempts = 1)
        : std::runtime_error(message), terminal(terminal), replay(replay), attempts(attempts) {}
    bool terminal;
    bool replay;
    int attempts;
};

// The read-only view of the session; a member the record lacks is none.
struct IdentitySnapshot {
    std::optional<std::string> uid;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> picture;
    std::optional<bool> allowlisted;
    std::optional<bool> access_denied;
    bool operator==(const IdentitySnapshot&) const = default;
};
using MaybeSnapshot = std::optional<IdentitySnapshot>;
using Observer = std::function<void(const MaybeSnapshot&)>;

// ---- session and observers ----
// The detach function removes this registration once; later calls do nothing.
std::function<void()> observe(Observer callback);
void _notify_change();
bool is_signed_in();
MaybeSnapshot current_identity();
void _post_to_main(std::function<void()> fn);

// ---- nonces and sign-in ----
std::string generate_state();
// "ok" (fresh, now consumed), "expired", "consumed" (used before, within its
// lifetime) or "absent" (never minted here, or long gone).
std::string consume_state(const std::string& state);
bool validate_state(const std::string& state);

struct SigninResult {
    std::string uid;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> picture;
    std::optional<bool> allowlisted;  // always none: the service has not answered yet
};
SigninResult complete_signin(const std::string& id_token, const std::string& refresh_token, const std::string& state);

// ---- start-up load and sign-out ----
MaybeSnapshot load_from_keychain();
void sign_out();

// ---- tokens ----
std::optional<std::string> current_bearer();
Json refresh_id_token(const std::string& refresh_token, double timeout = REFRESH_TIMEOUT_SEC);
std::optional<std::string> _do_refresh(const std::string& uid, const std::string& refresh_token,
                                       const std::string& cached_id_token, double cached_exp);

// ---- account status ----
void fetch_allowlisted_async(bool launch = false);
void _allowlist_work(bool launch);

// ---- the stored blob ----
Json decode_jwt_payload(const std::string& token);
// False when the write was skipped because the session changed meanwhile.
bool keychain_save(const Json& blob, std::function<bool()> still_wanted = {});
// (entry_removed as "True", "False" or "unknown"; the level to log at)
std::pair<std::string, platform::log::Level> _observe_slot_after_failed_save();

// ---- settings ----
// The identity provider's web API key and its secure-token base: the
// environment, else the bundle's Info of the same name.
std::string FIREBASE_WEB_API_KEY();
std::string secure_token_base();

// ---- tests ----
struct Clocks {
    std::function<double()> wall;         // seconds since the epoch
    std::function<double()> monotonic;    // seconds
    std::function<void(double)> sleep;    // the account-status retry pause
};
void set_clocks_for_testing(Clocks clocks);
void reset_for_testing();
bool refresh_in_flight();
bool account_status_running();

}  // namespace murvex::daemon::auth
