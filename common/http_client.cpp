#include "common/http_client.hpp"

#include "common/ascii.hpp"
#include "common/main_thread.hpp"
#include "common/openssl_errors.hpp"
#include "common/openssl_owner.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ombri::http {
namespace {

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class Exchange;

struct Transfer {
    Response response;
    std::size_t max_body = 0;
    bool body_over_limit = false;
    CURL* handle = nullptr;
    const std::function<bool(const Response&, std::string_view)>* sink = nullptr;
    std::size_t sunk = 0;
    bool sink_stopped = false;
    Exchange* exchange = nullptr;
    std::string ca_error;
    bool send_once = false;
    // The times libcurl has been about to send the request, one more for each new connection it
    // tried after a kept-alive one turned out closed.
    int sends = 0;
    bool resend_refused = false;
};

// Called each time the request is about to go out on a connection; a second time only when the
// first connection broke before any answer came.
int on_before_send(void* user, char*, char*, int, int)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (++transfer->sends > 1 && transfer->send_once) {
        transfer->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim or redirect response came before; keep only the last.
        transfer->response.headers.clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    transfer->response.headers.push_back({std::string(name), std::string(value)});
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (*transfer->sink) {
        if (transfer->sunk + n > transfer->max_body) {
            transfer->body_over_limit = true;
            return 0;
        }
        transfer->sunk += n;
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        transfer->response.status = static_cast<int>(status);
        if (!(*transfer->sink)(transfer->response, std::string_view(data, n))) {
            transfer->sink_stopped = true;
            return 0;
        }
        return n;
    }
    if (transfer->response.body.size() + n > transfer->max_body) {
        transfer->body_over_limit = true;
        return 0;
    }
    transfer->response.body.append(data, n);
    return n;
}

// The trust of one configuration: the system's roots plus an optional extra root file.
using StorePtr = OpenSslOwner<X509_STORE, X509_STORE_free>;

// Where the system's roots are found. The hashed directory is preferred: OpenSSL reads from it
// only the root a chain needs, when it needs it, while the bundle file costs tens of
// milliseconds and about a megabyte to parse whole. The bundle is read (once per process, its
// certificates shared by every store built afterwards) only where no hashed directory exists.
struct SystemRoots {
    std::string directory;
    std::vector<OpenSslOwner<X509, X509_free>> certificates;
    std::string error;
};

// Whether `path` is a directory holding at least one hashed link ("<8 hex digits>.<digit>").
bool is_hashed_root_directory(const char* path)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 10 && name[8] == '.' &&
            std::all_of(name.begin(), name.begin() + 8, [](unsigned char c) { return std::isxdigit(c) != 0; }) &&
            std::all_of(name.begin() + 9, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return true;
    }
    return false;
}

const SystemRoots& system_roots()
{
    static const SystemRoots* roots = [] {
        auto* out = new SystemRoots();
        std::unique_ptr<CURL, CurlFree> probe(curl_easy_init());
        char* file = nullptr;
        char* directory = nullptr;
        if (probe) {
            curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file);
            curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &directory);
        }
        // OpenSSL's own override of the directory comes first, as its default paths have it.
        const char* chosen = std::getenv(X509_get_default_cert_dir_env());
        if (!chosen || !*chosen)
            chosen = directory && *directory ? directory : X509_get_default_cert_dir();
        const std::string root_directory = chosen;
        if (is_hashed_root_directory(root_directory.c_str())) {
            out->directory = root_directory;
            return out;
        }
        StorePtr store(X509_STORE_new());
        bool loaded = false;
        if (store && file)
            loaded = X509_STORE_load_file(store.get(), file) == 1;
        else if (store)
            loaded = X509_STORE_set_default_paths(store.get()) == 1;
        if (!loaded) {
            out->error = std::string("cannot load the system's trusted roots") + (file ? std::string(" from ") + file : "") +
                         ": " + drain_openssl_errors();
        } else {
            STACK_OF(X509)* all = X509_STORE_get1_all_certs(store.get());
            for (int i = 0; all && i < sk_X509_num(all); ++i)
                out->certificates.emplace_back(sk_X509_value(all, i));
            sk_X509_free(all);  // the certificates now belong to `out`
        }
        ERR_clear_error();
        return out;
    }();
    return *roots;
}

