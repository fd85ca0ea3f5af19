// A stand-in of the Cloudflare API v4 on loopback, written from its documented behaviour: zones
// found by name, TXT records created (an identical one is refused), listed by type and name, and
// deleted by id, every call refused unless it carries "Authorization: Bearer <token>" with the
// account's token. Errors come as Cloudflare sends them: {"success": false, "errors": [{"code", "message"}]}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_standin.hpp"

namespace ombri::test {

struct CloudflareRecord {
    std::string id;
    std::string zone_id;
    std::string name;
    std::string content;
    int ttl = 0;
};

class CloudflareStandin {
public:
    // Called, outside the stand-in's lock, after a record has been created or deleted.
    using RecordHook = std::function<void(const CloudflareRecord&)>;

    CloudflareStandin(std::string token, std::map<std::string, std::string> zones_by_name);

    // The base URL to give the client: ".../client/v4".
    std::string base_url() const { return m_server.url("/client/v4"); }

    void on_created(RecordHook hook) { m_on_created = std::move(hook); }
    // Creates arrive at once and take effect (the record made, the answer sent) `delay` later.
    void answer_creates_late(std::chrono::milliseconds delay) { m_create_delay = delay; }
    // Every answer from now on sends its head and then waits for release_answers(), as a
    // provider that hangs; the stand-in's end releases them too.
    void hold_answers() { m_hold = true; }
    void release_answers() { m_server.release(); }
    void on_deleted(RecordHook hook) { m_on_deleted = std::move(hook); }

    void add_record(CloudflareRecord record);
    std::vector<CloudflareRecord> records() const;
    std::vector<StandinRequest> requests() const { return m_server.requests(); }
    // Problems found in the requests (a malformed body, a wrong header), for the test to check.
    std::vector<std::string> faults() const;

private:
    StandinAnswer answer(const StandinRequest& request);
    StandinAnswer answer_now(const StandinRequest& request);

    std::string m_token;
    std::map<std::string, std::string> m_zones;  // name -> id
    RecordHook m_on_created;
    RecordHook m_on_deleted;
    std::atomic<std::chrono::milliseconds> m_create_delay{std::chrono::milliseconds(0)};
    std::atomic<bool> m_hold{false};
    mutable std::mutex m_mutex;
    std::vector<CloudflareRecord> m_records;
    std::vector<std::string> m_faults;
    int m_next_id = 1;
    HttpStandin m_server;
};

}  // namespace ombri::test
