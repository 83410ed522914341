// The session slot in the user's secret store. Every store call runs on one
// worker thread ("murvex-keychain"); callers wait at most KEYCHAIN_TIMEOUT_SEC,
// and after one wait runs out the worker is given up for the rest of the
// process (the wedge latch), so a hung store costs one wait, never a freeze.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace murvex::daemon::keychain {

using Json = nlohmann::ordered_json;

// Fixed at first use from the build flavour.
const std::string& KEYCHAIN_SERVICE();         // "murvex-session" or "murvex-session-dev"
const std::string& LEGACY_KEYCHAIN_SERVICE();  // "murvex-auth" or "murvex-auth-dev"
inline const std::string KEYCHAIN_ACCOUNT = "default";
inline constexpr double KEYCHAIN_TIMEOUT_SEC = 5.0;
inline constexpr int ERR_SEC_ITEM_NOT_FOUND = -25300;
inline constexpr int ERR_SEC_DUPLICATE_ITEM = -25299;
// `save` did not write because its precondition no longer held.
inline constexpr int SAVE_SKIPPED = 1;

// "timed out", or "failed: " and an error type name.
class KeychainUnavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The stored form of a session: members in their order, ", " and ": "
// between them, non-ASCII written as \u escapes.
std::string serialize_blob(const Json& blob);

// Writes the item and returns the store's status (0: written). `still_wanted`
// runs on the worker right before the write; false skips it (SAVE_SKIPPED),
// so a write queued before a sign-out cannot bring the session back.
int save(const std::string& payload, const std::string& service = KEYCHAIN_SERVICE(),
         const std::string& account = KEYCHAIN_ACCOUNT, std::function<bool()> still_wanted = {});

// The stored object, or none for every reason it cannot be read. A value
// that is JSON but not an object counts as unreadable.
std::optional<Json> load(const std::string& service = KEYCHAIN_SERVICE(),
                         const std::string& account = KEYCHAIN_ACCOUNT);

// Removes the item; true when it is gone (removed, or was not there).
bool delete_(const std::string& service = KEYCHAIN_SERVICE(), const std::string& account = KEYCHAIN_ACCOUNT);

bool wedged();

// The item of earlier versions: read, delete, and the one-time move onto
// the current item (add first, read back, delete last).
std::optional<Json> _legacy_read(const std::string& service, const std::string& account);
bool delete_legacy_item(const std::string& service = LEGACY_KEYCHAIN_SERVICE(),
                        const std::string& account = KEYCHAIN_ACCOUNT);
std::optional<Json> migrate_legacy_session(const std::string& service = KEYCHAIN_SERVICE(),
                                           const std::string& account = KEYCHAIN_ACCOUNT,
                                           const std::string& legacy_service = LEGACY_KEYCHAIN_SERVICE());

// Runs `fn` on the worker and waits; throws its error, or KeychainUnavailable.
void _on_worker(std::function<void()> fn);

// Tests: a fresh worker and latch, and a shorter wait. A job still stuck on
// the old worker stays there.
void reset_for_testing(double timeout_sec = KEYCHAIN_TIMEOUT_SEC);
// Tests: jobs waiting behind the one that runs.
std::size_t queued_for_testing();

}  // namespace murvex::daemon::keychain
