// The program's names as the system, the desktop and the peers it talks to see them, each
// written once.
#pragma once

#include "layer/foundation.hpp"

#include <string_view>

namespace ombri {

inline constexpr std::string_view k_product_name = "Kelvra";
// Also the name of the per-user data, configuration and autostart entries, and of the keyring
// schema of the master key.
inline constexpr std::string_view k_app_identifier = "com.zuvel.brevanto";
// The window's title, and the name the page shows of the program.
inline constexpr std::string_view k_window_title = "Ombri 免费SSL证书管理工具";
// The update check and download name the product.
inline constexpr std::string_view k_update_user_agent = k_product_name;
// The HTTP-01 self-check.
inline constexpr std::string_view k_self_check_user_agent = "brevanto/0.1";

}  // namespace ombri
