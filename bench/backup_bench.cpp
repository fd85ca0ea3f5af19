// Export and import of a state with 1,000 certificates (four files each, a provider, an account
// key per certificate), each timed whole and less the one key derivation it runs, and the peak
// memory of the import beyond what was held before it (VmHWM after a reset of the peak, less
// VmRSS at its start): once from the file's bytes, once from its Base64 text as the command
// receives it. The second argument scales the certificate files, for a large backup:
// `backup_bench 1000 4` writes a file of about 60 MB.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "backup/container.hpp"
#include "backup/export.hpp"
#include "backup/import.hpp"
#include "commands/backup.hpp"
#include "common/base64.hpp"
#include "cert/files.hpp"
#include "lib/startup_recovery.hpp"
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

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS"); 0 when unreadable.
long status_kib(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

// Starts a new peak and gives the memory held at its start: the heap's free memory is handed
// back first, so that what earlier steps freed is not counted as held, then the kernel sets
// VmHWM back to the present VmRSS.
long start_peak()
{
    ::malloc_trim(0);
    const long held = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    return held;
}

struct NoEvents : platform::EventSink {
    void emit(std::string_view, const json::Json&) override {}
};

std::shared_ptr<AppState> make_state(const fs::path& dir)
{
    auto made = open_app_state(dir, "linux", false, std::make_shared<test::FakeDataProtection>());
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
    const std::size_t scale = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 1;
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
        test::write_file(dir / "fullchain.pem", std::string(3800 * scale, 'c'));
        test::write_file(dir / "privkey.pem", std::string(1700 * scale, 'k'));
        test::write_file(dir / "cert.pfx", std::string(4200 * scale, 'p'));
        test::write_file(dir / "readme.txt", std::string(1500 * scale, 'r'));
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
    Bytes file_bytes(bytes.begin(), bytes.end());
    long base = start_peak();
    start = std::chrono::steady_clock::now();
    auto imported = import_backup(*target, "bench pass phrase", file_bytes, root / "tmp");
    const double import_time = seconds_since(start);
    const long import_peak = status_kib("VmHWM") - base;
    if (!imported) {
        std::fprintf(stderr, "import: %s (%s)\n", imported.error().to_text().c_str(),
                     imported.error().detail().value_or("").c_str());
        return 1;
    }
    file_bytes = Bytes{};

    auto second = make_state(root / "c");
    std::string text = base64_encode(bytes);
    const std::size_t text_size = text.size();
    NoEvents events;
    base = start_peak();
    start = std::chrono::steady_clock::now();
    auto from_text = import_backup_package(*second, events, "bench pass phrase", std::move(text));
    const double text_time = seconds_since(start);
    const long text_peak = status_kib("VmHWM") - base;
    if (!from_text) {
        std::fprintf(stderr, "import from text: %s (%s)\n", from_text.error().to_text().c_str(),
                     from_text.error().detail().value_or("").c_str());
        return 1;
    }

    const double mb = 1e6;
    // What the import holds at its peak, its input included, against the file's size.
    const auto times_file = [&](long extra_kib, std::size_t input) {
        return (double(extra_kib) * 1024 + double(input)) / double(bytes.size());
    };
    std::printf("certificates %d, file %zu bytes, key derivation %.3f s\n", count, bytes.size(), kdf);
    std::printf("export %.3f s (%.3f s beyond the key derivation)\n", exported, exported - kdf);
    std::printf("import %.3f s (%.3f s beyond the key derivation), peak %.1f MB beyond the file it was given; "
                "with the file %.2f times its size\n",
                import_time, import_time - kdf, double(import_peak) * 1024 / mb, times_file(import_peak, bytes.size()));
    std::printf("import of its %zu bytes of Base64 text %.3f s, peak %.1f MB beyond the text; with the text %.2f "
                "times the file's size\n",
                text_size, text_time, double(text_peak) * 1024 / mb, times_file(text_peak, text_size));
    return 0;
}
