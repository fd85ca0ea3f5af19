#include "quillet/cert.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>

#include "common/openssl_errors.hpp"
#include "common/openssl_owner.hpp"
#include "quillet/util.hpp"

namespace quillet {
namespace {

using ombri::OpenSslOwner;

// OPENSSL_free is a macro.
void free_openssl(void* p)
{
    OPENSSL_free(p);
}

void free_extensions(STACK_OF(X509_EXTENSION) * exts)
{
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

// Rust-style debug notation of an optional text: Some("...") or None.
std::string debug_status(const std::optional<std::string>& status)
{
    if (!status)
        return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *status) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\")";
}

Result<GENERAL_NAMES*> build_names(const std::vector<std::string>& names)
{
    OpenSslOwner<GENERAL_NAMES, GENERAL_NAMES_free> list(sk_GENERAL_NAME_new_null());
    if (!list)
        return fail("SubjectAlternativeName::build", ombri::drain_openssl_errors("unknown OpenSSL error"));
    for (const auto& name : names) {
        OpenSslOwner<GENERAL_NAME, GENERAL_NAME_free> entry(GENERAL_NAME_new());
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (!entry || !text || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
            ASN1_IA5STRING_free(text);
            return fail("SubjectAlternativeName::build", ombri::drain_openssl_errors("unknown OpenSSL error"));
        }
        GENERAL_NAME_set0_value(entry.get(), GEN_DNS, text);
        if (sk_GENERAL_NAME_push(list.get(), entry.get()) <= 0)
            return fail("SubjectAlternativeName::build", ombri::drain_openssl_errors("unknown OpenSSL error"));
        entry.release();
    }
    return list.release();
}

}  // namespace

Result<PrivateKey> create_rsa_key(std::uint32_t bits, const std::function<bool()>& stop)
{
    OpenSslOwner<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    OpenSslOwner<BIGNUM, BN_free> exponent(BN_new());
    EVP_PKEY* raw = nullptr;
    if (ctx && stop) {
        // OpenSSL calls this for the candidates of each prime; 0 ends the generation.
        EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<std::function<bool()>*>(&stop));
        EVP_PKEY_CTX_set_cb(ctx.get(), [](EVP_PKEY_CTX* asking) {
            return (*static_cast<const std::function<bool()>*>(EVP_PKEY_CTX_get_app_data(asking)))() ? 0 : 1;
        });
    }
    if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    return PrivateKey(raw);
}

Result<PrivateKey> create_p384_key()
{
    OpenSslOwner<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), SN_secp384r1) != 1 ||
        EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    return PrivateKey(raw);
}

Result<std::vector<std::uint8_t>> build_csr(const PrivateKey& key, const std::vector<std::string>& names)
{
    OpenSslOwner<X509_REQ, X509_REQ_free> req(X509_REQ_new());
    if (!req || X509_REQ_set_pubkey(req.get(), key.get()) != 1)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    auto list = build_names(names);
    if (!list)
        return ombri::unexpected(std::move(list).error());
    OpenSslOwner<GENERAL_NAMES, GENERAL_NAMES_free> general_names(*list);
    OpenSslOwner<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509V3_EXT_i2d(NID_subject_alt_name, 0, general_names.get()));
    if (!extension)
        return fail("SubjectAlternativeName::build", ombri::drain_openssl_errors("unknown OpenSSL error"));
    OpenSslOwner<STACK_OF(X509_EXTENSION), free_extensions> extensions(sk_X509_EXTENSION_new_null());
    // Only an allocation failure gets here.
    if (!extensions || sk_X509_EXTENSION_push(extensions.get(), extension.get()) <= 0)
        return fail("Stack::push", ombri::drain_openssl_errors("unknown OpenSSL error"));
    extension.release();
    if (X509_REQ_add_extensions(req.get(), extensions.get()) != 1)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    int length = i2d_X509_REQ(req.get(), nullptr);
    if (length <= 0)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509_REQ(req.get(), &cursor) != length)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    return der;
}

