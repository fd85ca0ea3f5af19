// What a long-lived process keeps between jobs, so that a later job asks the authority only what
// it has to: the directory of each authority with its pool of nonces, and the account URL of
// each account key at each authority. Jobs run at once on their own threads; every operation
// here may be called from any of them.
#pragma once

#include "layer/domain.hpp"

#include <optional>
#include <string>

#include "quillet/dir.hpp"

namespace ombri {

// The directory read earlier from the choice's URL, with the nonces its answers left, or a fresh
// reading that is then kept. A failed reading is not kept. The choice is taken with the test
// installation's overrides (authority_overrides.hpp). `kept` (when given) tells whether the
// directory given is one read before this call.
quillet::Result<quillet::AcmeDirectory> kept_directory(const quillet::DirectoryChoice& choice, bool* kept = nullptr);
// The URL under which kept_directory keeps the choice's directory.
std::string kept_directory_url(const quillet::DirectoryChoice& choice);
// The next job reads the directory at `url` anew (after a job failed with it).
void forget_directory(const std::string& url);

// The account URL kept for the key with `thumbprint` at the authority of `directory_url`.
std::optional<std::string> kept_account_url(const std::string& directory_url, const std::string& thumbprint);
void keep_account_url(const std::string& directory_url, const std::string& thumbprint, std::string account_url);
void forget_account_url(const std::string& directory_url, const std::string& thumbprint);

}  // namespace ombri
