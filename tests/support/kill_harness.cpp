/*
 * Runs an operation against a driver process on fresh copies of a prepared state folder, stops it
 * part-way, starts the driver again on the copy and gathers fault strings from a caller's check;
 * it also supplies that certificate check. `run` times one undisturbed pass with `time_operation`,
 * then spreads `run_once` calls over that time. `run_once` and `run_self_ending` both end in
 * `restart_and_check`, which lists the certificates on a restarted driver, finishes it, and only
 * then applies the check. Copies are numbered subfolders of one temporary folder, and a copy is
 * removed only when its run found no fault, so failing states stay behind.
 */
#include "support/kill_harness.hpp"

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "cert/deploy.hpp"
#include "cert/files.hpp"
#include "common/time_format.hpp"
#include "storage/certificates.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "support/cert_checks.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

// A missing or non-regular file gives nullopt, so the comparisons count "missing in both" as equal
// and "missing in one" as different; the error code keeps a stat failure from throwing here.
std::optional<std::string> read_if_present(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    return read_file(path);
}

// A snapshot of one data folder; `pfx_password` is the constant `k_pfx_password`, not something
// read from the folder.
struct StoredState {
    std::vector<CertificateRecord> rows;
    std::int64_t running_jobs = 0;
    std::string pfx_password;
};

StoredState read_stored_state(const fs::path& data_dir)
{
    // Opened read-only so the check cannot change the state it inspects; every failure below
    // throws instead of becoming a fault.
    auto db = Database::open(data_dir / "ssl_cert.db", OpenMode::ReadOnly);
    if (!db)
        throw std::runtime_error("cannot open the database of " + data_dir.string() + ": " + db.error().text());
    StoredState state;
    auto rows = list_certificate_records(*db);
    if (!rows)
        throw std::runtime_error("cannot read the certificates: " + rows.error().text());
    state.rows = std::move(*rows);
    auto running = db->prepare("SELECT COUNT(*) FROM job_logs WHERE status='running'");
    if (!running)
        throw std::runtime_error(running.error().text());
    auto count = running->single_i64();
    if (!count)
        throw std::runtime_error(count.error().text());
    state.running_jobs = *count;
    state.pfx_password = std::string(k_pfx_password);
    return state;
}

// The files whose bytes make a certificate "as prepared".
constexpr std::string_view k_compared_files[] = {k_fullchain_file, k_privkey_file, k_pfx_file};

// Takes the first prepared row with the same id and expiry and compares the three files byte for
// byte; false when there is no such row or its folder name cannot be derived, which sends the row
// on to `check_whole`.
bool same_as_before(const CertificateRecord& row, const fs::path& dir, const StoredState& before,
                    const fs::path& before_certs)
{
    for (const auto& old : before.rows) {
        if (old.id != row.id || old.expires_at != row.expires_at)
            continue;
        auto old_dir = certificate_dir_of(before_certs, old);
        if (!old_dir)
            return false;
        for (std::string_view name : k_compared_files) {
            if (read_if_present(dir / name) != read_if_present(*old_dir / name))
                return false;
        }
        return true;
    }
    return false;
}

// Collects every fault it finds, except that a missing chain or key ends the check at once,
// because the later checks need both.
void check_whole(const CertificateRecord& row, const fs::path& dir, const std::string& password,
                 std::vector<std::string>& faults)
{
    const std::string what = fmt::format("certificate {} ({})", row.id, dir.filename().string());
    auto chain = read_if_present(dir / k_fullchain_file);
    auto key = read_if_present(dir / k_privkey_file);
    if (!chain || !key) {
        faults.push_back(what + ": fullchain.pem or privkey.pem is missing");
        return;
    }
    auto leaf_end = first_certificate_not_after(*chain);
    auto row_end = parse_rfc3339(row.expires_at);
    // The comparison is at whole seconds: the row's parsed time is cast to seconds, dropping any
    // fraction, before it is compared with the leaf's notAfter.
    if (!leaf_end || !row_end || std::chrono::system_clock::from_time_t(*leaf_end) !=
                                     std::chrono::time_point_cast<std::chrono::seconds>(*row_end))
        faults.push_back(what + ": the leaf of fullchain.pem does not end at the row's expiry " + row.expires_at);
    if (!key_matches_certificate(*chain, *key))
        faults.push_back(what + ": privkey.pem is not the key of the leaf");
    // cert.pfx is optional; it is checked only when present.
    if (auto pfx = read_if_present(dir / k_pfx_file)) {
        auto contents = open_pkcs12(*pfx, password);
        if (!contents.opened || !contents.key_matches)
            faults.push_back(what + ": cert.pfx does not open or its key does not match");
        else if (contents.leaf_der != first_certificate_der(*chain))
            faults.push_back(what + ": cert.pfx holds another certificate than fullchain.pem");
    }
}

// The driver answers once its start-up is over, so that the kill moments fall in the operation
// rather than in the start.
void wait_ready(DriverProcess& driver)
{
    auto answer = driver.call("list_certificates");
    // Any answer carrying an "ok" key counts, whether it is true or false.
    if (!answer.contains("ok"))
        throw std::runtime_error("the driver does not answer: " + json::dump(answer));
}

}  // namespace