Result<std::string> private_key_to_pkcs8_pem(const PrivateKey& key)
{
    OpenSslOwner<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length > 0 ? length : 0));
}

Result<PrivateKey> private_key_from_pkcs8_pem(std::string_view pem)
{
    OpenSslOwner<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    // An empty pass phrase callback result keeps an encrypted key from prompting.
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    return key;
}

bool is_order_not_ready(const Error& error)
{
    return error.text().starts_with("urn:ietf:params:acme:error:orderNotReady");
}

namespace {

constexpr std::string_view kStatusText = "Order is in status: ";

Result<ValidOrder> order_status_failure(const ApiOrder& order)
{
    return ombri::unexpected(order_status_error(order));
}

}  // namespace

Error order_status_error(const ApiOrder& order)
{
    std::string text = std::string(kStatusText) + debug_status(order.status);
    if (order.error)
        text += ": " + format_problem(*order.error);
    return Error(std::move(text));
}

bool is_order_refused(const ApiOrder& order)
{
    return order.status && *order.status == "invalid";
}

bool is_order_refused(const Error& error)
{
    const std::string refused = std::string(kStatusText) + debug_status(std::string("invalid"));
    const std::string& text = error.text();
    return text.starts_with(refused) && (text.size() == refused.size() || text.compare(refused.size(), 2, ": ") == 0);
}

