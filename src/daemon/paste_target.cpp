/*
 * Reads what holds keyboard focus, sorts it into present, absent or unknown, and maps that
 * together with the Accessibility grant to an overlay outcome. read_focused_target is the only
 * step that touches the desktop: it fills a FocusProbe with the core fields (err, role, settable),
 * then adds best-effort diagnostic extras and the frontmost application. classify_target and
 * delivery_outcome are pure and use only the core fields. probe chains all three steps.
 * probe_and_log does the same, logs every field on one warning line and returns the class rather
 * than the outcome.
 */
#include "daemon/paste_target.hpp"

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "platform/log.hpp"

namespace murvex::daemon::paste_target {
namespace {

namespace desktop = platform::desktop;

// Seconds handed to set_messaging_timeout before the focused element is read.
constexpr double MESSAGING_TIMEOUT_S = 0.3;

const platform::log::Logger& logger() {
    static const platform::log::Logger l = platform::log::get_logger("murvex.paste_target");
    return l;
}

// Renders an optional the way the probe line prints it: empty as None, a bool as True or False,
// anything else through fmt.
template <typename T>
std::string text(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, bool>) return *v ? "True" : "False";
    else return fmt::format("{}", *v);
}

// Diagnostic reads: each on its own, none may touch the core fields.
void gather_extras(desktop::Desktop& d, const desktop::ElementRef& element, FocusProbe& p) {
    // Each read sits in its own try, so one failing attribute leaves only its own field empty and
    // the remaining reads are still tried.
    try {
        p.subrole = d.copy_string_attribute(element, desktop::AX_SUBROLE).value;
    } catch (...) {
    }
    try {
        // Measured where it lives: a document-sized value is never copied here.
        auto shape = d.value_shape(element, desktop::AX_VALUE);
        // The value fields are set only when the read succeeded and reported a value; otherwise
        // value_readable stays false.
        if (shape.err == AX_SUCCESS && shape.has_value) {
            p.value_readable = true;
            p.value_type = shape.type_name;
            p.value_len = shape.length;
        }
    } catch (...) {
    }
    try {
        auto n = d.copy_integer_attribute(element, desktop::AX_NUMBER_OF_CHARACTERS);
        if (n.err == AX_SUCCESS) p.numchars = n.value;
    } catch (...) {
    }
    try {
        auto parent = d.copy_element_attribute(element, desktop::AX_PARENT);
        // The parent's role is read only when a non-null parent element came back.
        if (parent.value && *parent.value) p.parent_role = d.copy_string_attribute(*parent.value, desktop::AX_ROLE).value;
    } catch (...) {
    }
}

void gather_frontmost_app(desktop::Desktop& d, FocusProbe& p) {
    try {
        // When there is no frontmost application, both app fields stay empty.
        if (auto app = d.frontmost_application()) {
            p.app_bundle = app->bundle_id;
            p.app_name = app->name;
        }
    } catch (...) {
    }
}

}  // namespace

const std::set<std::string>& EDITABLE_ROLES() {
    static const std::set<std::string> roles{"AXComboBox", "AXSearchField", "AXSecureTextField", "AXTextArea",
                                             "AXTextField"};
    return roles;
}

const std::set<std::string>& CONCRETE_NONEDITABLE_ROLES() {
    static const std::set<std::string> roles{
        "AXButton",      "AXCell",        "AXCheckBox", "AXColorWell",   "AXDisclosureTriangle", "AXImage",
        "AXLink",        "AXList",        "AXMenu",     "AXMenuBar",     "AXMenuBarItem",        "AXMenuItem",
        "AXOutline",     "AXPopUpButton", "AXRadioButton", "AXRow",      "AXSheet",              "AXSlider",
        "AXStaticText",  "AXStepper",     "AXTabGroup", "AXTable",       "AXToolbar",            "AXWindow"};
    return roles;
}

FocusProbe empty_probe() { return FocusProbe{}; }

