// A stand-in of the Cloudflare API v4 on loopback, written from its documented behaviour: zones
// found by name, TXT records created (an identical one is refused), listed by type and name, and
// deleted by id, every call refused unless it carries "Authorization: Bearer <token>" with the
// account's token. Errors come as Cloudflare sends them: {"success": false, "errors": [{"code", "message"}]}.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "support/provider_api_standin.hpp"

namespace ombri::test {

struct CloudflareRecord {
    std::string id;
    std::string zone_id;
    std::string name;
    std::string content;
    int ttl = 0;
};

// What the Cloudflare stand-in keeps beside its records.
struct CloudflareAccount {
    std::string token;
    std::map<std::string, std::string> zones;  // name -> id
    std::function<void(const CloudflareRecord&)> on_created{};
    std::function<void(const CloudflareRecord&)> on_deleted{};
    std::chrono::milliseconds create_delay{0};
    bool hold = false;
    int next_id = 1;
};

class CloudflareStandin : public ProviderApiStandin<CloudflareRecord, CloudflareAccount> {
public:
    // Called, outside the stand-in's lock, after a record has been created or deleted.
    using RecordHook = std::function<void(const CloudflareRecord&)>;

    CloudflareStandin(std::string token, std::map<std::string, std::string> zones_by_name);

    void on_created(RecordHook hook) { hold()->own.on_created = std::move(hook); }
    // Creates arrive at once and take effect (the record made, the answer sent) `delay` later.
    void answer_creates_late(std::chrono::milliseconds delay) { hold()->own.create_delay = delay; }
    // Every answer from now on sends its head and then waits for release_answers(), as a
    // provider that hangs; the stand-in's end releases them too.
    void hold_answers() { hold()->own.hold = true; }
    void release_answers() { server().release(); }
    void on_deleted(RecordHook hook) { hold()->own.on_deleted = std::move(hook); }

private:
    StandinAnswer answer(const StandinRequest& request);
    StandinAnswer answer_now(const StandinRequest& request);
};

}  // namespace ombri::test
