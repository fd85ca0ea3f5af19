// Machines for the backup tests: a real application state in a data directory of its own, with
// rows, certificate files and secrets, and a picture of everything an import may change.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backup/bundle_names.hpp"
#include "backup/export.hpp"
#include "backup/payload.hpp"
#include "cert/file_match.hpp"
#include "cert/files.hpp"
#include "common/base64.hpp"
#include "common/time_format.hpp"
#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/providers.hpp"
#include "storage/settings.hpp"
#include "support/fake_data_protection.hpp"
#include "support/immutable_dir.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

namespace fs = std::filesystem;

// Each Machine owns a fresh root with the data at root/data and the temp and Downloads folders
// beside it. `root` is declared before `temp` and `downloads` so that their initializers can use
// it. If the state cannot be opened, the failure is recorded and `state` stays null, and every
// later helper dereferences it.
struct Machine {
    TempDir root;
    // The same fake protection object is handed to the state, so a test can reach what the state
    // uses to protect secrets.
    std::shared_ptr<FakeDataProtection> protection = std::make_shared<FakeDataProtection>();
    std::shared_ptr<AppState> state;
    fs::path temp = root / "tmp";
    fs::path downloads = root / "Downloads";

    Machine()
    {
        fs::create_directories(temp);
        auto made = open_app_state(root / "data", "linux", false, protection);
        EXPECT_TRUE(made.has_value());
        if (made)
            state = *made;
    }

    fs::path data_dir() const { return state->data_dir(); }

    // Runs the script under the database lock. On failure the ASSERT reports the message and the
    // script, then returns from this helper only.
    void sql(const std::string& text)
    {
        auto db = state->db()->lock();
        auto ran = db->execute_script(text);
        ASSERT_TRUE(ran.has_value()) << ran.error().message << "\n" << text;
    }

    // Adds a Cloudflare provider with a fixed zone config and returns its id, or 0 after recording
    // the failure.
    std::int64_t add_provider(const std::string& label, const std::string& secret_ref)
    {
        auto db = state->db()->lock();
        auto id = insert_provider_record(*db, ProviderKind::Cloudflare, label, R"({"zone_id":"z1"})", secret_ref);
        EXPECT_TRUE(id.has_value());
        return id ? *id : 0;
    }

    // The challenge type follows `provider`: dns01 with one, http01 without. Chain and key paths
    // point outside the data directory, and issue and expiry times are fixed.
    std::int64_t add_cert(const std::string& domain, const std::string& directory,
                          std::optional<std::int64_t> provider = std::nullopt,
                          std::optional<std::string> email = std::nullopt)
    {
        CertificateRecord r;
        r.domain = domain;
        r.alt_names = {"www." + domain};
        r.challenge_type = provider ? "dns01" : "http01";
        r.provider_id = provider;
        r.directory = directory;
        r.cert_chain_path = "/elsewhere/" + domain + "/fullchain.pem";
        r.private_key_path = "/elsewhere/" + domain + "/privkey.pem";
        r.issuer = "Test CA";
        r.issued_at = "2026-10-01T00:00:00+00:00";
        r.expires_at = "2026-12-30T00:00:00+00:00";
        r.contact_email = std::move(email);
        auto db = state->db()->lock();
        auto id = insert_certificate_record(*db, r);
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
        return id ? *id : 0;
    }

    // Dereferences the lookup without a check, so it is meant only for domains and directories the
    // code accepts.
    fs::path cert_dir(const std::string& domain, const std::string& directory) const
    {
        return *cert_dir_for_domain(state->certs_dir(), domain, acme_directory_of(directory));
    }

    void put_file(const std::string& domain, const std::string& directory, const std::string& name,
                  const std::string& content)
    {
        // Creates the certificate folder first, so a file can be placed before any other file
        // exists there.
        fs::create_directories(cert_dir(domain, directory));
        write_file(cert_dir(domain, directory) / name, content);
    }

