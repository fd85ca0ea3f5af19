// The opener through GIO: it finds the default application for a URI scheme or a file's content
// type from the desktop's MIME associations and starts it directly, with no shell in between.
#include <memory>

#include <gio/gio.h>

#include "platform/linux/glib_ptr.hpp"
#include "platform/opener.hpp"

namespace ombri::platform {

namespace {

class GioOpener final : public Opener {
public:
    Expected<void, std::string> open(std::string_view path_or_url) override
    {
        std::string text(path_or_url);
        if (text.empty())
            return unexpected(std::string("nothing to open"));
        if (text.find('\0') != std::string::npos)
            return unexpected(std::string("the text to open holds a NUL character"));

        std::string uri;
        CharPtr scheme(g_uri_parse_scheme(text.c_str()));
        if (scheme) {
            uri = text;
        } else {
            // A local path becomes a file URI; GIO then picks the handler by the file's type.
            ObjectPtr<GFile> file(g_file_new_for_path(text.c_str()));
            CharPtr file_uri(g_file_get_uri(file.get()));
            if (!file_uri)
                return unexpected("cannot form a file URI for " + text);
            uri = file_uri.get();
        }

        GError* raw_error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error)) {
            ErrorPtr error(raw_error);
            return unexpected(std::string(error && error->message ? error->message : "no application opened it"));
        }
        return {};
    }
};

}  // namespace

std::shared_ptr<Opener> default_opener()
{
    return std::make_shared<GioOpener>();
}

}  // namespace ombri::platform
