// A stand-in of the DNSPod API on loopback from its documented behaviour: POST /<Action> with a
// form; the login token "<id>,<token>" in the form; every answer's status object tells how it
// went ("1" success, "-1" login failed, "6" domain id wrong, "10" no records for Record.List).
// Every request must carry exactly the client's two headers and a body that is the canonical
// form: fields in byte order of their names, values encoded by RFC 3986.
#pragma once

#include <string>
#include <vector>

#include "support/provider_api_standin.hpp"

namespace ombri::test {

struct DnspodRecord {
    std::string id;
    std::string domain;
    std::string sub_domain;
    std::string type;
    std::string value;
};

// What the DNSPod stand-in keeps beside its records.
struct DnspodAccount {
    std::string login_token;  // "<id>,<token>"
    std::vector<std::string> domains;
    int next_id = 500;
};

class DnspodStandin : public ProviderApiStandin<DnspodRecord, DnspodAccount> {
public:
    DnspodStandin(const std::string& token_id, const std::string& token, std::vector<std::string> domains);

private:
    StandinAnswer answer(const StandinRequest& request);
};

}  // namespace ombri::test
