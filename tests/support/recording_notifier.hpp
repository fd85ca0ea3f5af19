// A notifier that records the notifications shown while it is installed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.hpp"

namespace ombri::test {

struct ShownNotification {
    std::string title;
    std::string body;
};

class RecordingNotifier final : public platform::Notifier {
public:
    // The lock lets notify run alongside shown() and clear() on other threads. Title and body are
    // copied into owned strings, so the caller's views need not outlive the call.
    Expected<void, std::string> notify(std::string_view title, std::string_view body) override
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back({std::string(title), std::string(body)});
        return {};
    }
    // Returns a copy taken under the lock, so the caller can read it while more notifications
    // arrive.
    std::vector<ShownNotification> shown() const
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    // Works on the copy from shown(), so it takes no lock of its own.
    std::vector<std::string> bodies() const
    {
        std::vector<std::string> out;
        for (const auto& n : shown())
            out.push_back(n.body);
        return out;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_shown.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ShownNotification> m_shown;
};

// Installs a recording notifier for the life of the object.
class InstalledNotifier {
public:
    // Hands the shared notifier to the platform. The destructor installs null, which leaves no
    // notifier at all rather than the one there before.
    InstalledNotifier() { platform::install_notifier(m_notifier); }
    ~InstalledNotifier() { platform::install_notifier(nullptr); }
    InstalledNotifier(const InstalledNotifier&) = delete;
    InstalledNotifier& operator=(const InstalledNotifier&) = delete;
    RecordingNotifier& operator*() const { return *m_notifier; }
    RecordingNotifier* operator->() const { return m_notifier.get(); }

private:
    // Created along with the object, so operator* and operator-> never see null.
    std::shared_ptr<RecordingNotifier> m_notifier = std::make_shared<RecordingNotifier>();
};

}  // namespace ombri::test
