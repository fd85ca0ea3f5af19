// Orders and their authorizations.
#pragma once

#include "layer/domain.hpp"

#include <optional>
#include <string>
#include <vector>

#include "quillet/auth.hpp"
#include "quillet/dir.hpp"
#include "quillet/error.hpp"
#include "quillet/req.hpp"

namespace quillet {

struct ApiOrder {
    std::optional<std::string> status;
    std::optional<std::string> expires;
    std::vector<ApiIdentifier> identifiers;
    std::optional<std::string> not_before;
    std::optional<std::string> not_after;
    std::optional<ApiProblem> error;
    std::optional<std::vector<std::string>> authorizations;
    std::string finalize;
    std::optional<std::string> certificate;

    static ombri::Expected<ApiOrder, std::string> from_json(const Json& value);
    Json to_json() const;
};

struct ApiAuth {
    ApiIdentifier identifier;
    std::optional<std::string> status;
    std::optional<std::string> expires;
    std::vector<ApiChallenge> challenges;
    std::optional<bool> wildcard;

    static ombri::Expected<ApiAuth, std::string> from_json(const Json& value);
};

struct AcmeOrder {
    ApiOrder order;
    std::string url;
    AcmeAccount account;
};

// A snapshot of an order whose status allowed finalisation; never refreshed.
struct ReadyOrder {
    ApiOrder order;
    std::string url;
    AcmeAccount account;
};

struct AcmeAuthorization {
    ApiAuth authorization;
    std::string url;
    AcmeAccount account;
};

// The URLs of an order (finalize, certificate, authorizations) and of an authorization's
// challenges, as read: the client follows only https ones (authority_url).
Result<void> check_order_urls(const ApiOrder& order);
Result<void> check_authorization_urls(const ApiAuth& authorization);

// The identifiers are the main name, then the alternative names in their order, all "dns".
Result<AcmeOrder> create_order(const AcmeAccount& account, const std::string& main_name,
                               const std::vector<std::string>& alt_names);
Result<AcmeOrder> fetch_order(const AcmeAccount& account, std::string url);
// The same, also giving the wait that the answer's Retry-After asks for (for the pace of a poll).
Result<AcmeOrder> fetch_order(const AcmeAccount& account, std::string url, const PollPacing& pacing,
                              std::optional<std::chrono::milliseconds>& retry_after);
// Replaces the whole handle on success; leaves it as it was on failure.
Result<void> refresh_order(AcmeOrder& order);
// No request: a ready order when the status is exactly "ready" or "valid".
std::optional<ReadyOrder> order_ready_for_finalize(const AcmeOrder& order);
// No request: the order as last read (its status unchanged), to be finalised as soon as every
// one of its authorizations has been polled valid. An authority marks the order ready at that
// moment, so a read of it would only say so; one that is late refuses the finalize request as
// orderNotReady, and the caller then reads the order until it is ready.
ReadyOrder order_to_finalize_once_authorized(const AcmeOrder& order);
Result<std::vector<AcmeAuthorization>> fetch_authorizations(const AcmeOrder& order);
// One read of the authorization at `url`.
Result<AcmeAuthorization> fetch_authorization(const AcmeAccount& account, const std::string& url);

}  // namespace quillet
