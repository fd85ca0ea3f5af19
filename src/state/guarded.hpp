// A value that is reached only under its own mutex.
#pragma once

#include "layer/domain.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "common/waits.hpp"

namespace ombri {

// lock() gives a guard through which the value is used; the mutex is released when the guard
// dies. Every thread takes it for short steps, the main thread too (common/waits.hpp); `what`
// names it where the main thread waited for it too long.
template <class T>
class Guarded {
public:
    class Locked {
    public:
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        friend class Guarded;
        Locked(SharedStepMutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
        std::unique_lock<SharedStepMutex> m_lock;
        T* m_value;
    };

    static constexpr std::string_view k_default_name = "a lock of the shared state";

    explicit Guarded(T value, std::string_view what = k_default_name) : m_mutex(what), m_value(std::move(value)) {}
    Guarded() : m_mutex(k_default_name) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(m_mutex, m_value); }

private:
    SharedStepMutex m_mutex;
    T m_value;
};

}  // namespace ombri
