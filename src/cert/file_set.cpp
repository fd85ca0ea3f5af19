#include "cert/file_set.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cert/folder_paths.hpp"
#include "cert/set_journal.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "runtime/step_hook.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using namespace cert_folder;

StepHook<CertStep> g_step_hook;

// Writes `bytes`, flushed, to the target's temporary name, made afresh; the file takes the
// target's mode, owner, group and access list when there is one. None is left behind on failure.
Result<fs::path> write_temporary(const fs::path& target, std::string_view bytes, platform::FileAccess access,
                                 const char* write_failed)
{
    const fs::path temp = temporary_name(target);
    if (auto written = platform::write_file_synced(temp, bytes, access, target); !written) {
        remove_quietly(temp);
        return unexpected(os_error(write_failed, written.error()));
    }
    return temp;
}

// The earlier file, kept under its kept name until the row decides.
Expected<void, std::error_code> keep_earlier(const fs::path& target)
{
    return link_or_copy(target, kept_name(target), platform::FileAccess::owner_only);
}

// The message of a file of the set that cannot be moved into place.
const char* move_failed_message(std::string_view name)
{
    if (name == k_privkey_file)
        return "无法保存私钥文件";
    if (name == k_pfx_file)
        return "无法保存 PFX 文件";
    if (name == k_readme_file)
        return "无法保存说明文件";
    return "无法保存证书文件";
}

Journal plan_of(const StagedCertFiles& staged, const std::vector<fs::path>& places)
{
    Journal journal{staged.expires_at, staged.created_dir, {}};
    for (std::size_t i = 0; i < std::size(k_set_files); ++i) {
        const std::string_view name = k_set_files[i];
        const bool replaced = (name != k_pfx_file || staged.pfx) && (name != k_readme_file || staged.readme);
        const bool had_old = exists_here(places[i]);
        // Without a new readme the earlier one stays; without a new cert.pfx the earlier one,
        // which holds the earlier leaf, goes.
        if (!replaced && (name != k_pfx_file || !had_old))
            continue;
        journal.files.push_back({std::string(name), replaced, had_old});
    }
    return journal;
}

void log_undo_failure(const fs::path& dir, const std::string& cause)
{
    log_error("cannot put back the earlier certificate files in {}: {}; the next start or reader finishes it",
              dir.string(), cause);
}

// Where the files of the set are reached: through the folder held since its check.
fs::path at(const StagedCertFiles& staged)
{
    return staged.held ? staged.held->path() : staged.dir;
}

// The staged temporary of the set file `name`, beside where that file lives.
Result<fs::path> write_staged(const StagedCertFiles& staged, std::string_view name, std::string_view bytes,
                              platform::FileAccess access, const char* write_failed)
{
    auto place = OMBRI_TRY(cert_file_place(at(staged), name));
    reach_cert_step(CertStep::writing);
    return write_temporary(place, bytes, access, write_failed);
}

// The folder's path leads elsewhere than to the folder held since the check: a link put in its
// place meanwhile. Nothing of the set goes there.
constexpr std::string_view k_update_not_written = "本次更新不会写入那里";

BackendError folder_replaced(const StagedCertFiles& staged)
{
    return write_error("证书目录是无法安全更新的链接").with_detail(replaced_text(staged.dir, k_update_not_written));
}

// A folder that could not be held as checked; one replaced since the check says what was not
// done there.
BackendError folder_refused(const fs::path& dir, HoldRefusal refusal, std::string_view consequence)
{
    return write_error("证书目录是无法安全更新的链接")
        .with_detail(refusal.replaced ? replaced_text(dir, consequence) : std::move(refusal.text));
}

}  // namespace

Result<fs::path> cert_file_place(const fs::path& dir, std::string_view name)
{
    auto place = place_of(dir, name);
    if (!place)
        return unexpected(link_refused(place.error()));
    return std::move(*place);
}

Result<void> check_cert_folder(const fs::path& dir)
{
    if (auto own = check_own_folder(dir); !own)
        return unexpected(write_error("证书目录是无法安全更新的链接").with_detail(std::move(own).error()));
    return {};
}

