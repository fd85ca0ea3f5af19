// The issued chain and the keys as the program reads them: the chain's leaf
// (issuer, end of validity, names), the chain held to a key and names, the account key, and
// chain plus key into PKCS#12.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/issued_certificate.hpp"
#include "cert/file_match.hpp"
#include "cert/files.hpp"
#include "common/time_format.hpp"
#include "fuzz_check.hpp"
#include "quillet/akey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The end of a folder's leaf, as the restore reads it, is a time the program can store and
    // read back, within the years it keeps.
    if (const auto end = ombri::leaf_not_after(text)) {
        if (const auto at = ombri::from_unix_seconds(*end)) {
            const auto again = ombri::parse_rfc3339(ombri::format_rfc3339_utc(*at));
            FUZZ_CHECK(again && *again == *at);
        }
    }
    (void)quillet::account_key_from_pem(std::string(text));

    // The first part up to a blank line is the chain, the rest the key.
    const std::size_t split = text.find("\n\n");
    if (split != std::string_view::npos) {
        // A downloaded chain held to a job's key and names: a refusal, never a fault; the chain
        // written anew from a taken one is taken again, as the same text.
        const ombri::CertificateExpectation expected{text.substr(split + 2), {"a.example", "*.a.example"},
                                                     ombri::system_now()};
        if (auto checked = ombri::check_issued_certificate(text.substr(0, split), expected)) {
            auto again = ombri::check_issued_certificate(checked->chain_pem, expected);
            FUZZ_CHECK(again && again->chain_pem == checked->chain_pem);
            // The end stored of a taken leaf is the second the restore later reads of its folder.
            const auto stored = ombri::parse_rfc3339(checked->leaf.not_after);
            const auto end = ombri::leaf_not_after(checked->chain_pem);
            FUZZ_CHECK(stored && end &&
                       std::chrono::duration_cast<std::chrono::seconds>(stored->time_since_epoch()).count() == *end);
        }
        auto built = ombri::build_cert_pfx(text.substr(0, split), text.substr(split + 2), "804791");
        (void)built;
    }
    return 0;
}
