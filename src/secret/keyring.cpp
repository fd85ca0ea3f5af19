/*
 * Carries out the vault operations declared in keyring.hpp. Each public call takes m_mutex, reads
 * the whole file through load_secrets and works on the in-memory map of members. get_secrets binds
 * the protection to the vault's key and saves if that changed anything, then opens each requested
 * member. set_secret and update_secrets bind in memory, protect each new value with its name as
 * entropy, store it as Base64 and write everything in one save_secrets call. delete_secret,
 * secret_names and key_place read without binding. serialize_vault sorts every nested object so
 * the same members always give the same text.
 */
#include "secret/keyring.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "common/os_error.hpp"
#include "common/base64.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "platform/durable_file.hpp"

namespace ombri {

namespace {

// Every vault failure carries ErrorCode::Internal; the short message and the OS or parse detail
// travel separately.
BackendError vault_error(std::string message, std::string detail)
{
    return BackendError(ErrorCode::Internal, std::move(message)).with_detail(std::move(detail));
}

// Moves a damaged vault aside under the first free name of secrets.bin.corrupt,
// secrets.bin.corrupt.1, ..., so an earlier damaged file is never replaced.
Expected<std::filesystem::path, int> set_aside(const std::filesystem::path& vault)
{
    std::filesystem::path base = vault;
    // For "secrets.bin" the stem stays, so the base name is "secrets.bin.corrupt"; with n = 2 the
    // target becomes "secrets.bin.corrupt.2".
    base.replace_extension("bin.corrupt");
    for (int n = 0; n < 10'000; ++n) {
        std::filesystem::path target = base;
        if (n > 0)
            target += "." + std::to_string(n);
        // move_file_no_replace reports file_exists when the name is taken, so the loop moves on to
        // the next number. Any other error stops the search at once with that OS error number.
        auto moved = platform::move_file_no_replace(vault, target);
        if (moved)
            return target;
        if (moved.error() != std::errc::file_exists)
            return unexpected(moved.error().value());
    }
    // Reached only when all 10,000 names are taken.
    return unexpected(EEXIST);
}

// Returns none when the record member is missing, is not an object, is refused by
// json::Record::open, or lacks a string "check" or "store". KeyRecord takes store first, then
// check.
std::optional<platform::KeyRecord> key_record_of(const std::map<std::string, json::Json>& members)
{
    auto found = members.find(std::string(k_key_record_member));
    if (found == members.end() || !found->second.is_object())
        return std::nullopt;
    auto record = json::Record::open(found->second, "key record", {"check", "store"});
    if (!record)
        return std::nullopt;
    auto check = record->string("check");
    auto store = record->string("store");
    if (!check || !store)
        return std::nullopt;
    return platform::KeyRecord{std::move(*store), std::move(*check)};
}

// Rebuilds every object with its keys in std::map byte order, at every depth. For example,
// {"b":1,"a":{"d":2,"c":3}} gives {"a":{"c":3,"d":2},"b":1}. Arrays keep their order, and scalars
// are returned as they are.
json::Json sorted(const json::Json& value)
{
    if (value.is_object()) {
        std::map<std::string, const json::Json*> members;
        for (auto it = value.begin(); it != value.end(); ++it)
            members.emplace(it.key(), &it.value());
        json::Json out = json::Json::object();
        for (const auto& [key, member] : members)
            out[key] = sorted(*member);
        return out;
    }
    if (value.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& item : value)
            out.push_back(sorted(item));
        return out;
    }
    return value;
}

}  // namespace

