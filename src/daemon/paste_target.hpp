// What has keyboard focus at the paste instant, and what the overlay should
// show for it. Only the reader touches the desktop; the classifier and the
// outcome mapping are pure.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace murvex::daemon::paste_target {

namespace FocusTargetClass {
inline constexpr const char* PRESENT = "present";
inline constexpr const char* ABSENT = "absent";
inline constexpr const char* UNKNOWN = "unknown";
}  // namespace FocusTargetClass

namespace PasteOutcome {
inline constexpr const char* GREEN = "green";
inline constexpr const char* CROSS = "cross";
inline constexpr const char* PLAIN = "plain";
}  // namespace PasteOutcome

inline constexpr int AX_SUCCESS = 0;
inline constexpr int AX_NO_VALUE = -25212;
inline constexpr int AX_CANNOT_COMPLETE = -25204;
inline constexpr int AX_API_DISABLED = -25211;

const std::set<std::string>& EDITABLE_ROLES();
const std::set<std::string>& CONCRETE_NONEDITABLE_ROLES();

// One read of the focused element. Never holds the element's value text.
struct FocusProbe {
    int err = AX_CANNOT_COMPLETE;
    std::optional<std::string> role;
    std::optional<bool> settable;
    std::optional<std::string> subrole;
    std::optional<int> settable_err;
    bool value_readable = false;
    std::optional<std::string> value_type;
    std::optional<long> value_len;
    std::optional<long> numchars;
    std::optional<std::string> parent_role;
    std::optional<std::string> app_bundle;
    std::optional<std::string> app_name;
};

FocusProbe empty_probe();
FocusProbe read_focused_target();
std::string classify_target(int err, const std::optional<std::string>& role, std::optional<bool> settable);
std::string delivery_outcome(bool can_paste, const std::string& target);
std::string probe(bool can_paste);
std::string probe_and_log(bool can_paste);

// The diagnostic line of probe_and_log.
std::string format_probe_line(const FocusProbe& p, const std::string& cls, const std::string& outcome);

}  // namespace murvex::daemon::paste_target
