/*
 * Reads a data root's database rows, certificate folders, settings and chosen secrets into a
 * StoredPicture, and renders one as text, so a test can compare two pictures and print them. Each
 * read that fails is flagged with EXPECT_TRUE, and its part is left empty rather than ending the
 * test.
 */
#include "support/stored_picture.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cert/deploy.hpp"
#include "secret/keyring.hpp"
#include "storage/certificates.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/settings.hpp"
#include "support/driver_machine.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

namespace fs = std::filesystem;

StoredPicture stored_picture(const fs::path& root, const std::vector<std::string>& secret_names)
{
    StoredPicture picture;
    {
        auto db = Database::open(root / "data" / "ssl_cert.db", OpenMode::ReadOnly);
        EXPECT_TRUE(db.has_value());
        // Without the database the picture comes back empty, secrets included.
        if (!db)
            return picture;
        auto rows = list_certificate_records(*db);
        EXPECT_TRUE(rows.has_value());
        // A failed listing loops over an empty vector, while the failure stays flagged.
        for (const auto& row : rows ? *rows : std::vector<CertificateRecord>{}) {
            std::string names;
            for (const auto& name : row.alt_names)
                names += name + " ";
            // Folds each row into one line. Every alt name carries a trailing space, and
            // provider_id counts only as present or absent, so rows differing only in provider id
            // compare equal. For example, directory D, challenge http-01, names a and b, a
            // provider, no issuer and expiry E give "D http-01 a b true  E".
            picture.rows[row.domain] = fmt::format("{} {} {}{} {} {}", row.directory, row.challenge_type, names,
                                                   row.provider_id.has_value(), row.issuer.value_or(""),
                                                   row.expires_at);
            auto dir = certificate_dir_of(root / "data" / "certs", row);
            EXPECT_TRUE(dir.has_value());
            std::error_code ec;
            // The error_code form ends the loop on a missing or unreadable folder instead of
            // throwing. Only regular files are taken, so subfolders are skipped.
            for (fs::directory_iterator it(dir ? *dir : fs::path(), ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file())
                    picture.folders[row.domain][it->path().filename().string()] = read_file(it->path());
        }
        auto providers = list_provider_records(*db);
        EXPECT_TRUE(providers.has_value());
        for (const auto& provider : providers ? *providers : std::vector<ProviderRecord>{})
            picture.providers.push_back(provider.label + " " + provider.config_json + " " + provider.secret_ref);
        for (const auto& [key, value] : settings_rows(read_settings(*db)))
            picture.settings[std::string(key)] = value;
    }
    // The vault is opened only after the database has gone out of scope with its block.
    SecretStore vault(root / "data" / "secrets.bin", protection_of(root));
    auto values = vault.get_secrets(secret_names);
    EXPECT_TRUE(values.has_value());
    // A name with no stored secret maps to nullopt, which keeps it apart from an empty secret.
    for (std::size_t i = 0; values && i < secret_names.size(); ++i)
        picture.secrets[secret_names[i]] =
            (*values)[i] ? std::optional<std::string>((*values)[i]->view()) : std::nullopt;
    return picture;
}

std::string describe(const StoredPicture& picture)
{
    std::string text;
    for (const auto& [domain, row] : picture.rows)
        text += fmt::format("row {}: {}\n", domain, row);
    for (const auto& provider : picture.providers)
        text += "provider " + provider + "\n";
    for (const auto& [key, value] : picture.settings)
        text += fmt::format("setting {}: {}\n", key, value);
    for (const auto& [domain, files] : picture.folders)
        for (const auto& [name, bytes] : files)
            text += fmt::format("file {}/{}: {} bytes, {:x}\n", domain, name, bytes.size(),
                                std::hash<std::string>{}(bytes));
    for (const auto& [name, value] : picture.secrets)
        text += fmt::format("secret {}: {}\n", name, value.value_or("<none>"));
    return text;
}

}  // namespace ombri::test
