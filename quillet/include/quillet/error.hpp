// The error of the ACME client. Callers know it by its text: the display text of a problem
// document, a message of the client, or a short context text over a library's own text, which
// is then kept as the cause.
#pragma once

#include <string>
#include <utility>

#include "common/expected.hpp"

namespace quillet {

class Error {
public:
    explicit Error(std::string text) : m_text(std::move(text)) {}
    Error(std::string text, std::string cause) : m_text(std::move(text)), m_cause(std::move(cause)) {}

    // The outermost message, which is what callers classify.
    const std::string& text() const { return m_text; }
    // The library's text under a context message; empty when there is none.
    const std::string& cause() const { return m_cause; }
    // The text followed by the cause, for logs.
    std::string full_text() const { return m_cause.empty() ? m_text : m_text + ": " + m_cause; }

private:
    std::string m_text;
    std::string m_cause;
};

template <class T>
using Result = ombri::Expected<T, Error>;

inline ombri::Unexpected<Error> fail(std::string text)
{
    return ombri::unexpected(Error(std::move(text)));
}

inline ombri::Unexpected<Error> fail(std::string text, std::string cause)
{
    return ombri::unexpected(Error(std::move(text), std::move(cause)));
}

}  // namespace quillet
