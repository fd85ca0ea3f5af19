/*
 * Saves any old value before overwriting it, so the destructor can restore it and tell an unset
 * variable from one set empty.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace ombri::test {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : m_name(std::move(name))
{
    if (const char* saved = std::getenv(m_name.c_str()))
        m_saved = saved;
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (m_saved)
        ::setenv(m_name.c_str(), m_saved->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

}  // namespace ombri::test
