// A login-entry facility that records each call ("enable", "disable") and can be made to fail.
#pragma once

#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace ombri::test {

class RecordingAutostart : public platform::Autostart {
public:
    std::vector<std::string> calls;
    bool fail = false;

    Expected<void, std::string> enable() override { return record("enable"); }
    Expected<void, std::string> disable() override { return record("disable"); }

private:
    Expected<void, std::string> record(const char* call)
    {
        calls.push_back(call);
        if (fail)
            return unexpected(std::string("entry is read-only"));
        return {};
    }
};

}  // namespace ombri::test
