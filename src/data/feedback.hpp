// The one entry point of the Feedback page: checks the text and the sign-in,
// sends through the cloud client and turns its failures into messages the
// page shows as they are. Blocks for one HTTPS request; call it off the main
// thread. Logs on "murvex" (never the feedback text).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace murvex::data::feedback {

inline constexpr std::size_t FEEDBACK_TEXT_MAX_LEN = 4000;  // characters of the trimmed text

class FeedbackError : public std::runtime_error {
public:
    explicit FeedbackError(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause(std::move(cause)) {}
    std::exception_ptr cause;
};

// Returns the service's id for the feedback ("" when it gave none).
std::string send_feedback(const std::optional<std::string>& text, const std::optional<std::string>& bearer);

std::string _current_app_version();

}  // namespace murvex::data::feedback
