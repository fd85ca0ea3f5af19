#include "common/http_client.hpp"

#include "common/openssl_errors.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

namespace ombri::http {
namespace {

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    Response response;
    std::size_t max_body = 0;
    bool body_over_limit = false;
    CURL* handle = nullptr;
    const std::function<bool(const Response&, std::string_view)>* sink = nullptr;
    std::size_t sunk = 0;
    bool sink_stopped = false;
    const std::string* extra_ca_file = nullptr;
    std::string ca_error;
};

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

// Adds the certificates of the extra root file to the store that already holds the system roots.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(transfer->extra_ca_file->c_str(), "rb"));
    if (!file) {
        transfer->ca_error = "cannot open trusted root file " + *transfer->extra_ca_file;
        return CURLE_SSL_CACERT_BADFILE;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    while (true) {
        std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            transfer->ca_error = "cannot add trusted root: " + drain_openssl_errors();
            return CURLE_SSL_CACERT_BADFILE;
        }
        ++added;
    }
    ERR_clear_error();  // the end of the file shows up as a PEM "no start line" error
    if (added == 0) {
        transfer->ca_error = "no certificate in trusted root file " + *transfer->extra_ca_file;
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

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
        return "connection error (IO error)";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "invalid url";
    default:
        return "request error";
    }
}

thread_local AbortScope* t_abort_scope = nullptr;

}  // namespace

// The progress callback's view of the calling thread's scope.
struct AbortCheck {
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* scope = static_cast<AbortScope*>(user);
        if (!scope->m_abort())
            return 0;
        scope->m_aborted = true;
        return 1;
    }
};

AbortScope::AbortScope(std::function<bool()> abort) : m_abort(std::move(abort)), m_outer(t_abort_scope)
{
    t_abort_scope = this;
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
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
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

Expected<Response, std::string> send(const Request& request)
{
    global_init();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle)
        return unexpected(std::string("request error: cannot create a curl handle"));
    CURL* h = handle.get();

    Transfer transfer;
    transfer.max_body = request.max_body_bytes;
    transfer.extra_ca_file = &request.extra_ca_file;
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
    if (request.max_redirects > 0) {
        set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
        set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects));
        set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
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
    if (!request.system_roots) {
        set(curl_easy_setopt(h, CURLOPT_CAINFO, request.extra_ca_file.c_str()));
        set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
    } else if (!request.extra_ca_file.empty()) {
        set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context));
        set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer));
    }
    if (!ok)
        return unexpected(std::string("request error: cannot configure the request"));

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);

    if (code == CURLE_OK)
        return std::move(transfer.response);
    std::string description = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (!transfer.ca_error.empty())
        description = transfer.ca_error + " (" + description + ")";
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

}  // namespace ombri::http
