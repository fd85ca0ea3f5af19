#include "acme/authority_cache.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "acme/authority_overrides.hpp"

namespace ombri {
namespace {

struct Kept {
    std::mutex mutex;
    std::map<std::string, quillet::AcmeDirectory> directories;
    // By directory URL and key thumbprint: a changed key or authority never meets a stale URL.
    std::map<std::pair<std::string, std::string>, std::string> account_urls;
};

Kept& kept()
{
    static Kept* instance = new Kept;  // never destroyed: jobs may still run while the process ends
    return *instance;
}

// A reading is kept with the roots it was made with, which the requests made from it go on
// with; one of other roots is read anew.
bool same_trust(const quillet::AcmeDirectory& directory, const quillet::Trust& trust)
{
    const quillet::Trust& kept_trust = directory.pool->trust();
    return kept_trust.extra_ca_file == trust.extra_ca_file && kept_trust.system_roots == trust.system_roots;
}

}  // namespace

std::string kept_directory_url(const quillet::DirectoryChoice& choice)
{
    return quillet::directory_url(with_directory_override(choice));
}

quillet::Result<quillet::AcmeDirectory> kept_directory(const quillet::DirectoryChoice& choice, bool* kept_before)
{
    const quillet::DirectoryChoice used = with_directory_override(choice);
    const std::string url = quillet::directory_url(used);
    const quillet::Trust trust = authority_trust();
    if (kept_before)
        *kept_before = false;
    {
        std::lock_guard lock(kept().mutex);
        if (auto it = kept().directories.find(url); it != kept().directories.end() && same_trust(it->second, trust)) {
            if (kept_before)
                *kept_before = true;
            return it->second;
        }
    }
    // Read without the lock, so a slow authority holds up no other job; when two jobs read at
    // once, the first reading kept is the one both go on with.
    auto fresh = quillet::fetch_directory(used, trust);
    if (!fresh)
        return fresh;
    std::lock_guard lock(kept().mutex);
    auto it = kept().directories.find(url);
    if (it == kept().directories.end())
        return kept().directories.emplace(url, std::move(*fresh)).first->second;
    if (!same_trust(it->second, trust))
        it->second = std::move(*fresh);
    return it->second;
}

void forget_directory(const std::string& url)
{
    std::lock_guard lock(kept().mutex);
    kept().directories.erase(url);
}

std::optional<std::string> kept_account_url(const std::string& directory_url, const std::string& thumbprint)
{
    std::lock_guard lock(kept().mutex);
    if (auto it = kept().account_urls.find({directory_url, thumbprint}); it != kept().account_urls.end())
        return it->second;
    return std::nullopt;
}

void keep_account_url(const std::string& directory_url, const std::string& thumbprint, std::string account_url)
{
    std::lock_guard lock(kept().mutex);
    kept().account_urls[{directory_url, thumbprint}] = std::move(account_url);
}

void forget_account_url(const std::string& directory_url, const std::string& thumbprint)
{
    std::lock_guard lock(kept().mutex);
    kept().account_urls.erase({directory_url, thumbprint});
}

}  // namespace ombri