FocusProbe read_focused_target() {
    FocusProbe p = empty_probe();
    desktop::ElementRef element;
    try {
        auto& d = desktop::current();
        d.set_messaging_timeout(MESSAGING_TIMEOUT_S);
        auto focused = d.focused_element();
        // err is the focus read's error code, and it drives classification even when no element
        // came back.
        p.err = focused.err;
        // Without a focused element only the application is recorded; role and settable stay
        // empty, so classify_target decides on err alone.
        if (!focused.value || !*focused.value) {
            gather_frontmost_app(d, p);
            return p;
        }
        element = *focused.value;
        auto role = d.copy_string_attribute(element, desktop::AX_ROLE);
        auto settable = d.is_attribute_settable(element, desktop::AX_VALUE);
        p.role = role.value;
        // A failed settable query also yields false rather than empty, while its error code is
        // kept in settable_err. For example, a button whose query fails gets settable false and
        // can classify as absent.
        p.settable = settable.err == AX_SUCCESS && settable.value.value_or(false);
        p.settable_err = settable.err;
    } catch (...) {
        // Any exception discards the partial results: the empty probe carries AX_CANNOT_COMPLETE,
        // which classifies as unknown.
        return empty_probe();
    }
    auto& d = desktop::current();
    // The extras and the app are read outside the try, each one guarded inside its own helper.
    gather_extras(d, element, p);
    gather_frontmost_app(d, p);
    return p;
}

// Checks run in order and the first match wins. A settable value or an editable role is present
// whatever err says. Any error code, including no value, is unknown, and so is a success without a
// role. Absent needs a known non-editable role and settable exactly false. Example: err 0,
// AXButton, settable false gives absent; the same with settable empty gives unknown.
std::string classify_target(int err, const std::optional<std::string>& role, std::optional<bool> settable) {
    if (settable == true) return FocusTargetClass::PRESENT;
    if (role && EDITABLE_ROLES().count(*role)) return FocusTargetClass::PRESENT;
    if (err == AX_NO_VALUE) return FocusTargetClass::UNKNOWN;
    if (err == AX_SUCCESS && !role) return FocusTargetClass::UNKNOWN;
    if (err != AX_SUCCESS) return FocusTargetClass::UNKNOWN;
    if (role && CONCRETE_NONEDITABLE_ROLES().count(*role) && settable == false) return FocusTargetClass::ABSENT;
    return FocusTargetClass::UNKNOWN;
}

// Without paste permission the outcome is plain whatever the target. Otherwise only absent becomes
// cross; present and unknown both show green.
std::string delivery_outcome(bool can_paste, const std::string& target) {
    if (!can_paste) return PasteOutcome::PLAIN;
    if (target == FocusTargetClass::ABSENT) return PasteOutcome::CROSS;
    return PasteOutcome::GREEN;
}

std::string probe(bool can_paste) {
    const FocusProbe p = read_focused_target();
    return delivery_outcome(can_paste, classify_target(p.err, p.role, p.settable));
}

namespace {

// The placeholders must stay in step with probe_args: fourteen values, with the app bundle and app
// name joined by a bar.
constexpr const char* PROBE_TEMPLATE =
    "PASTE_TARGET_PROBE err={} role={} subrole={} settable={} settable_err={} value_readable={} value_type={} "
    "value_len={} numchars={} parent_role={} app={}|{} -> class={} outcome={}";

// Optional fields go through text, so missing ones print as None; err is always printed as a
// number.
std::vector<std::string> probe_args(const FocusProbe& p, const std::string& cls, const std::string& outcome) {
    return {std::to_string(p.err), text(p.role),       text(p.subrole),     text(p.settable),
            text(p.settable_err),  p.value_readable ? "True" : "False",    text(p.value_type),
            text(p.value_len),     text(p.numchars),   text(p.parent_role), text(p.app_bundle),
            text(p.app_name),      cls,                outcome};
}

}  // namespace

// Builds the same line that probe_and_log writes, from the same template and the same arguments.
std::string format_probe_line(const FocusProbe& p, const std::string& cls, const std::string& outcome) {
    return platform::log::format_template(PROBE_TEMPLATE, probe_args(p, cls, outcome));
}

std::string probe_and_log(bool can_paste) {
    const FocusProbe p = read_focused_target();
    const std::string cls = classify_target(p.err, p.role, p.settable);
    const std::string outcome = delivery_outcome(can_paste, cls);
    const auto a = probe_args(p, cls, outcome);
    logger().warning(PROBE_TEMPLATE, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                     a[13]);
    // Returns the class, unlike probe, which returns the outcome.
    return cls;
}

}  // namespace murvex::daemon::paste_target
