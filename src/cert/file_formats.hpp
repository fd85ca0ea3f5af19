// What a certificate's files hold: the PKCS#12 file for IIS built from the PEM chain and key,
// and the readme beside them.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/time_format.hpp"
#include "error/backend_error.hpp"

namespace ombri {

enum class PfxWritten { yes, no };

inline constexpr std::string_view k_pfx_friendly_name = "brevanto";
// The password of every cert.pfx, a constant of the program: every file ever written opens with
// it, and the usage guide, the readmes and the IIS steps name it.
inline constexpr std::string_view k_pfx_password = "804791";

// The DER bytes of cert.pfx: the key, the leaf certificate and the rest of the chain in order,
// protected by `password` with the crypto library's PKCS#12 defaults (PBES2 AES-256-CBC, SHA-256
// MAC, 2,048 iterations each). A key or chain that the library refuses fails with its text
// ("私钥解析失败", "证书链解析失败", "证书链为空", "无法构建证书链", "PFX 生成失败",
// "PFX 序列化失败"); the set then goes without a cert.pfx.
Result<std::string> build_cert_pfx(std::string_view chain_pem, std::string_view key_pem, std::string_view password);
// How long a certificate valid from `from` to `until` lives, as the texts name it: whole days
// ("90 天") from two days on, else whole hours ("12 小时", at least 1), rounded to the nearest.
std::string lifetime_text(SystemTime from, SystemTime until);
// The same for stored RFC 3339 texts; empty when either does not read as one.
std::string lifetime_text(std::string_view from, std::string_view until);

// The text of 证书说明.txt: UTF-8 with byte-order mark, CR LF lines, naming the certificate as a
// person reads it (display_domain), the PFX password when cert.pfx was built, and the certificate's own lifetime (`lifetime`, lifetime_text; left
// out when empty).
std::string cert_readme_text(std::string_view domain, std::string_view password, PfxWritten pfx,
                             std::string_view lifetime = {});

// The SHA-1 digest of the DER form of the certificate that `pfx_path` holds for its key, as 40
// upper-case hexadecimal digits: the name the Windows certificate store gives it. The error is
// a text for the user that says which step failed.
Expected<std::string, std::string> read_pfx_thumbprint(const std::filesystem::path& pfx_path,
                                                       std::string_view password);

}  // namespace ombri
