#include "acme/authority_cache.hpp"

#include <map>
#include <mutex>
#include <utility>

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

}  // namespace

quillet::Result<quillet::AcmeDirectory> kept_directory(const quillet::DirectoryChoice& choice)
{
    const std::string url = quillet::directory_url(choice);
    {
        std::lock_guard lock(kept().mutex);
        if (auto it = kept().directories.find(url); it != kept().directories.end())
            return it->second;
    }
    // Read without the lock, so a slow authority holds up no other job; when two jobs read at
    // once, the first reading kept is the one both go on with.
    auto fresh = quillet::fetch_directory(choice);
    if (!fresh)
        return fresh;
    std::lock_guard lock(kept().mutex);
    return kept().directories.try_emplace(url, std::move(*fresh)).first->second;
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