Result<std::shared_ptr<const platform::HeldFolder>> hold_cert_folder(const fs::path& dir, std::string_view consequence)
{
    auto held = hold_folder(dir, true);
    if (!held)
        return unexpected(folder_refused(dir, std::move(held).error(), consequence));
    return std::move(*held);
}

Result<void> check_cert_file_links(const fs::path& dir)
{
    if (auto own = check_cert_folder(dir); !own)
        return own;
    for (std::string_view name : k_set_files) {
        OMBRI_TRY(cert_file_place(dir, name));
    }
    return {};
}

Result<fs::path> write_pem_file(const fs::path& target, std::string_view text, platform::FileAccess access)
{
    const fs::path dir = target.parent_path();
    if (dir.empty())
        return unexpected(write_error("证书路径无效"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return unexpected(os_error("无法创建证书目录", ec));
    return write_temporary(target, text, access, "无法写入证书文件");
}

Result<StagedCertFiles> stage_cert_files(const fs::path& certs_dir, std::string_view domain, AcmeDirectory directory,
                                         std::string_view chain_pem, std::string_view key_pem,
                                         std::string_view expires_at)
{
    auto dir = OMBRI_TRY(cert_dir_for_domain(certs_dir, domain, directory));
    StagedCertFiles staged{dir, {dir / k_fullchain_file, dir / k_privkey_file}, std::string(expires_at),
                           !exists_here(dir)};
    // A link that cannot be followed fails the change before anything is written.
    OMBRI_TRY(check_cert_file_links(staged.dir));
    if (staged.created_dir) {
        std::error_code ec;
        fs::create_directories(staged.dir, ec);
        if (ec)
            return unexpected(os_error("无法创建证书目录", ec));
        (void)platform::sync_directory(certs_dir);
    }
    // Checked once more as it is held: whatever takes its place from now on is never reached.
    auto held = hold_folder(staged.dir, true);
    if (!held) {
        // A folder whose path led elsewhere by now is not removed by that path: the start's sweep
        // removes the empty folder made for the set.
        if (staged.created_dir && !held.error().replaced)
            remove_created_dir(staged.dir);
        return unexpected(folder_refused(staged.dir, std::move(held).error(), k_update_not_written));
    }
    staged.held = std::move(*held);
    if (auto chain = write_staged(staged, k_fullchain_file, chain_pem, platform::FileAccess::default_access,
                                  "无法写入证书文件");
        !chain) {
        drop_staged_cert_files(staged);
        return unexpected(std::move(chain).error());
    }
    if (auto key = write_staged(staged, k_privkey_file, key_pem, platform::FileAccess::owner_only,
                                "无法写入证书文件");
        !key) {
        drop_staged_cert_files(staged);
        return unexpected(std::move(key).error());
    }
    return staged;
}

Result<void> stage_cert_pfx(StagedCertFiles& staged, std::string_view pfx_der)
{
    if (auto written =
            write_staged(staged, k_pfx_file, pfx_der, platform::FileAccess::owner_only, "无法写入 PFX 文件");
        !written)
        return unexpected(std::move(written).error());
    staged.pfx = true;
    return {};
}

Result<void> stage_cert_readme(StagedCertFiles& staged, std::string_view domain, std::string_view password,
                               PfxWritten pfx, std::string_view lifetime)
{
    OMBRI_TRY(write_staged(staged, k_readme_file, cert_readme_text(domain, password, pfx, lifetime),
                           platform::FileAccess::default_access, "无法写入说明文件"));
    staged.readme = true;
    return {};
}

void drop_staged_cert_files(const StagedCertFiles& staged)
{
    for (std::string_view name : k_set_files) {
        auto place = place_of(at(staged), name);
        if (!place)
            continue;
        if (auto removed = remove_file(temporary_name(*place)); !removed)
            log_warn("cannot remove the staged file {}", removed.error());
    }
    if (staged.created_dir && staged.held)
        remove_created_dir(*staged.held, staged.dir);
    else if (staged.created_dir)
        remove_created_dir(staged.dir);
}

Result<void> put_staged_cert_files_in_place(const StagedCertFiles& staged)
{
    // A journal already there is an unfinished change that the caller has not settled; writing
    // over it would lose the earlier files it keeps.
    const fs::path dir = at(staged);
    if (exists_here(journal_path(dir)))
        return unexpected(write_error("证书文件的上次更新尚未完成").with_detail(shown_text(journal_path(dir))));
    if (staged.held && !staged.held->still_shown())
        return unexpected(folder_replaced(staged));
    std::vector<fs::path> places;
    for (std::string_view name : k_set_files) {
        auto place = place_of(dir, name);
        if (!place)
            return unexpected(link_refused(place.error()));
        places.push_back(std::move(*place));
    }
    const Journal journal = plan_of(staged, places);
    auto place_named = [&](std::string_view name) {
        return places[static_cast<std::size_t>(std::find(std::begin(k_set_files), std::end(k_set_files), name) -
                                               std::begin(k_set_files))];
    };
    auto not_begun = [&](const char* message, const std::error_code& ec) {
        for (const auto& file : journal.files)
            remove_quietly(kept_name(place_named(file.name)));
        remove_quietly(journal_path(dir));
        return unexpected(os_error(message, ec));
    };
    // Without a journal any kept name is a leftover of an earlier finish; cleared first, a kept
    // copy found beside a journal cut off while written can only be this change's.
    for (std::size_t i = 0; i < places.size(); ++i) {
        remove_quietly(kept_name(places[i]));
        remove_quietly(kept_name(named_in(dir, k_set_files[i])));
    }
    if (auto written = write_journal(dir, journal); !written)
        return not_begun("无法保存证书文件", written.error());
    for (const auto& file : journal.files) {
        if (!file.replaced || !file.had_old)
            continue;
        if (auto kept = keep_earlier(place_named(file.name)); !kept)
            return not_begun(move_failed_message(file.name), kept.error());
    }
    if (auto flushed = sync_set_folders(dir); !flushed)
        return not_begun("无法保存证书文件", flushed.error());
    reach_cert_step(CertStep::journaled);

    auto failed = [&](const char* message, const std::string& cause) {
        if (auto undone = undo_set(dir, journal); !undone)
            log_undo_failure(staged.dir, undone.error());
        return unexpected(write_error(message).with_detail(cause));
    };
    bool first = true;
    for (const auto& file : journal.files) {
        const fs::path& target = place_named(file.name);
        // A file the set drops that is a link of the user's: the link itself is moved aside, so
        // that the folder never holds a link leading nowhere; what it leads to stays as it was.
        const fs::path folder_name = named_in(dir, file.name);
        auto moved = file.replaced            ? move_own_file(temporary_name(target), target)
                     : target != folder_name ? move_link(folder_name, kept_name(folder_name))
                                              : move_own_file(target, kept_name(target));
        if (!moved)
            return failed(move_failed_message(file.name), moved.error());
        if (std::exchange(first, false))
            reach_cert_step(CertStep::half_swapped);
    }
    // The row is written only once the new names are on the disk, so that a power cut cannot
    // leave a row newer than its files.
    if (auto flushed = sync_set_folders(dir); !flushed)
        return failed("无法保存证书文件", flushed.error().message());
    reach_cert_step(CertStep::swapped);
    // The row is written only for the folder its paths name.
    if (staged.held && !staged.held->still_shown()) {
        const BackendError replaced = folder_replaced(staged);
        return failed(replaced.message().c_str(), replaced.detail().value_or(""));
    }
    return {};
}

void finish_cert_files(const StagedCertFiles& staged)
{
    auto journal = read_journal(at(staged));
    Expected<void, std::string> done;
    if (!journal)
        done = unexpected(journal.error());
    else if (*journal)
        done = finish_set(at(staged), **journal);
    if (!done)
        log_error("cannot finish the certificate files in {}: {}; the next start or reader finishes it",
                  staged.dir.string(), done.error());
}

void undo_cert_files(const StagedCertFiles& staged)
{
    auto journal = read_journal(at(staged));
    Expected<void, std::string> done;
    if (!journal)
        done = unexpected(journal.error());
    else if (*journal)
        done = undo_set(at(staged), **journal);
    if (!done)
        log_undo_failure(staged.dir, done.error());
}

CertStepHook set_cert_step_hook(CertStepHook hook)
{
    return g_step_hook.set(std::move(hook));
}

void reach_cert_step(CertStep step)
{
    g_step_hook.reach(step);
}

}  // namespace ombri
