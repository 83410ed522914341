/*
 * Sends synthetic events through telemetry to exercise the reporting pipeline. One function raises
 * and catches an ordinary exception and also captures a message; the other hands a built exception
 * record to the fatal-exception capture. Each leaves a breadcrumb first and ends with an optional
 * notification.
 */
#include "daemon/sentry_debug.hpp"

#include <stdexcept>

#include "daemon/telemetry.hpp"
#include "platform/log.hpp"

namespace murvex::daemon::sentry_debug {

void send_test_app_exception(const Notify& notify) {
    const auto log = platform::log::get_logger("murvex");
    telemetry::breadcrumb("debug", "test event triggered from menu", "warning");
    // Thrown and caught locally so log.exception runs while an exception is being handled.
    try {
        throw std::runtime_error("Sentry pipeline test from desktop debug menu");
    } catch (const std::runtime_error&) {
        log.exception("sentry test event");
        telemetry::capture_message("Sentry pipeline test (capture_message)", "info");
    }
    // An empty Notify is skipped.
    if (notify) notify("Murvex", "Sentry test", "Test event dispatched - check dashboard.");
}

void send_test_ns_exception(const Notify& notify) {
    const auto log = platform::log::get_logger("murvex");
    telemetry::breadcrumb("debug", "NSException test triggered", "warning");
    // Built, never thrown: it has no call stack.
    crash_reports::ExceptionInfo exception;
    exception.name = "MurvexTestNSException";
    exception.reason = "synthetic NSException for handler payload verification";
    telemetry::capture_fatal_exception(exception);
    log.info("NSException test capture returned");
    if (notify) notify("Murvex", "Sentry NSException test", "Captured - check dashboard for MurvexTestNSException.");
}

}  // namespace murvex::daemon::sentry_debug
