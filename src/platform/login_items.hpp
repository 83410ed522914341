// Login items: launch agents that the application registers by the name of a
// property list it carries in its bundle (`Resources/LaunchAgents/<name>`).
// The system's own record of a registration is an agent file under
// `<Library>/LaunchAgents/Login Items/`; a record whose name ends in
// ".pending" awaits the user's approval.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace murvex::platform::login_items {

enum class Status : int {
    NotRegistered = 0,
    Enabled = 1,
    RequiresApproval = 2,
    NotFound = 3,  // the bundle carries no agent of that name
};

class AgentService {
public:
    AgentService(std::string plist_name, std::filesystem::path bundled_plist);

    const std::string& plist_name() const { return plist_name_; }
    // Throws std::filesystem::filesystem_error when the record cannot be read.
    Status status() const;
    // Writes the record from the bundled property list; false with `error` set on failure.
    bool register_agent(std::string* error = nullptr);
    // Removes the record (approved or pending); false with `error` set when none existed or removal failed.
    bool unregister_agent(std::string* error = nullptr);

    std::filesystem::path record_path() const;
    std::filesystem::path pending_record_path() const;

private:
    std::string plist_name_;
    std::filesystem::path bundled_plist_;
};

// `<Library>/LaunchAgents/Login Items`.
std::filesystem::path records_dir();

// The service for an agent of the running bundle; none outside a bundle or for
// a name that is not a plain file name.
std::optional<AgentService> agent_service(const std::string& plist_name);

}  // namespace murvex::platform::login_items