// Reads every certificate of a PEM file into the store; an error text, or empty on success.
std::string add_root_file(X509_STORE* store, const std::string& path)
{
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return "cannot open trusted root file " + path;
    int added = 0;
    while (true) {
        OpenSslOwner<X509, X509_free> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        if (X509_STORE_add_cert(store, cert.get()) != 1)
            return "cannot add trusted root: " + drain_openssl_errors();
        ++added;
    }
    ERR_clear_error();  // the end of the file shows up as a PEM "no start line" error
    if (added == 0)
        return "no certificate in trusted root file " + path;
    return {};
}

Expected<StorePtr, std::string> build_store(const std::string& extra_ca_file, bool with_system_roots)
{
    StorePtr store(X509_STORE_new());
    if (!store)
        return unexpected("cannot create a certificate store: " + drain_openssl_errors());
    if (with_system_roots) {
        const SystemRoots& roots = system_roots();
        if (!roots.error.empty())
            return unexpected(roots.error);
        for (const auto& cert : roots.certificates)
            if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
                return unexpected("cannot add a system root: " + drain_openssl_errors());
        if (!roots.directory.empty() && X509_STORE_load_path(store.get(), roots.directory.c_str()) != 1)
            return unexpected("cannot use the trusted root directory " + roots.directory + ": " +
                              drain_openssl_errors());
    }
    if (!extra_ca_file.empty())
        if (std::string error = add_root_file(store.get(), extra_ca_file); !error.empty())
            return unexpected(error);
    // The flags libcurl sets on the stores it builds itself: chains are built from the trusted
    // store first, and an intermediate in it counts as an anchor.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// Whether a trust configuration holds the system's roots, which extra root file it adds, and
// which version of it: a file that is replaced gets a configuration of its own.
struct TrustKey {
    std::string file;
    bool system_roots = true;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const TrustKey&) const = default;
};

TrustKey trust_key(const std::string& file, bool system_roots)
{
    TrustKey key{file, system_roots};
    struct stat info {};
    if (!file.empty() && ::stat(file.c_str(), &info) == 0) {
        key.device = info.st_dev;
        key.inode = info.st_ino;
        key.size = info.st_size;
        key.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    return key;
}

// "scheme://host:port" of a URL, the part that decides which connections can serve it.
std::string origin_of(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    auto path = url.find_first_of("/?#", scheme_end + 3);
    std::string origin(url.substr(0, path));
    return ascii_lower(origin);
}

// The exchange of one trust configuration, shared by every request of the process that trusts
// the same roots: the certificate store, a share of DNS answers and TLS sessions, and the easy
// handles that are idle between requests with their open connections.
//
// libcurl's shared connection cache is not safe across threads, so connections stay in the
// easy handle that opened them: a handle serves one request at a time, on one thread, and
// goes back to the idle list afterwards, where the next request to the same origin finds it.
class Exchange {
public:
    explicit Exchange(TrustKey key) : m_key(std::move(key)) {}
    ~Exchange()
    {
        // Every handle is idle here (a request holds the exchange while it runs), and each
        // must leave the share before the share can go.
        for (auto& idle : m_idle)
            curl_easy_cleanup(idle.handle);
        if (m_share)
            curl_share_cleanup(m_share);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const TrustKey& key() const { return m_key; }

    // A handle that has served `origin` before when one is idle, else a new one.
    CURL* take(const std::string& origin)
    {
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
                if (std::find(it->origins.begin(), it->origins.end(), origin) == it->origins.end())
                    continue;
                CURL* handle = it->handle;
                m_origins.emplace(handle, std::move(it->origins));
                m_idle.erase(it);
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (handle && share())
            curl_easy_setopt(handle, CURLOPT_SHARE, m_share);
        return handle;
    }

    // Keeps the handle for later requests; beyond the bound the longest idle one is closed.
    void give_back(CURL* handle, const std::string& origin)
    {
        std::vector<CURL*> closed;
        {
            std::lock_guard lock(m_mutex);
            std::vector<std::string> origins;
            if (auto it = m_origins.find(handle); it != m_origins.end()) {
                origins = std::move(it->second);
                m_origins.erase(it);
            }
            std::erase(origins, origin);
            origins.insert(origins.begin(), origin);
            if (origins.size() > k_origins_per_handle)
                origins.resize(k_origins_per_handle);
            m_idle.push_front({handle, std::move(origins)});
            while (m_idle.size() > k_idle_handles) {
                closed.push_back(m_idle.back().handle);
                m_idle.pop_back();
            }
        }
        for (CURL* old : closed)
            curl_easy_cleanup(old);
    }

    // The store of this configuration, built at the first TLS connection that needs it.
    Expected<X509_STORE*, std::string> store()
    {
        std::lock_guard lock(m_store_mutex);
        if (!m_store) {
            auto built = OMBRI_TRY(build_store(m_key.file, m_key.system_roots));
            m_store = std::move(built);
        }
        return m_store.get();
    }

private:
    struct Idle {
        CURL* handle;
        // The origins it has connections to, the latest first.
        std::vector<std::string> origins;
    };
    static constexpr std::size_t k_idle_handles = 8;
    static constexpr std::size_t k_origins_per_handle = 4;

    // The share is made with the first handle; without one, handles keep their own caches.
    bool share()
    {
        std::lock_guard lock(m_mutex);
        if (m_share)
            return true;
        CURLSH* share = curl_share_init();
        if (!share)
            return false;
        bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Exchange::lock) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Exchange::unlock) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!ok) {
            curl_share_cleanup(share);
            return false;
        }
        m_share = share;
        return true;
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Exchange*>(user)->m_share_locks[lock_index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Exchange*>(user)->m_share_locks[lock_index(data)].unlock();
    }
    static std::size_t lock_index(curl_lock_data data)
    {
        auto index = static_cast<std::size_t>(data);
        return index < CURL_LOCK_DATA_LAST ? index : 0;
    }

    const TrustKey m_key;
    std::mutex m_mutex;
    std::deque<Idle> m_idle;
    std::map<CURL*, std::vector<std::string>> m_origins;
    CURLSH* m_share = nullptr;
    std::mutex m_share_locks[CURL_LOCK_DATA_LAST];
    std::mutex m_store_mutex;
    StorePtr m_store;
};

