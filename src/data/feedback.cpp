/*
 * Checks the feedback text and the sign-in before any network work, sends the trimmed text with
 * the app version through the cloud client, and rethrows each recognised cloud failure as a
 * FeedbackError that keeps the original exception as its cause; any other exception passes through
 * unchanged.
 */
#include "data/feedback.hpp"

#include "data/murvex_cloud.hpp"
#include "data/text.hpp"
#include "data/version.hpp"
#include "platform/log.hpp"

namespace murvex::data::feedback {

std::string _current_app_version() { return version::app_version(); }

// The checks run in a fixed order (blank text, then length as counted by text::code_points rather
// than in bytes, then sign-in), so blank feedback is reported even when signed out.
std::string send_feedback(const std::optional<std::string>& text, const std::optional<std::string>& bearer) {
    const std::string trimmed = text::trim(text.value_or(""));
    if (trimmed.empty()) throw FeedbackError("Feedback is empty.");
    const std::size_t length = text::code_points(trimmed);
    if (length > FEEDBACK_TEXT_MAX_LEN)
        throw FeedbackError("Feedback is too long (" + std::to_string(length) + " > " +
                            std::to_string(FEEDBACK_TEXT_MAX_LEN) + ").");
    if (!bearer || bearer->empty()) throw FeedbackError("Sign in to send feedback.");

    const auto log = platform::log::get_logger("murvex");
    std::string id;
    try {
        id = murvex_cloud::send_feedback(trimmed, bearer, _current_app_version());
    } catch (const murvex_cloud::CloudAuthError&) {
        throw FeedbackError("Murvex session expired. Sign in again.", std::current_exception());
    } catch (const murvex_cloud::CloudNoAccessError&) {
        throw FeedbackError("Access blocked", std::current_exception());
    } catch (const murvex_cloud::CloudTransientError& e) {
        log.warning("feedback network error: {}", e.what());
        throw FeedbackError("Could not send. Check your connection.", std::current_exception());
    } catch (const murvex_cloud::CloudClientError& e) {
        throw FeedbackError(e.user_message.empty() ? "Could not send." : e.user_message, std::current_exception());
    }
    log.info("feedback sent id={}", id.empty() ? "?" : id);
    return id;
}

}  // namespace murvex::data::feedback
