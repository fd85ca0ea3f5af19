// What the stand-ins of the DNS providers' APIs share: an HttpStandin on loopback whose answers
// follow one API's rules, the TXT records the account holds, the faults found in the requests
// (a wrong header, a body not in its form) for the test to check, and the API's own state, all
// under one lock. A stand-in derives from it and keeps no members of its own: everything its
// answers touch lives here, before the server, which stops first.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_standin.hpp"

namespace ombri::test {

template <typename Record, typename Own>
class ProviderApiStandin {
public:
    // The base URL to give the client.
    std::string base_url() const { return m_server.url(m_base_path); }
    std::vector<StandinRequest> requests() const { return m_server.requests(); }
    // Problems found in the requests, for the test to check.
    std::vector<std::string> faults() const { return hold()->faults; }
    void add_record(Record record) { hold()->records.push_back(std::move(record)); }
    std::vector<Record> records() const { return hold()->records; }

protected:
    struct Books {
        std::vector<Record> records;
        std::vector<std::string> faults;
        Own own;
    };

    // The books, under the stand-in's lock for as long as this lives.
    class Held {
    public:
        Books* operator->() const { return m_books; }

    private:
        friend ProviderApiStandin;
        Held(std::mutex& mutex, Books& books) : m_lock(mutex), m_books(&books) {}

        std::unique_lock<std::mutex> m_lock;
        Books* m_books;
    };

    // `base_path` follows the server's address in base_url(); `handler` answers each request.
    ProviderApiStandin(std::string base_path, Own own, HttpStandin::Handler handler)
        : m_base_path(std::move(base_path)), m_books{{}, {}, std::move(own)}, m_server(std::move(handler))
    {
    }

    Held hold() const { return Held(m_mutex, m_books); }
    HttpStandin& server() { return m_server; }

private:
    std::string m_base_path;
    mutable std::mutex m_mutex;
    mutable Books m_books;
    HttpStandin m_server;
};

}  // namespace ombri::test