// The exchanges by trust configuration. Never destroyed: a job thread may still run a request
// when the process exits.
struct Exchanges {
    std::mutex mutex;
    // The most recently used first; a process has one or two, tests a few more.
    std::deque<std::shared_ptr<Exchange>> by_trust;
    static constexpr std::size_t k_kept = 4;

    std::shared_ptr<Exchange> find(const std::string& extra_ca_file, bool system_roots)
    {
        TrustKey key = trust_key(extra_ca_file, system_roots);
        std::lock_guard lock(mutex);
        auto it = std::find_if(by_trust.begin(), by_trust.end(), [&](const auto& e) { return e->key() == key; });
        std::shared_ptr<Exchange> exchange;
        if (it != by_trust.end()) {
            exchange = *it;
            by_trust.erase(it);
        } else {
            exchange = std::make_shared<Exchange>(std::move(key));
        }
        by_trust.push_front(exchange);
        // A dropped exchange closes its handles when its last running request ends.
        while (by_trust.size() > k_kept)
            by_trust.pop_back();
        return exchange;
    }
};

Exchanges& exchanges()
{
    static auto* all = new Exchanges();
    return *all;
}

// Gives the configuration's store to each new TLS connection in place of the one libcurl made,
// which is left empty (no CA file or directory is set on the handle).
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    auto store = transfer->exchange->store();
    if (!store) {
        transfer->ca_error = store.error();
        return CURLE_SSL_CACERT_BADFILE;
    }
    if (X509_STORE_up_ref(*store) != 1) {
        transfer->ca_error = "cannot share the certificate store";
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), *store);
    return CURLE_OK;
}

constexpr std::string_view k_lost_answer_kind = "connection error (IO error)";

std::string kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
        return "aborted";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "dns error";
    case CURLE_COULDNT_CONNECT:
        return "connection error";
    case CURLE_OPERATION_TIMEDOUT:
        return "operation timed out";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return "tls error";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return std::string(k_lost_answer_kind);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "invalid url";
    default:
        return "request error";
    }
}

thread_local AbortScope* t_abort_scope = nullptr;