int kill_run_count(int fallback)
{
    // The whole value must parse as decimal and lie in 1..99999: "12" gives 12, while "0", "12x",
    // "" and "100000" fall back.
    if (const char* text = std::getenv("OMBRI_KILL_RUNS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value < 100'000)
            return static_cast<int>(value);
    }
    return fallback;
}

void copy_state(const fs::path& from, const fs::path& to)
{
    // The target is created first and then receives the source's contents; without an error code,
    // `fs::copy` throws on failure.
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

KillHarness::KillHarness(fs::path prepared, DriverStarter start)
    : m_prepared(std::move(prepared)), m_start(std::move(start))
{
}

fs::path KillHarness::fresh_copy()
{
    // Numbering from `m_next` gives each copy its own folder (0, 1, 2, ...), so runs never share
    // state.
    fs::path root = m_runs.path() / std::to_string(m_next++);
    copy_state(m_prepared, root);
    return root;
}

std::chrono::microseconds KillHarness::time_operation(const KillOperation& operation)
{
    const fs::path root = fresh_copy();
    auto driver = m_start(root);
    wait_ready(*driver);
    // The clock starts after `wait_ready` and at `begin`, the same point that `run_once` measures
    // its delay from, so start-up time is not counted.
    const auto started = std::chrono::steady_clock::now();
    operation.begin(*driver);
    operation.wait_end(*driver);
    const auto took = std::chrono::steady_clock::now() - started;
    driver->finish();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return std::chrono::duration_cast<std::chrono::microseconds>(took);
}

std::vector<std::string> KillHarness::run_once(const KillOperation& operation, std::chrono::microseconds delay,
                                               const StateCheck& check)
{
    const fs::path root = fresh_copy();
    {
        auto driver = m_start(root);
        wait_ready(*driver);
        operation.begin(*driver);
        std::this_thread::sleep_for(delay);
        // The destructor kills the process with SIGKILL and reaps it.
    }
    auto faults = restart_and_check(root, check);
    for (auto& fault : faults)
        fault = fmt::format("{} killed after {} us: {}", operation.name, delay.count(), fault);
    std::error_code ignored;
    if (faults.empty())
        fs::remove_all(root, ignored);
    return faults;
}

// The driver is expected to stop itself, so `finish` waits for it; an exit status of 0 is itself a
// fault, and the restart check runs either way.
std::vector<std::string> KillHarness::run_self_ending(const KillOperation& operation, const std::string& label,
                                                      const DriverStarter& self_ending, const StateCheck& check)
{
    const fs::path root = fresh_copy();
    std::vector<std::string> faults;
    {
        auto driver = self_ending(root);
        wait_ready(*driver);
        operation.begin(*driver);
        if (driver->finish().status == 0)
            faults.push_back("the driver ended normally: the step was never reached");
    }
    for (auto& fault : restart_and_check(root, check))
        faults.push_back(std::move(fault));
    for (auto& fault : faults)
        fault = fmt::format("{} ended at {}: {}", operation.name, label, fault);
    std::error_code ignored;
    if (faults.empty())
        fs::remove_all(root, ignored);
    return faults;
}

std::vector<std::string> KillHarness::restart_and_check(const fs::path& root, const StateCheck& check)
{
    std::vector<std::string> faults;
    {
        auto restarted = m_start(root);
        auto answer = restarted->call("list_certificates");
        if (!answer.contains("ok"))
            faults.push_back("the restarted driver does not list the certificates: " + json::dump(answer));
        const DriverExit exit = restarted->finish();
        if (exit.status != 0)
            faults.push_back(fmt::format("the restarted driver ended with status {}", exit.status));
    }
    for (auto& fault : check(root, m_prepared))
        faults.push_back(std::move(fault));
    return faults;
}

std::vector<std::string> KillHarness::run(const KillOperation& operation, int runs, const StateCheck& check)
{
    const auto whole = time_operation(operation);
    std::vector<std::string> faults;
    for (int i = 0; i < runs; ++i) {
        // Delays fall at the midpoints of equal slices: with `whole` = 1000 us and `runs` = 4 they
        // are 125, 375, 625 and 875 us. Integer division truncates.
        const auto delay = std::chrono::microseconds(whole.count() * (2 * i + 1) / (2 * runs));
        for (auto& fault : run_once(operation, delay, check))
            faults.push_back(std::move(fault));
    }
    return faults;
}

std::vector<std::string> certificate_state_faults(const fs::path& data_dir, const fs::path& before_data_dir)
{
    std::vector<std::string> faults;
    // Both snapshots throw when a database cannot be read.
    const StoredState now = read_stored_state(data_dir);
    const StoredState before = read_stored_state(before_data_dir);
    const fs::path certs = data_dir / "certs";
    if (now.running_jobs != 0)
        faults.push_back(fmt::format("{} job-log row(s) left running", now.running_jobs));

    // Folder names owned by rows; the loop at the end reports every entry of certs/ that is not
    // among them.
    std::set<std::string> owned;
    for (const auto& row : now.rows) {
        if (row.status == CertificateStatus::Renewing)
            faults.push_back(fmt::format("certificate {} is left renewing", row.id));
        auto dir = certificate_dir_of(certs, row);
        if (!dir) {
            faults.push_back(fmt::format("certificate {} has no folder name", row.id));
            continue;
        }
        owned.insert(dir->filename().string());
        std::error_code ec;
        // With the error code, a missing folder yields no entries instead of throwing.
        for (const auto& entry : fs::directory_iterator(*dir, ec)) {
            if (entry.path().extension() == ".tmp")
                faults.push_back(fmt::format("certificate {}: {} is left in its folder", row.id,
                                             entry.path().filename().string()));
        }
        // The full consistency checks run only on rows whose files differ from the prepared state.
        if (!same_as_before(row, *dir, before, before_data_dir / "certs"))
            check_whole(row, *dir, now.pfx_password, faults);
    }
    std::error_code ec;
    if (fs::is_directory(certs, ec)) {
        // This iterator has no error code, so an error while listing certs/ throws.
        for (const auto& entry : fs::directory_iterator(certs)) {
            const std::string name = entry.path().filename().string();
            if (!owned.contains(name))
                faults.push_back("left in certs/ without its row: " + name);
        }
    }
    return faults;
}

}  // namespace ombri::test
