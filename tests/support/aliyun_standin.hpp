// A stand-in of the Aliyun DNS API, version 2015-01-09, on loopback, written from its documented
// behaviour: it checks the common parameters, recomputes the signature of every request
// (signature version 1.0) and refuses a wrong one, a reused nonce or an unknown key as the API
// does; it adds, lists (by host key word, in pages) and deletes the account's TXT records.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/provider_api_standin.hpp"

namespace ombri::test {

struct AliyunRecord {
    std::string id;
    std::string domain;
    std::string rr;
    std::string type;
    std::string value;
};

// Base64 of HMAC-SHA1 over `data`: the stand-in's own signature, apart from the client's.
std::string hmac_sha1_base64(const std::string& key, const std::string& data);

// What the Aliyun stand-in keeps beside its records.
struct AliyunAccount {
    std::string key_id;
    std::string key_secret;
    std::set<std::string> domains;
    // The parameters of every request, decoded, in the order they came.
    std::vector<std::map<std::string, std::string>> params{};
    std::set<std::string> nonces{};
    bool endless = false;
    int next_id = 100;
};

class AliyunStandin : public ProviderApiStandin<AliyunRecord, AliyunAccount> {
public:
    AliyunStandin(std::string key_id, std::string key_secret, std::set<std::string> domains);

    std::vector<std::map<std::string, std::string>> params() const { return hold()->own.params; }
    // From now on every page of a listing is its first, under a TotalCount without end.
    void never_end_listings() { hold()->own.endless = true; }

private:
    StandinAnswer answer(const StandinRequest& request);
};

}  // namespace ombri::test
