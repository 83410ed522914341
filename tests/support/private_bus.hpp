// A private D-Bus daemon for one test, started with the session
// configuration (anyone may own any name). Tests point the session or the
// system bus address at it.
#pragma once

#include <string>

namespace murvex::testkit {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    int pid_ = 0;
};

}  // namespace murvex::testkit
