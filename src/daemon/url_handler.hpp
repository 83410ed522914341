// URLs of the application's own scheme, routed by host alone to the callback
// registered for it. A URL whose host has no callback yet is queued (up to
// MAX_PENDING, oldest dropped first) and replayed when the host registers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace murvex::daemon::url_handler {

using Params = std::map<std::string, std::vector<std::string>>;
// The full URL as delivered and its query: every key, values in order, blanks kept.
using Callback = std::function<void(const std::string& url, const Params& params)>;

inline constexpr std::size_t MAX_PENDING = 64;

// Puts the receiver of delivered URLs in place; a second call does nothing.
void install();
void register_(const std::string& host, Callback callback);
// Routes a URL as if the system had delivered it. Throws on a malformed authority.
void dispatch(const std::string& url);
// The system's delivery: logs the receipt, dispatches, and never throws.
void handle_get_url(const std::string& url);

// The lower-cased host, or "" when the URL has no authority.
std::string _host_of(const std::string& url);
// The query parsed: keys in order of first appearance.
std::vector<std::pair<std::string, std::vector<std::string>>> _parse_query_ordered(const std::string& url);
Params _parse_query(const std::string& url);
// The URL for a log line: every key with a value as "key=***", no fragment.
std::string _redact_url(const std::string& url);

void reset_for_testing();

}  // namespace murvex::daemon::url_handler
