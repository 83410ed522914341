// The account whose history is in scope: held in memory only, set by the
// application object at start-up and on every change of the signed-in account.
#pragma once

#include <optional>
#include <string>

namespace murvex::data::account_scope {

// The uid signed in now, or none. Any thread; never blocks for longer than an assignment.
std::optional<std::string> current() noexcept;
void set_current(const std::optional<std::string>& uid);

// Records once, for good, which account owns the rows that have no account.
// Development builds never write it. A database error is logged and swallowed.
void claim_history(const std::string& uid) noexcept;

}  // namespace murvex::data::account_scope
