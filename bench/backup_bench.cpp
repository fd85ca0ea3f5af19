// Export and import of a state with 1,000 certificates (four files each, a provider, an account
// key per certificate), each timed whole and less the one key derivation it runs.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "backup/container.hpp"
#include "backup/export.hpp"
#include "backup/import.hpp"
#include "cert/files.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/providers.hpp"
#include "support/fake_data_protection.hpp"
#include "support/temp_dir.hpp"

using namespace ombri;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<AppState> make_state(const fs::path& dir)
{
    auto made = AppState::create(dir, "linux", false, std::make_shared<test::FakeDataProtection>());
    if (!made) {
        std::fprintf(stderr, "state: %s\n", made.error().to_text().c_str());
        std::exit(1);
    }
    return *made;
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    test::TempDir root;
    fs::create_directories(root / "tmp");
    auto source = make_state(root / "a");
    {
        auto db = source->db()->lock();
        (void)insert_provider_record(*db, ProviderKind::Cloudflare, "cf", "{}", "dns_provider:1");
        for (int i = 0; i < count; ++i) {
            CertificateRecord r;
            r.domain = "host" + std::to_string(i) + ".bench.test";
            r.challenge_type = "http01";
            r.directory = "production";
            r.issued_at = r.expires_at = "2026-12-30T00:00:00+00:00";
            r.contact_email = "ops" + std::to_string(i) + "@bench.test";
            (void)insert_certificate_record(*db, r);
        }
    }
    (void)source->secrets()->set_secret("dns_provider:1", R"({"api_token":"t"})");
    for (int i = 0; i < count; ++i) {
        const std::string domain = "host" + std::to_string(i) + ".bench.test";
        const fs::path dir = *cert_dir_for_domain(source->certs_dir(), domain, AcmeDirectory::production);
        fs::create_directories(dir);
        test::write_file(dir / "fullchain.pem", std::string(3800, 'c'));
        test::write_file(dir / "privkey.pem", std::string(1700, 'k'));
        test::write_file(dir / "cert.pfx", std::string(4200, 'p'));
        test::write_file(dir / "readme.txt", std::string(1500, 'r'));
        (void)source->secrets()->set_secret("acme_account:production:ops" + std::to_string(i) + "@bench.test",
                                            std::string(240, 'e'));
    }

    const Bytes salt(16, 7);
    auto start = std::chrono::steady_clock::now();
    (void)derive_backup_key("bench pass phrase", salt, k_backup_iterations);
    const double kdf = seconds_since(start);

    start = std::chrono::steady_clock::now();
    auto file = export_backup(*source, "bench pass phrase", root / "out", root / "tmp");
    const double exported = seconds_since(start);
    if (!file) {
        std::fprintf(stderr, "export: %s\n", file.error().to_text().c_str());
        return 1;
    }
    const std::string bytes = test::read_file(*file);

    auto target = make_state(root / "b");
    start = std::chrono::steady_clock::now();
    auto imported = import_backup(*target, "bench pass phrase", Bytes(bytes.begin(), bytes.end()), root / "tmp");
    const double import_time = seconds_since(start);
    if (!imported) {
        std::fprintf(stderr, "import: %s\n", imported.error().to_text().c_str());
        return 1;
    }
    std::printf("certificates %d, file %zu bytes, key derivation %.3f s\n", count, bytes.size(), kdf);
    std::printf("export %.3f s (%.3f s beyond the key derivation)\n", exported, exported - kdf);
    std::printf("import %.3f s (%.3f s beyond the key derivation)\n", import_time, import_time - kdf);
    return 0;
}
