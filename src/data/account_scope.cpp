/*
 * Keeps the signed-in uid in a process-wide slot guarded by a mutex, and records the first history
 * claimant in the database's meta table.
 */
#include "data/account_scope.hpp"

#include <mutex>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "data/config.hpp"
#include "platform/log.hpp"

namespace murvex::data::account_scope {
namespace {

struct Scope {
    std::mutex mu;
    std::optional<std::string> uid;
};

Scope& scope() {
    // Never freed, so current stays callable during static teardown.
    static auto* s = new Scope;
    return *s;
}

}  // namespace

std::optional<std::string> current() noexcept {
    auto& s = scope();
    std::lock_guard lock(s.mu);
    return s.uid;
}

void set_current(const std::optional<std::string>& uid) {
    auto& s = scope();
    std::lock_guard lock(s.mu);
    s.uid = uid;
}

void claim_history(const std::string& uid) noexcept {
    if (config::IS_DEV()) return;
    try {
        // Opens a fresh connection on each call, waiting up to 5000 ms for a busy database.
        SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
        SQLite::Transaction transaction(conn);
        // OR IGNORE keeps the first claimant: a later call with another uid leaves the stored
        // value as it is.
        SQLite::Statement insert(conn, "INSERT OR IGNORE INTO meta (key, value) VALUES ('history_claimant', ?)");
        insert.bind(1, uid);
        insert.exec();
        transaction.commit();
    } catch (const SQLite::Exception&) {
        platform::log::get_logger("murvex.account_scope")
            .log_exc(platform::log::Level::WARNING, std::current_exception(), "history claim failed");
    } catch (...) {
        platform::log::get_logger("murvex.account_scope").exception("history claim failed");
    }
}

}  // namespace murvex::data::account_scope
