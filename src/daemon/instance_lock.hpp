// Microphone ownership between the flavours: production always wins. A
// production instance announces itself with the sentinel file holding its
// process id; a development instance defers while production is alive.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "daemon/services.hpp"

namespace murvex::daemon::instance_lock {

// Asks the platform whether a process of the production bundle runs:
// true, false, or none when the query cannot run.
using ProdQuery = std::function<std::optional<bool>()>;

// The default query: the running processes whose executable lies in a bundle
// with the production identifier.
std::optional<bool> prod_app_running();
void set_prod_query_for_testing(ProdQuery query);

bool should_claim_prod_active(bool is_dev);

// Writes the sentinel through "<path>.tmp" and one rename, then installs the
// exit hook and the SIGTERM and SIGINT handlers. Failures are logged.
void claim_prod_active(const std::filesystem::path& sentinel);
void release_prod_active();

bool should_defer_to_prod(const std::filesystem::path& sentinel);
bool should_defer_capture(bool is_dev, const std::filesystem::path& sentinel);
void warm_capture_if_owned(services::CaptureProvider& provider, bool is_dev, const std::filesystem::path& sentinel);
std::optional<long> read_prod_pid(const std::filesystem::path& sentinel);

}  // namespace murvex::daemon::instance_lock
