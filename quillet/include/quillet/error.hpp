// The error of the ACME client. Callers know it by its text: the display text of a problem
// document, a message of the client, or a short context text over a library's own text, which
// is then kept as the cause.
#pragma once

#include "layer/domain.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/expected.hpp"
#include "common/utf8.hpp"

namespace quillet {

// The most of an error text (and of its cause) that is kept. The texts come from the authority
// and travel on to logs, events, job records and stored rows; a longer one is cut and marked.
inline constexpr std::size_t kMaxErrorTextBytes = 8192;
// The most of each text of a problem document (its type, its detail) that is kept: two of them
// make one error text.
inline constexpr std::size_t kMaxProblemTextBytes = 4096;

class Error {
public:
    explicit Error(std::string text) : m_text(bounded(std::move(text))) {}
    Error(std::string text, std::string cause) : m_text(bounded(std::move(text))), m_cause(bounded(std::move(cause)))
    {
    }

    // The outermost message, which is what callers classify.
    const std::string& text() const { return m_text; }
    // The library's text under a context message; empty when there is none.
    const std::string& cause() const { return m_cause; }
    // The text followed by the cause, for logs.
    std::string full_text() const { return m_cause.empty() ? m_text : m_text + ": " + m_cause; }

    // The HTTP status of the authority's answer that the error stands for; 0 when no answer came
    // or the error is the client's own.
    int status() const { return m_status; }
    // That answer's Retry-After value, when it carried a readable one.
    const std::optional<std::string>& retry_after() const { return m_retry_after; }
    Error&& answered(int status, std::optional<std::string> retry_after) &&
    {
        m_status = status;
        m_retry_after = std::move(retry_after);
        return std::move(*this);
    }

private:
    static std::string bounded(std::string text)
    {
        return text.size() <= kMaxErrorTextBytes ? std::move(text) : ombri::utf8::excerpt(text, kMaxErrorTextBytes);
    }

    std::string m_text;
    std::string m_cause;
    int m_status = 0;
    std::optional<std::string> m_retry_after;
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
