/*
 * Tries the installed locale first, and compiles one with localedef only when setlocale refuses
 * it. The destructor restores both the saved locale and LOCPATH.
 */
#include "support/scoped_locale.hpp"

#include <clocale>
#include <cstdlib>

namespace ombri::test {

ScopedLocale::ScopedLocale(const std::string& language) : m_name(language + ".UTF-8")
{
    const char* current = std::setlocale(LC_ALL, nullptr);
    // A null answer falls back to "C", so the destructor always has a name to restore.
    m_saved = current ? current : "C";
    if (const char* locpath = std::getenv("LOCPATH"))
        m_saved_locpath = locpath;
    if (std::setlocale(LC_ALL, m_name.c_str())) {
        m_active = true;
        return;
    }
    m_dir = std::make_unique<TempDir>();
    std::string command = "localedef -i " + language + " -f UTF-8 '" + (m_dir->path() / m_name).string() +
                          "' >/dev/null 2>&1";
    // When localedef fails, LOCPATH stays untouched and active() stays false.
    if (std::system(command.c_str()) != 0)
        return;
    ::setenv("LOCPATH", m_dir->path().c_str(), 1);
    m_active = std::setlocale(LC_ALL, m_name.c_str()) != nullptr;
}

ScopedLocale::~ScopedLocale()
{
    std::setlocale(LC_ALL, m_saved.c_str());
    if (m_saved_locpath)
        ::setenv("LOCPATH", m_saved_locpath->c_str(), 1);
    else
        ::unsetenv("LOCPATH");
}

}  // namespace ombri::test