namespace {

// After the authority has taken the finalize request: `answered` is the order as last read, when
// that read tells; `wish` the wait its answer asked for.
Result<ValidOrder> wait_until_issued(std::optional<ApiOrder> answered, std::optional<std::chrono::milliseconds> wish,
                                     std::string url, AcmeAccount account, PrivateKey key,
                                     std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                                     const PollPacing& pacing)
{
    if (answered && answered->status && *answered->status == "valid")
        return ValidOrder{std::move(*answered), std::move(url), std::move(account), std::move(key)};
    // An order that the authority has started to sign is read again once it has had a moment, or
    // the longer one it asks for.
    if (answered && answered->status && *answered->status == "processing" &&
        !pacing.sleep(std::max(kDecisionAllowance, std::min(interval, wish.value_or(std::chrono::milliseconds(0))))))
        return fail(std::string(kPollStopped));

    const auto deadline = pacing.now() + timeout;
    PollBackoff backoff(interval);
    while (true) {
        std::optional<std::chrono::milliseconds> retry_after;
        auto order = fetch_order(account, url, pacing, retry_after);
        if (!order) {
            if (auto ended = pause_after_failed_read(std::move(order).error(), backoff, pacing, deadline))
                return ombri::unexpected(std::move(*ended));
            continue;
        }
        const auto& status = order->order.status;
        if (status && *status == "processing") {
            // The authority gets a bounded time; an order that never leaves "processing" must
            // not hold the job's worker for ever.
            if (pacing.now() >= deadline)
                return fail("Order is in status: " + debug_status(status) + " after waiting " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s");
            if (!pacing.sleep(backoff.next(retry_after)))
                return fail(std::string(kPollStopped));
            continue;
        }
        if (status && *status == "valid")
            return ValidOrder{std::move(order->order), std::move(order->url), std::move(order->account),
                              std::move(key)};
        return order_status_failure(order->order);
    }
}

}  // namespace

Result<ValidOrder> finalize_order(ReadyOrder ready, PrivateKey key, const std::vector<std::string>& names,
                                  std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                                  const PollPacing& pacing, AcmeOrder* last_read)
{
    auto der = build_csr(key, names);
    if (!der)
        return ombri::unexpected(std::move(der).error());
    Json payload = Json::object();
    payload["csr"] = base64url(std::span<const std::uint8_t>(*der));
    // A finalize request whose answer was lost may have been taken, and a second one would be
    // refused or spend another certificate: it is sent once, and the order tells what became of it.
    RetryLimits once;
    once.lost_answer_attempts = 1;
    // The order as the finalize request left it, when its answer reads as one.
    Result<ApiOrder> answered = fail("no answer");
    // The wait that the answer asks for before the order is read.
    std::optional<std::chrono::milliseconds> wish;
    for (int sent = 1;; ++sent) {
        auto response = signed_post(ready.account->transport, ready.order.finalize, payload, JwsForm::Kid, once);
        if (response) {
            // The answer is the order itself: when the authority has issued at once, no fetch
            // follows. Any other answer (or one that does not read as an order) leaves it to the
            // fetches below.
            wish = retry_after_of(*response, pacing);
            answered = read_json_body<ApiOrder>(std::move(*response));
            if (answered)
                if (auto checked = check_order_urls(*answered); !checked)
                    return ombri::unexpected(std::move(checked).error());
            break;
        }
        const bool lost = is_lost_answer(response.error());
        // orderNotReady after a lost answer: the earlier request was taken. A busy authority may
        // have taken the request all the same before it answered.
        if (!lost && !is_order_not_ready(response.error()) && !is_server_busy(response.error()))
            return ombri::unexpected(std::move(response).error());
        std::optional<std::chrono::milliseconds> unused;
        auto order = fetch_order(ready.account, ready.url, pacing, unused);
        if (!order)
            return ombri::unexpected(std::move(response).error());
        if (last_read)
            *last_read = *order;
        const auto& status = order->order.status;
        if (status && (*status == "processing" || *status == "valid")) {
            answered = std::move(order->order);
            break;
        }
        if (is_order_refused(order->order))
            return order_status_failure(order->order);
        // Still ready: the request never reached the authority, and goes again, signed anew.
        if (!(lost && status && *status == "ready" && sent < 2))
            return ombri::unexpected(std::move(response).error());
    }
    return wait_until_issued(answered ? std::optional<ApiOrder>(std::move(*answered)) : std::nullopt, wish,
                             std::move(ready.url), std::move(ready.account), std::move(key), interval, timeout,
                             pacing);
}

Result<ValidOrder> wait_for_issuance(AcmeOrder order, PrivateKey key, std::chrono::milliseconds interval,
                                     std::chrono::milliseconds timeout, const PollPacing& pacing)
{
    return wait_until_issued(std::move(order.order), std::nullopt, std::move(order.url), std::move(order.account),
                             std::move(key), interval, timeout, pacing);
}

namespace {

// The share of the download's bound that one read of the certificate may take, and the least it
// is given: a body that trickles in ends its read and leaves the rest of the bound to the reads
// after it.
constexpr int kReadsInDownloadBound = 4;
constexpr std::chrono::milliseconds kShortestReadBound{1000};

constexpr std::string_view kNoChain = "the certificate answer holds no readable chain: ";
constexpr std::string_view kTimedOut = "httpReqError: operation timed out";
constexpr std::string_view kNoConnection = "httpReqError: connection error";

// Why `body` holds no chain that can be read, if it holds none: no PEM block at all, a block cut
// short or broken, or a CERTIFICATE block that is no whole certificate. What stands outside the
// blocks, and what the blocks hold, is the caller's to judge: a chain that reads may still be the
// wrong one.
std::optional<std::string> unreadable_chain(std::string_view body)
{
    if (body.size() > static_cast<std::size_t>(INT_MAX))
        return "too large";
    OpenSslOwner<BIO, BIO_free> bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    if (!bio)
        return "out of memory";
    for (int number = 1;; ++number) {
        char* raw_name = nullptr;
        char* raw_header = nullptr;
        unsigned char* raw_data = nullptr;
        long length = 0;
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length) != 1) {
            const unsigned long last = ERR_peek_last_error();
            ERR_clear_error();
            if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
                return number == 1 ? std::optional<std::string>("no PEM block") : std::nullopt;
            return "PEM block " + std::to_string(number) + " is cut short or broken";
        }
        OpenSslOwner<char, free_openssl> name(raw_name);
        OpenSslOwner<char, free_openssl> header(raw_header);
        OpenSslOwner<unsigned char, free_openssl> data(raw_data);
        if (std::string_view(name.get()) != PEM_STRING_X509)
            continue;
        const unsigned char* cursor = data.get();
        OpenSslOwner<X509, X509_free> certificate(d2i_X509(nullptr, &cursor, length));
        ERR_clear_error();
        if (!certificate || cursor != data.get() + length)
            return "PEM block " + std::to_string(number) + " is no whole certificate";
    }
}

