#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace ombri::test {

// Switches the process to a UTF-8 locale such as "tr_TR" for the life of the object. When the
// system has not installed it, it is compiled with localedef into a temporary directory that
// LOCPATH points to. active() is false when neither works.
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& language);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    bool active() const { return m_active; }
    const std::string& name() const { return m_name; }

private:
    std::string m_saved;
    std::optional<std::string> m_saved_locpath;
    std::unique_ptr<TempDir> m_dir;
    std::string m_name;
    bool m_active = false;
};

}  // namespace ombri::test
