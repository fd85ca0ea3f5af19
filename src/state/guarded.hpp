// A value that is reached only under its own mutex.
#pragma once

#include <mutex>
#include <utility>

namespace ombri {

// lock() gives a guard through which the value is used; the mutex is released when the guard
// dies.
template <class T>
class Guarded {
public:
    class Locked {
    public:
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        friend class Guarded;
        Locked(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };

    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(m_mutex, m_value); }

private:
    std::mutex m_mutex;
    T m_value;
};

}  // namespace ombri
