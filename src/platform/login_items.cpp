/*
 * Manages a launch agent's registration as plist files in the Login Items folder under the library
 * root. An AgentService pairs a plist name with its copy in the main bundle's resources:
 * registering copies the bundled bytes to the record path and removes any pending record,
 * unregistering removes both files, and status reports which of the files exist.
 */
#include "platform/login_items.hpp"

#include "platform/bundle.hpp"
#include "platform/fs.hpp"

namespace murvex::platform::login_items {
namespace stdfs = std::filesystem;

namespace {

// A plist name must never reach outside the records folder.
bool is_plain_name(const std::string& name) {
    // Rejects empty names, "." and "..", and any name holding a slash or NUL, so records_dir() /
    // name stays directly inside the folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

AgentService::AgentService(std::string plist_name, stdfs::path bundled_plist)
    : plist_name_(std::move(plist_name)), bundled_plist_(std::move(bundled_plist)) {}

stdfs::path AgentService::record_path() const { return records_dir() / plist_name_; }

stdfs::path AgentService::pending_record_path() const { return records_dir() / (plist_name_ + ".pending"); }

Status AgentService::status() const {
    // Order decides: a missing bundled plist gives NotFound even when a record exists, and the
    // full record outranks a pending one.
    if (!stdfs::is_regular_file(bundled_plist_)) return Status::NotFound;
    if (stdfs::is_regular_file(record_path())) return Status::Enabled;
    if (stdfs::is_regular_file(pending_record_path())) return Status::RequiresApproval;
    return Status::NotRegistered;
}

bool AgentService::register_agent(std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    // A read that yields nothing fails before any record is written.
    auto bytes = fs::read_file(bundled_plist_, 1 << 20);
    if (!bytes) return fail("no launch agent named " + plist_name_ + " in the bundle");
    if (!fs::atomic_write(record_path(), *bytes)) return fail("could not write " + record_path().string());
    std::error_code ec;
    // The pending record is removed only after the full record is written, so a failed write
    // leaves both files as they were; a missing pending file is not an error.
    stdfs::remove(pending_record_path(), ec);
    return true;
}

bool AgentService::unregister_agent(std::string* error) {
    std::error_code ec;
    bool removed = stdfs::remove(record_path(), ec);
    if (ec) {
        if (error) *error = ec.message();
        return false;
    }
    // Both files are removed; the call succeeds when at least one existed, and an error from
    // either removal stops it with ec's message.
    removed = stdfs::remove(pending_record_path(), ec) || removed;
    if (ec) {
        if (error) *error = ec.message();
        return false;
    }
    if (!removed && error) *error = "launch agent " + plist_name_ + " is not registered";
    return removed;
}

stdfs::path records_dir() { return fs::library_root() / "LaunchAgents" / "Login Items"; }

// No main bundle or an unsafe name gives nullopt; the bundled file's existence is not checked
// here, and status reports NotFound for it.
std::optional<AgentService> agent_service(const std::string& plist_name) {
    const bundle::Bundle* main = bundle::main_bundle();
    if (!main || !is_plain_name(plist_name)) return std::nullopt;
    return AgentService(plist_name, main->resources() / "LaunchAgents" / plist_name);
}

}  // namespace murvex::platform::login_items