    void set_setting(const std::string& key, const std::string& value)
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, key, value).has_value());
    }

    // Returns nullopt both for an absent key and for a failed read; only the failed read is also
    // marked as a test failure.
    std::optional<std::string> setting(const std::string& key)
    {
        auto db = state->db()->lock();
        auto value = get_setting_value(*db, key);
        EXPECT_TRUE(value.has_value());
        return value ? *value : std::nullopt;
    }

    void set_secret(const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(state->secrets()->set_secret(key, value).has_value());
    }

    // The outer result is the read's success, and the inner value says whether the key holds
    // anything. Both missing cases give nullopt.
    std::optional<std::string> secret(const std::string& key)
    {
        auto value = state->secrets()->get_secret(key);
        EXPECT_TRUE(value.has_value());
        if (!value || !*value)
            return std::nullopt;
        return std::string((*value)->view());
    }

    std::vector<CertificateRecord> certs()
    {
        auto db = state->db()->lock();
        auto rows = list_certificate_records(*db);
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<CertificateRecord>{};
    }

    // The first column of every row, one line each.
    std::string query(const std::string& text)
    {
        // Each row's first column is read as text, then as an integer, and a NULL becomes
        // "<null>". Stepping ends quietly at the last row or at an error.
        auto db = state->db()->lock();
        auto stmt = db->prepare(text);
        EXPECT_TRUE(stmt.has_value()) << text;
        std::string out;
        if (!stmt)
            return out;
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row)
                break;
            if (auto t = stmt->column_optional_text(0); t)
                out += *t ? **t : "<null>";
            else if (auto n = stmt->column_optional_i64(0); n)
                out += *n ? std::to_string(**n) : "<null>";
            out += "\n";
        }
        return out;
    }

    // Every column of every row of a table, quoted by SQLite.
    std::string table_rows(const std::string& table)
    {
        // Builds one expression per column from the table's schema. For columns id and name the
        // query is "SELECT quote(id) || '|' || quote(name) FROM t ORDER BY 1", so rows compare in
        // a stable order.
        std::string columns;
        for (const auto& line : split_lines(query("SELECT name FROM pragma_table_info('" + table + "')")))
            columns += (columns.empty() ? "" : " || '|' || ") + std::string("quote(") + line + ")";
        return query("SELECT " + columns + " FROM " + table + " ORDER BY 1");
    }

    // Keeps only text that ends in '\n': "a\nb\n" gives {"a","b"}, while "a\nb" gives {"a"}.
    // `query` ends every row with a newline, so no row is lost.
    static std::vector<std::string> split_lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // Every row an import may touch, every file under the data directory but the database's
    // own (and, unless asked for, the safety copies), and the vault's values.
    std::string picture(bool with_safety_dirs = false)
    {
        std::string out;
        for (const char* table : {"dns_providers", "certificates", "settings", "notifications", "job_logs"})
            out += std::string("== ") + table + "\n" + table_rows(table);
        // A sorted map makes the file listing independent of the order in which the directory walk
        // meets entries.
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(data_dir()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), data_dir()).string();
            // Skips any entry whose relative path starts with the database's name, so files named
            // after it are left out too, along with the log.
            if (rel.rfind("ssl_cert.db", 0) == 0 || rel == "app.log")
                continue;
            if (!with_safety_dirs && rel.rfind("pre-import-", 0) == 0) {
                // Skips the whole safety copy, not just its directory entry.
                it.disable_recursion_pending();
                continue;
            }
            // Directories are listed as "<dir>", so an empty folder still shows up.
            files[rel] = it->is_directory() ? "<dir>" : read_file(it->path());
        }
        for (const auto& [name, content] : files)
            out += "-- " + name + "\n" + content + "\n";
        return out;
    }

    // Looks only at the top level of the data directory.
    std::vector<fs::path> safety_dirs() const
    {
        std::vector<fs::path> dirs;
        for (const auto& entry : fs::directory_iterator(data_dir()))
            if (entry.path().filename().string().rfind("pre-import-", 0) == 0)
                dirs.push_back(entry.path());
        return dirs;
    }
};

// A payload as the export would write it, for the tests that change one thing in it.
inline BackupPayload payload_of(Machine& a)
{
    // Snapshots the live database into the temp folder, embeds it as Base64 with fixed metadata,
    // one certificate bundle of two files and one secret, then removes the snapshot.
    const fs::path snapshot = a.temp / "snapshot.db";
    EXPECT_TRUE(snapshot_database(*a.state->db(), snapshot).has_value());
    BackupPayload p;
    p.format = "ombri-backup";
    p.format_version = 1;
    p.app_version = "0.1.11";
    p.created_at = "2026-09-10T15:30:00+08:00";
    p.source_host = "DESK-1";
    p.db = base64_encode(read_file(snapshot));
    p.db_version = 3;
    p.certs = {CertBundle{"shop.test", {CertFile{"fullchain.pem", base64_encode("CHAIN1")},
                                        CertFile{"privkey.pem", base64_encode("KEY1")}}}};
    p.secrets = {SecretEntry{"dns_provider:aaaa", "tok"}};
    fs::remove(snapshot);
    return p;
}

// The files an import stages beside its targets, or keeps beside them while it runs, that are
// still under `data_dir`: none once an import has ended or been put back.
inline std::vector<std::string> import_files_left(const fs::path& data_dir)
{
    std::vector<std::string> left;
    // The error_code form turns a missing or unreadable directory into an early end of the walk,
    // returning what was found, instead of throwing.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_dir, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Staged and kept-aside entries are recognised only by these two suffixes, at any depth.
        if (name.ends_with("..import-new") || name.ends_with("..import-old"))
            left.push_back(fs::relative(it->path(), data_dir).string());
    }
    return left;
}

inline std::vector<std::string> entries_of(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

inline Bytes read_bytes(const fs::path& path)
{
    const std::string text = read_file(path);
    return Bytes(text.begin(), text.end());
}

// The end of validity of the chain's leaf as a row stores it, read as the import reads the
// chain of a folder it finds; empty (and the test failed) when it cannot be read.
inline std::string leaf_expiry(const std::string& chain_pem)
{
    // Either step can fail: the chain may not parse, or its time may not convert. In both cases
    // the empty string goes back after the failure is recorded.
    const auto end = leaf_not_after(chain_pem);
    const auto at = end ? from_unix_seconds(*end) : std::nullopt;
    EXPECT_TRUE(at.has_value()) << "the leaf's end of validity cannot be read";
    return at ? format_rfc3339_utc(*at) : std::string();
}

}  // namespace ombri::test