// Why a URL is not sent, empty when it may be. libcurl takes the URL as a C string, so a NUL
// would silently cut it short, and other control characters have no place in a URL either.
std::string refused_url(std::string_view url)
{
    if (auto at = utf8::first_ascii_control(url))
        return "control character at offset " + std::to_string(*at);
    return {};
}

using UrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool has_scheme(std::string_view reference)
{
    const auto colon = reference.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(reference[0])))
        return false;
    return std::all_of(reference.begin() + 1, reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

Expected<std::string, std::string> resolve_reference(std::string_view base, std::string_view reference)
{
    if (auto at = utf8::first_ascii_control(reference))
        return unexpected("control character at offset " + std::to_string(*at));
    if (has_scheme(reference))
        return std::string(reference);
    // libcurl resolves these two against the base's directory instead of the base itself.
    if (reference.empty() || reference.front() == '#')
        return std::string(base.substr(0, base.find('#'))) + std::string(reference);
    if (utf8::first_ascii_control(base))
        return unexpected(std::string("the base URL holds a control character"));
    UrlPtr url(curl_url());
    if (!url)
        return unexpected(std::string("out of memory"));
    const std::string base_text(base);
    const std::string reference_text(reference);
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(), 0); code != CURLUE_OK)
        return unexpected(std::string("unusable base URL: ") + curl_url_strerror(code));
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, reference_text.c_str(), 0); code != CURLUE_OK)
        return unexpected(std::string(curl_url_strerror(code)));
    char* resolved = nullptr;
    if (CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &resolved, 0); code != CURLUE_OK)
        return unexpected(std::string(curl_url_strerror(code)));
    std::string out(resolved);
    curl_free(resolved);
    return out;
}

bool is_lost_answer(std::string_view failure)
{
    return failure.starts_with(k_lost_answer_kind);
}

bool is_https_url(std::string_view url)
{
    if (utf8::first_ascii_control(url) || !has_scheme(url))
        return false;
    // libcurl also reads "https:/host" and "https:///host" as naming a host; RFC 3986 does not.
    const std::string_view authority = url.substr(url.find(':') + 1);
    if (!authority.starts_with("//") || authority.size() < 3 || authority[2] == '/')
        return false;
    UrlPtr parsed(curl_url());
    const std::string text(url);
    char* scheme = nullptr;
    char* host = nullptr;
    const bool parsed_ok = parsed && curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
                           curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                           curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    const bool https = parsed_ok && iequals(scheme, "https") && *host != '\0';
    curl_free(scheme);
    curl_free(host);
    return https;
}

// The progress callback's view of the calling thread's scope.
struct AbortCheck {
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* scope = static_cast<AbortScope*>(user);
        if (!scope->should_abort())
            return 0;
        scope->mark_aborted();
        return 1;
    }
};

AbortScope::AbortScope(std::function<bool()> abort) : m_abort(std::move(abort)), m_outer(t_abort_scope)
{
    t_abort_scope = this;
}

AbortScope::AbortScope(CarriedFrom carried) : m_origin(carried.origin), m_outer(t_abort_scope)
{
    t_abort_scope = this;
}

AbortScope* AbortScope::current()
{
    return t_abort_scope;
}

bool AbortScope::should_abort() const
{
    if (m_origin)
        return m_origin->should_abort();
    return m_abort && m_abort();
}

void AbortScope::mark_aborted()
{
    m_aborted = true;
    if (m_origin)
        m_origin->mark_aborted();
}

bool AbortScope::abort_wait()
{
    if (!should_abort())
        return false;
    mark_aborted();
    return true;
}

