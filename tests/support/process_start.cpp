// Linked into every test program as an object of its own, so it is never
// dropped: each starts the way the murvex executable's main() does.
#include "platform/thread.hpp"

namespace {

// Ahead of every static constructor, so nothing has touched OpenSSL yet.
__attribute__((constructor(101))) void start_like_the_application() {
    murvex::platform::keep_crypto_state_at_exit();
}

}  // namespace