// One read of the certificate URL: its body, or why none came.
Result<std::string> read_certificate_body(const ValidOrder& order, const RetryLimits& limits)
{
    auto response = post_as_get(order.account->transport, *order.order.certificate, limits);
    if (!response)
        return ombri::unexpected(std::move(response).error());
    auto body = read_body_checked(std::move(*response));
    if (!body)
        return fail(unreadable_body_text(body.error()));
    return std::move(*body);
}

// A valid order's certificate exists: an answer that did not bring it (busy, rate-limited, not
// found while the authority's copies catch up, none in time, cut off, or one whose body is no
// chain) may bring it when asked again. A cancel ends the download.
bool certificate_may_come(const Error& error)
{
    const std::string& text = error.text();
    return is_server_busy(error) || error.status() == 404 || error.status() == 429 ||
           (error.status() == 0 && (text.starts_with(kTimedOut) || text.starts_with(kNoConnection) ||
                                    text.starts_with(unreadable_body_text("")) || text.starts_with(kNoChain)));
}

// A read that ran out of time, its answer or its body.
bool timed_out(const Error& error)
{
    return error.text().starts_with(kTimedOut) ||
           error.text().starts_with(unreadable_body_text("operation timed out"));
}

Result<DownloadedCertificate> downloaded(const ValidOrder& order, std::string chain)
{
    auto key_pem = private_key_to_pkcs8_pem(order.private_key);
    if (!key_pem)
        return ombri::unexpected(std::move(key_pem).error());
    return DownloadedCertificate{std::move(*key_pem), std::move(chain)};
}

}  // namespace

Result<DownloadedCertificate> download_certificate(ValidOrder order, std::chrono::milliseconds interval,
                                                   std::chrono::milliseconds timeout, const PollPacing& pacing)
{
    if (!order.order.certificate)
        return fail("certificate url");
    const auto deadline = pacing.now() + timeout;
    const auto read_bound = std::max(timeout / kReadsInDownloadBound, kShortestReadBound);
    PollBackoff backoff(interval);
    RetryLimits limits;
    // The last body that came whole but held no readable chain, and the last failure that was not
    // a read running out of time: the last read may be one that the end of the bound cut short.
    std::optional<std::string> unreadable;
    std::optional<Error> told;
    auto bound_over = [&](Error last) -> Result<DownloadedCertificate> {
        if (timed_out(last) && told)
            last = std::move(*told);
        // The caller refuses such a body with the reasons it finds, as it refuses a wrong chain.
        if (last.text().starts_with(kNoChain) && unreadable)
            return downloaded(order, std::move(*unreadable));
        return ombri::unexpected(std::move(last));
    };
    for (;;) {
        // A read at the end of the bound still gets its second.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - pacing.now());
        limits.request_timeout = std::clamp(left, kShortestReadBound, read_bound);
        auto body = read_certificate_body(order, limits);
        const std::optional<std::string> why = body ? unreadable_chain(*body) : std::nullopt;
        if (body && !why)
            return downloaded(order, std::move(*body));
        Error failed = body ? Error(std::string(kNoChain) + *why) : std::move(body).error();
        if (body)
            unreadable = std::move(*body);
        if (!certificate_may_come(failed))
            return ombri::unexpected(std::move(failed));
        if (pacing.now() >= deadline)
            return bound_over(std::move(failed));
        if (!timed_out(failed))
            told = failed;
        const auto wish = retry_after_of(failed, pacing);
        const auto left_now = std::chrono::ceil<std::chrono::milliseconds>(deadline - pacing.now());
        if (!pacing.sleep(std::min(backoff.next(wish), left_now)))
            return fail(std::string(kPollStopped));
    }
}

}  // namespace quillet