AbortScope::~AbortScope()
{
    t_abort_scope = m_outer;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

const std::string* Response::header(std::string_view name) const
{
    for (const auto& h : headers)
        if (iequals(h.name, name))
            return &h.value;
    return nullptr;
}

namespace {

// One request's use of an idle or new handle of its exchange; the handle goes back when the
// request ends, with its connections, and with none of this request's settings.
class Lease {
public:
    Lease(std::shared_ptr<Exchange> exchange, std::string origin)
        : m_exchange(std::move(exchange)), m_origin(std::move(origin)), m_handle(m_exchange->take(m_origin))
    {
    }
    ~Lease()
    {
        if (!m_handle)
            return;
        curl_easy_reset(m_handle);
        m_exchange->give_back(m_handle, m_origin);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* handle() const { return m_handle; }
    Exchange& exchange() const { return *m_exchange; }

private:
    std::shared_ptr<Exchange> m_exchange;
    std::string m_origin;
    CURL* m_handle;
};

}  // namespace

Expected<Response, std::string> send(const Request& request)
{
    expect_off_main_thread("an HTTP request");
    global_init();
    if (std::string refused = refused_url(request.url); !refused.empty())
        return unexpected("invalid url: " + refused);
    Lease lease(exchanges().find(request.extra_ca_file, request.system_roots), origin_of(request.url));
    if (!lease.handle())
        return unexpected(std::string("request error: cannot create a curl handle"));
    CURL* h = lease.handle();

    Transfer transfer;
    transfer.max_body = request.max_body_bytes;
    transfer.exchange = &lease.exchange();
    transfer.handle = h;
    transfer.sink = &request.body_sink;
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistFree> header_list;
    for (const auto& header : request.headers) {
        std::string line = header.name + ": " + header.value;
        curl_slist* appended = curl_slist_append(header_list.get(), line.c_str());
        if (!appended)
            return unexpected(std::string("request error: out of memory"));
        header_list.release();
        header_list.reset(appended);
    }

    bool ok = true;
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
    if (request.connect_timeout.count() > 0)
        set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())));
    if (request.stall_timeout.count() > 0) {
        set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
        set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count())));
    }
    // Only the web's own schemes, for the first request as for every redirect: a URL from a
    // peer must never make libcurl open a local file or speak another protocol.
    // A redirect never leaves https for plain http, where anyone on the way could answer; plain
    // http goes on only from plain http (a stand-in on loopback).
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    const bool from_https = request.url.size() >= 6 && iequals(std::string_view(request.url).substr(0, 6), "https:");
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, from_https ? "https" : "http,https"));
    if (request.max_redirects > 0) {
        set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
        set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects));
    }
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
    if (header_list)
        set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));
    switch (request.method) {
    case Method::Get:
        set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
        break;
    case Method::Head:
        set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
        break;
    case Method::Post:
        set(curl_easy_setopt(h, CURLOPT_POST, 1L));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
        break;
    case Method::Delete:
        set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"));
        break;
    }
    if (AbortScope* scope = t_abort_scope) {
        set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
        set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortCheck::on_progress));
        set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, scope));
    }
    // The exchange's shared store replaces what libcurl would load for every new connection.
    set(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context));
    set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer));
    transfer.send_once = request.send_once;
    set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_before_send));
    set(curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer));
    if (!ok)
        return unexpected(std::string("request error: cannot configure the request"));

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);

    if (code == CURLE_OK)
        return std::move(transfer.response);
    if (transfer.resend_refused)
        return unexpected(std::string(k_lost_answer_kind) +
                          ": the connection closed before the answer came, and the request is not sent again");
    std::string description = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (!transfer.ca_error.empty())
        description = transfer.ca_error + " (" + description + ")";
    // A redirect that libcurl would not follow to its scheme is no answer.
    if (status != 0 && code == CURLE_UNSUPPORTED_PROTOCOL)
        return unexpected(std::string("invalid url: a redirect from ") + (from_https ? "https" : "http") +
                          " to another scheme is not followed (" + description + ")");
    if (status != 0) {
        // The status and headers came; only the body failed.
        transfer.response.body.clear();
        if (transfer.body_over_limit)
            transfer.response.body_error = "body larger than " + std::to_string(request.max_body_bytes) + " bytes";
        else if (transfer.sink_stopped)
            transfer.response.body_error = "the receiver stopped the transfer";
        else
            transfer.response.body_error = kind_of(code) + ": " + description;
        return std::move(transfer.response);
    }
    return unexpected(kind_of(code) + ": " + description);
}

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

std::optional<std::string> url_path(std::string_view url)
{
    // libcurl reads the text up to its first NUL, which would make another URL of it.
    if (url.find('\0') != std::string_view::npos)
        return std::nullopt;
    UrlPtr handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* part = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PATH, &part, 0) != CURLUE_OK)
        return std::nullopt;
    std::unique_ptr<char, CurlTextFree> path(part);
    return std::string(path.get());
}

}  // namespace ombri::http
