// Certificate keys, the signing request, finalisation and the download of the chain.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/akey.hpp"
#include "quillet/error.hpp"
#include "quillet/order.hpp"

namespace quillet {

// How long an order may stay "processing" after the finalize request before the wait fails.
inline constexpr std::chrono::seconds kFinalizeTimeout{120};
// How long the certificate of a valid order is asked for again while its URL gives no readable
// chain (busy, not found, cut off, ...), before the download fails.
inline constexpr std::chrono::seconds kDownloadTimeout{120};

struct ValidOrder {
    ApiOrder order;
    std::string url;
    AcmeAccount account;
    PrivateKey private_key;
};

struct DownloadedCertificate {
    std::string private_key_pem;  // unencrypted PKCS#8 PEM
    std::string chain_pem;        // the body of the certificate URL, unchanged
};

// `stop` (when given) is asked now and then while the primes are sought; once it says true the
// generation ends with an error.
Result<PrivateKey> create_rsa_key(std::uint32_t bits, const std::function<bool()>& stop = {});
Result<PrivateKey> create_p384_key();

// The DER of a PKCS#10 request with an empty subject and one subjectAltName holding a dNSName per
// name, in order, signed with the key over SHA-256.
Result<std::vector<std::uint8_t>> build_csr(const PrivateKey& key, const std::vector<std::string>& names);

// The unencrypted PKCS#8 PEM of a key (RSA or EC alike).
Result<std::string> private_key_to_pkcs8_pem(const PrivateKey& key);
// The key of such a PEM text (any unencrypted private key PEM).
Result<PrivateKey> private_key_from_pkcs8_pem(std::string_view pem);

// Sends the request for `names`, which are the caller's own (the names it ordered), never the
// authority's list: what the authority adds or changes must not reach the certificate. Unless
// its answer shows the order valid already, re-reads the order again while it is "processing",
// after pauses that grow from 100 ms up to `interval` (PollBackoff), for at most `timeout`; the
// first read comes at once, or after the authority's moment to sign (kDecisionAllowance) when the
// answer shows it signing, or later when the answer's Retry-After asks so (within `interval`). A
// read answered busy is made again at the same pace (pause_after_failed_read). A request that the
// authority refuses for the moment (orderNotReady, or a busy answer) is followed by one read of
// the order, which goes on when it shows the request taken ("processing" or "valid"); an order
// still "pending" or "ready" ends with that refusal (is_order_not_ready, is_server_busy): the
// caller may wait for the order and send the request again. `last_read`, when given, receives
// that read of the order; when the read itself fails (busy too), it is left as it was, and the
// refusal says nothing of whether the request was taken: the caller reads the order before it
// sends the request again.
Result<ValidOrder> finalize_order(ReadyOrder ready, PrivateKey key, const std::vector<std::string>& names,
                                  std::chrono::milliseconds interval,
                                  std::chrono::milliseconds timeout = kFinalizeTimeout,
                                  const PollPacing& pacing = real_pacing(), AcmeOrder* last_read = nullptr);

// The wait of finalize_order once the authority has taken the request, for an order read since
// ("processing" or "valid"): read again while it is "processing", at the same pace and within
// `timeout`, until it is valid.
Result<ValidOrder> wait_for_issuance(AcmeOrder order, PrivateKey key, std::chrono::milliseconds interval,
                                     std::chrono::milliseconds timeout = kFinalizeTimeout,
                                     const PollPacing& pacing = real_pacing());

// The authority's refusal of a finalize request for an order that is not ready.
bool is_order_not_ready(const Error& error);

// The error of an order in a status that finalisation cannot go on from: "Order is in status: {}"
// with the status in debug notation, then the order's own reason when it carries one (an order
// set to invalid names there why: a CAA record, a refused name).
Error order_status_error(const ApiOrder& order);
// Whether `order` is "invalid": final (RFC 8555 section 7.1.6), whatever is asked of it later.
bool is_order_refused(const ApiOrder& order);
// Whether the error is order_status_error's for such an order.
bool is_order_refused(const Error& error);

// Reads the chain from the order's certificate URL. The certificate is issued already: an answer
// that may read otherwise later is asked again at the pace of a poll (PollBackoff up to
// `interval`, honouring Retry-After within it) for at most `timeout` in all: busy (5xx),
// rate-limited (429), not found while the authority's copies catch up (404), no answer in time or
// a lost connection, a body cut off or too slow, and a body that holds no readable chain (no PEM
// block, a block cut short or broken, a CERTIFICATE block that is no whole certificate). Each read
// takes at most a quarter of `timeout` and no more than is left of it (a second at least, so the
// last read, at the end of the bound, may end that much later), so that a body that trickles in
// leaves time for the reads after it. A body that reads is handed back unchanged, whether or not it is
// the right chain; so is the last one that did not, when the bound runs out on it, for the caller
// to refuse with its reasons. Otherwise the bound's end gives the last answer's error (not that of
// a read the end cut short). The pacing's stop ends the wait with kPollStopped.
Result<DownloadedCertificate> download_certificate(ValidOrder order,
                                                   std::chrono::milliseconds interval = std::chrono::seconds(5),
                                                   std::chrono::milliseconds timeout = kDownloadTimeout,
                                                   const PollPacing& pacing = real_pacing());

}  // namespace quillet
