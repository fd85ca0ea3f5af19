// The issued chain and the keys as the program reads them: the chain's leaf
// (issuer, end of validity, names), the chain held to a key and names, the account key, and
// chain plus key into PKCS#12.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/issued_certificate.hpp"
#include "cert/files.hpp"
#include "common/time_format.hpp"
#include "fuzz_check.hpp"
#include "quillet/akey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = ombri::parse_issued_certificate(text)) {
        // An end of validity that was read is a time the program can store and compare.
        if (!parsed->not_after.empty() && parsed->not_after.find('+') != std::string::npos)
            FUZZ_CHECK(ombri::parse_rfc3339(parsed->not_after));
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
        }
        auto built = ombri::build_cert_pfx(text.substr(0, split), text.substr(split + 2), "804791");
        (void)built;
    }
    return 0;
}
