// A value or an error, in the shape of C++23's std::expected, which C++20 lacks.
#pragma once

#include "layer/foundation.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ombri {

// Wrapping the error lets Expected's constructors tell it from a value, even when T and E are the
// same type.
template <class E>
struct Unexpected {
    E error;
};

// Decaying the argument makes unexpected store a value: an array becomes a pointer and a reference
// is copied.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e)
{
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    // The guard keeps this constructor from catching copies and moves of Expected itself.
    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Expected>)
    Expected(U&& value) : m_data(std::in_place_index<0>, std::forward<U>(value)) {}

    // The error always lands in index 1, even when E would convert to T.
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Expected(Unexpected<G> e) : m_data(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const { return m_data.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Calling value() on an error, or error() on a value, throws std::bad_variant_access through
    // std::get.
    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }

    E& error() & { return std::get<1>(m_data); }
    const E& error() const& { return std::get<1>(m_data); }
    E&& error() && { return std::get<1>(std::move(m_data)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const&
    {
        // Returns a copy of the value, or the fallback converted to T.
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> m_data;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // A default-constructed Expected<void, E> means success.
    Expected() = default;

    template <class G>
        requires std::is_constructible_v<E, G&&>
    Expected(Unexpected<G> e) : m_error(std::move(e.error)) {}

    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }

    // Call only when has_value() is false; otherwise the optional is empty.
    E& error() & { return *m_error; }
    const E& error() const& { return *m_error; }
    E&& error() && { return std::move(*m_error); }

private:
    std::optional<E> m_error;
};

}  // namespace ombri
