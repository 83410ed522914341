// The user's secret store: one generic secret per (service, account) pair.
// The Linux store is the Secret Service (libsecret) on the session bus; a
// fake in memory stands in for unit tests. Calls block: callers run them on
// a worker of their own, never on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace murvex::platform::secret_store {

// Status codes, shaped like the ones the callers know.
inline constexpr int OK = 0;
inline constexpr int ITEM_NOT_FOUND = -25300;
inline constexpr int DUPLICATE_ITEM = -25299;
inline constexpr int STORE_FAILED = -25293;      // the store refused or is locked
inline constexpr int NOT_AVAILABLE = -25291;     // no store on the bus

// A failure inside the store's client library (not a refusal by the store).
class StoreError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct LoadResult {
    int status = ITEM_NOT_FOUND;
    std::optional<std::string> value;  // none when absent or empty
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Adds the item, or replaces its value when it exists. Returns a status.
    virtual int save(const std::string& service, const std::string& account, const std::string& secret) = 0;
    virtual LoadResult load(const std::string& service, const std::string& account) = 0;
    // OK when removed; ITEM_NOT_FOUND when there was nothing.
    virtual int remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service over libsecret, on the session bus named by
// DBUS_SESSION_BUS_ADDRESS. Items are stored in the default collection and
// never prompt: a locked collection answers STORE_FAILED.
std::shared_ptr<SecretStore> make_libsecret_store();

// The process's store (libsecret unless a test installs another).
std::shared_ptr<SecretStore> current();
void set_current(std::shared_ptr<SecretStore> store);

// An in-memory store for tests; every call may be stalled or scripted.
class FakeSecretStore : public SecretStore {
public:
    int save(const std::string& service, const std::string& account, const std::string& secret) override;
    LoadResult load(const std::string& service, const std::string& account) override;
    int remove(const std::string& service, const std::string& account) override;

    using Hook = std::function<std::optional<int>(const std::string& call)>;
    // Runs before every call with the call's name ("save", "load", "remove");
    // may block, throw or return a status that replaces the call's own. Set
    // under the lock: a worker thread may be reading it at that moment.
    void set_hook(Hook hook);
    std::optional<std::string> value(const std::string& service, const std::string& account);
    void put(const std::string& service, const std::string& account, const std::string& secret);
    int calls(const std::string& call);

private:
    std::optional<int> run_hook(const std::string& call);
    std::mutex mu_;
    Hook hook_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::map<std::string, int> calls_;
};

}  // namespace murvex::platform::secret_store
