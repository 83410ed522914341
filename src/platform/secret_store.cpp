/*
 * Implements the process's secret store over libsecret, plus an in-memory fake. LibsecretStore
 * makes each call synchronously with one fixed schema, whose service and account string attributes
 * identify the item, and maps any GError to a status through status_of. current() hands out one
 * shared store under a mutex, creating the libsecret store on first use unless set_current
 * installed another. FakeSecretStore keeps items in a map keyed by the pair and counts every call
 * by name. Its hook may replace a call's status before the map is touched.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>


namespace murvex::platform::secret_store {
namespace {

// Built once as a function-local static and returned by address, so every call passes libsecret
// the same schema; the entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.murvex.Session",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// The store's error, reduced to a status; its message never reaches a log
// line because a client library may echo what it was given.
int status_of(GError* error) {
    // Takes ownership of the error and frees it, so callers must not touch it afterwards. Bus and
    // I/O errors mean no store answered and become NOT_AVAILABLE; any other error becomes
    // STORE_FAILED.
    const bool no_service = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
    g_error_free(error);
    return no_service ? NOT_AVAILABLE : STORE_FAILED;
}

class LibsecretStore : public SecretStore {
public:
    int save(const std::string& service, const std::string& account, const std::string& secret) override {
        GError* error = nullptr;
        const std::string label = service + " (" + account + ")";
        const gboolean stored =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                       &error, "service", service.c_str(), "account", account.c_str(), nullptr);
        // An error outranks the returned flag; a false flag with no error still counts as
        // STORE_FAILED.
        if (error) return status_of(error);
        return stored ? OK : STORE_FAILED;
    }

    LoadResult load(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                    account.c_str(), nullptr);
        if (error) return {status_of(error), std::nullopt};
        // No error and no string means no item matched both attributes.
        if (!secret) return {ITEM_NOT_FOUND, std::nullopt};
        std::string value(secret);
        secret_password_free(secret);
        // A stored empty secret comes back as OK with no value, the same answer the fake gives.
        if (value.empty()) return {OK, std::nullopt};
        return {OK, std::move(value)};
    }

    int remove(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
        if (error) return status_of(error);
        // False with no error means nothing matched.
        return removed ? OK : ITEM_NOT_FOUND;
    }
};

struct Current {
    std::mutex mu;
    std::shared_ptr<SecretStore> store;
};

Current& current_slot() {
    // Allocated and never deleted, so no destructor runs for the slot at exit while other threads
    // may still call current().
    static auto* c = new Current;
    return *c;
}

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

std::shared_ptr<SecretStore> current() {
    auto& c = current_slot();
    std::lock_guard lock(c.mu);
    if (!c.store) c.store = make_libsecret_store();
    return c.store;
}

void set_current(std::shared_ptr<SecretStore> store) {
    auto& c = current_slot();
    std::lock_guard lock(c.mu);
    c.store = std::move(store);
}

// ---- fake -------------------------------------------------------------------

void FakeSecretStore::set_hook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

std::optional<int> FakeSecretStore::run_hook(const std::string& call) {
    Hook h;
    {
        std::lock_guard lock(mu_);
        ++calls_[call];
        // The hook is copied under the lock and called after the lock is released, so a hook that
        // blocks does not hold up set_hook, value or calls from other threads. Every call is
        // counted, whether or not a hook is set.
        h = hook_;
    }
    return h ? h(call) : std::nullopt;
}

int FakeSecretStore::save(const std::string& service, const std::string& account, const std::string& secret) {
    if (auto status = run_hook("save")) return *status;
    std::lock_guard lock(mu_);
    items_[{service, account}] = secret;
    return OK;
}

LoadResult FakeSecretStore::load(const std::string& service, const std::string& account) {
    if (auto status = run_hook("load")) return {*status, std::nullopt};
    std::lock_guard lock(mu_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return {ITEM_NOT_FOUND, std::nullopt};
    if (it->second.empty()) return {OK, std::nullopt};
    return {OK, it->second};
}

int FakeSecretStore::remove(const std::string& service, const std::string& account) {
    if (auto status = run_hook("remove")) return *status;
    std::lock_guard lock(mu_);
    return items_.erase({service, account}) ? OK : ITEM_NOT_FOUND;
}

std::optional<std::string> FakeSecretStore::value(const std::string& service, const std::string& account) {
    std::lock_guard lock(mu_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void FakeSecretStore::put(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard lock(mu_);
    items_[{service, account}] = secret;
}

int FakeSecretStore::calls(const std::string& call) {
    std::lock_guard lock(mu_);
    return calls_[call];
}

}  // namespace murvex::platform::secret_store