Expected<std::string, std::string> serialize_vault(const std::map<std::string, json::Json>& members)
{
    json::Json object = json::Json::object();
    for (const auto& [name, value] : members)
        object[name] = sorted(value);
    try {
        // dump(2) indents by two blanks. An exception it throws, such as one for text that is not
        // UTF-8, becomes the error string instead of escaping.
        return object.dump(2);
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

SecretStore::SecretStore(std::filesystem::path vault_path, std::shared_ptr<platform::DataProtection> protection)
    : m_path(std::move(vault_path)), m_protection(std::move(protection))
{
}

Result<SecretStore::Members> SecretStore::load_secrets()
{
    auto text = platform::read_whole_file(m_path);
    if (!text) {
        // A missing file means no secret has been stored yet, so it reads as an empty vault.
        if (text.error() == std::errc::no_such_file_or_directory)
            return Members{};
        // A file that is there but cannot be read is not an empty vault: a change would
        // replace it with a vault holding only its own member.
        return unexpected(vault_error("密钥文件损坏", os_error_text(text.error().value())));
    }
    auto parsed = json::parse(*text);
    std::string problem;
    if (!parsed)
        problem = parsed.error();
    else if (!parsed->is_object())
        problem = json::invalid_type(*parsed, "a map");
    // An empty problem means the text parsed to an object, so each of its members is copied into
    // the map.
    if (problem.empty()) {
        Members members;
        for (auto it = parsed->begin(); it != parsed->end(); ++it)
            members.emplace(it.key(), it.value());
        return members;
    }
    // The damaged file is moved aside before returning empty members. Without that step, the
    // caller's next save would overwrite it.
    log_error("secrets file corrupted, backing up before overwrite: {}", problem);
    auto moved = set_aside(m_path);
    if (!moved) {
        // Without the copy aside the damaged file must not be overwritten.
        return unexpected(vault_error("密钥文件损坏", problem + "; " + os_error_text(moved.error())));
    }
    // The empty map lets the caller's save write a fresh vault that holds only what it adds.
    return Members{};
}

Result<void> SecretStore::save_secrets(const Members& members)
{
    // A failure to create the directory is ignored here; it shows up as a failed write just below.
    std::error_code ignored;
    if (m_path.has_parent_path())
        std::filesystem::create_directories(m_path.parent_path(), ignored);
    auto text = serialize_vault(members);
    if (!text)
        return unexpected(vault_error("密钥序列化失败", text.error()));
    std::filesystem::path temporary = m_path;
    // The temporary name becomes "secrets.tmp", next to the vault.
    temporary.replace_extension("tmp");
    // A temporary file is never left behind: it may hold every protected value. Whatever had
    // its name (a link planted there among them) goes first, so nothing is written through it.
    if (auto written = platform::write_file_synced(temporary, *text, platform::FileAccess::owner_only); !written) {
        ::unlink(temporary.c_str());
        return unexpected(vault_error("密钥文件写入失败", os_error_text(written.error().value())));
    }
    // The vault changes only through this replace, after the full text has been written and synced
    // under the temporary name.
    if (auto moved = platform::replace_file(temporary, m_path); !moved) {
        ::unlink(temporary.c_str());
        return unexpected(vault_error("密钥文件保存失败", os_error_text(moved.error().value())));
    }
    return {};
}

// Only string members that decode as Base64 are passed to bind_vault, each with its name as
// entropy. The record member and non-strings are skipped. A member with bad Base64 is left out
// here and fails later in open_member.
Result<bool> SecretStore::bind_key(Members& members)
{
    std::optional<platform::KeyRecord> recorded = key_record_of(members);
    std::vector<platform::ProtectedValue> values;
    for (const auto& [name, value] : members) {
        if (name == k_key_record_member || !value.is_string())
            continue;
        if (auto blob = base64_decode(value.get_ref<const std::string&>()))
            values.push_back(platform::ProtectedValue{name, std::move(*blob)});
    }
    auto binding = m_protection->bind_vault(recorded, values);
    if (!binding)
        return unexpected(vault_error("主密钥不可用", binding.error()));
    bool changed = false;
    // bind_vault may protect the values anew under one key. In that case every blob in `values`,
    // as bind_vault left it, is written back under its name.
    if (binding->values_changed) {
        for (const auto& value : values)
            members[value.entropy] = base64_encode(value.blob);
        changed = true;
    }
    // A record is written only when the binding returns one that differs from the stored record,
    // so an unchanged key causes no save.
    if (binding->record && binding->record != recorded) {
        members[std::string(k_key_record_member)] =
            json::Json{{"check", binding->record->check}, {"store", binding->record->store}};
        changed = true;
    }
    return changed;
}

Result<std::optional<SecretBytes>> SecretStore::open_member(const Members& members, std::string_view name)
{
    auto found = members.find(std::string(name));
    // A missing name, a non-string value or the record's own name all count as "not there", not as
    // an error.
    if (found == members.end() || !found->second.is_string() || name == k_key_record_member)
        return std::optional<SecretBytes>{};
    auto blob = base64_decode(found->second.get_ref<const std::string&>());
    if (!blob)
        return unexpected(vault_error("密钥文件损坏", "Invalid Base64 text"));
    // The name is passed as entropy, the same way set_secret and update_secrets protected the
    // value.
    auto plain = m_protection->unprotect(*blob, name);
    if (!plain)
        return unexpected(vault_error("DPAPI 解密失败", plain.error()));
    // Decrypted bytes that are not valid UTF-8 are reported as a damaged vault, because callers
    // receive text.
    if (!utf8::is_valid(plain->view()))
        return unexpected(vault_error("密钥文件损坏", "invalid utf-8 sequence"));
    return std::optional<SecretBytes>(std::move(*plain));
}

Result<void> SecretStore::bind_and_save(Members& members)
{
    auto bound = OMBRI_TRY(bind_key(members));
    // The vault's key is recorded (or its values brought under one key) once, here.
    if (bound)
        return save_secrets(members);
    // Nothing changed, so the file is not rewritten.
    return {};
}

Result<std::optional<SecretBytes>> SecretStore::get_secret(std::string_view name)
{
    auto values = OMBRI_TRY(get_secrets({std::string(name)}));
    // A successful get_secrets returns one entry per name, so front() exists.
    return std::move(values.front());
}

Result<std::vector<std::optional<SecretBytes>>> SecretStore::get_secrets(const std::vector<std::string>& names)
{
    // The lock covers the read, the possible rewrite from binding and the decryption, so no change
    // can land between them.
    std::lock_guard lock(m_mutex);
    auto members = OMBRI_TRY(load_secrets());
    OMBRI_TRY(bind_and_save(members));
    std::vector<std::optional<SecretBytes>> values;
    values.reserve(names.size());
    for (const auto& name : names) {
        // The first member that cannot be opened fails the whole call; no partial list is
        // returned.
        auto value = OMBRI_TRY(open_member(members, name));
        values.push_back(std::move(value));
    }
    return values;
}

Result<std::optional<platform::KeyPlace>> SecretStore::key_place()
{
    std::lock_guard lock(m_mutex);
    // Only the stored record is consulted; no binding runs and nothing is written.
    auto members = OMBRI_TRY(load_secrets());
    const auto record = key_record_of(members);
    if (!record)
        return std::optional<platform::KeyPlace>{};
    return m_protection->key_place(*record);
}

Result<std::vector<std::string>> SecretStore::secret_names()
{
    std::lock_guard lock(m_mutex);
    auto members = OMBRI_TRY(load_secrets());
    std::vector<std::string> names;
    // The names come out in byte order because Members is a std::map.
    for (const auto& [name, value] : members) {
        if (name != k_key_record_member && value.is_string())
            names.push_back(name);
    }
    return names;
}

Result<void> SecretStore::update_secrets(const std::vector<SecretChange>& changes)
{
    // The reserved name is refused before the lock is taken or the file is read.
    for (const auto& change : changes)
        if (change.first == k_key_record_member)
            return unexpected(vault_error("密钥名称无效", change.first));
    std::lock_guard lock(m_mutex);
    auto members = OMBRI_TRY(load_secrets());
    // Changes that binding makes stay in memory and go out in the single save at the end, together
    // with the requested changes.
    OMBRI_TRY(bind_key(members));
    for (const auto& [name, value] : changes) {
        if (!value) {
            // Erasing a name that is not there changes nothing.
            members.erase(name);
            continue;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(value->data());
        auto blob = m_protection->protect(std::span<const std::uint8_t>(bytes, value->size()), name);
        // Returning here skips the save, so none of the changes in the list reaches the file.
        if (!blob)
            return unexpected(vault_error("DPAPI 加密失败", blob.error()));
        members[name] = base64_encode(*blob);
    }
    return save_secrets(members);
}

Result<void> SecretStore::set_secret(std::string_view name, std::string_view value)
{
    if (name == k_key_record_member)
        return unexpected(vault_error("密钥名称无效", std::string(name)));
    std::lock_guard lock(m_mutex);
    auto members = OMBRI_TRY(load_secrets());
    OMBRI_TRY(bind_key(members));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    // The name is the entropy, so open_member must later be given the same name to unprotect the
    // value.
    auto blob = m_protection->protect(std::span<const std::uint8_t>(bytes, value.size()), name);
    if (!blob)
        return unexpected(vault_error("DPAPI 加密失败", blob.error()));
    members[std::string(name)] = base64_encode(*blob);
    return save_secrets(members);
}

Result<void> SecretStore::delete_secret(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    auto members = OMBRI_TRY(load_secrets());
    auto found = members.find(std::string(name));
    // Returns without rewriting the file when there is nothing to delete.
    if (found == members.end())
        return {};
    members.erase(found);
    return save_secrets(members);
}

}  // namespace ombri
