#include "platform/linux/desktop/gtk_shell.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "assets/assets.hpp"
#include "common/main_thread.hpp"
#include "common/try.hpp"
#include "logs/logger.hpp"
#include "platform/bridge_request.hpp"
#include "platform/linux/desktop/bridge_script.hpp"
#include "platform/linux/desktop/embedded_files.hpp"
#include "platform/linux/desktop/input_method.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/desktop/status_notifier_item.hpp"
#include "platform/opener.hpp"

namespace ombri::platform::desktop {

namespace {

constexpr std::string_view k_scheme = "ombri";
constexpr std::string_view k_host = "app";
constexpr std::string_view k_origin = "ombri://app/";

// --- Ownership of GLib things ------------------------------------------------------------

// Takes a reference of our own to a (possibly floating) object.
template <typename T>
ObjectPtr<T> adopt_sink(T* object)
{
    return ObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

using UriPtr = GlibPtr<GUri, g_uri_unref>;

// A toplevel window belongs to GTK's list of toplevels until it is destroyed; we hold a
// reference as well, and destroy it when we let go.
struct WindowDestroy {
    void operator()(GtkWidget* window) const
    {
        if (window) {
            gtk_widget_destroy(window);
            g_object_unref(window);
        }
    }
};
using WindowPtr = std::unique_ptr<GtkWidget, WindowDestroy>;

// A signal handler that is disconnected when this goes away. Declared after the object it is
// connected to, so it dies first.
class SignalConnection {
public:
    SignalConnection(gpointer instance, gulong id) : m_instance(instance), m_id(id) {}
    SignalConnection(SignalConnection&& other) noexcept
        : m_instance(std::exchange(other.m_instance, nullptr)), m_id(std::exchange(other.m_id, 0))
    {
    }
    SignalConnection& operator=(SignalConnection&&) = delete;
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection()
    {
        if (m_instance && m_id && g_signal_handler_is_connected(m_instance, m_id))
            g_signal_handler_disconnect(m_instance, m_id);
    }

private:
    gpointer m_instance;
    gulong m_id;
};

std::string error_text(const GError* error, std::string_view fallback)
{
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

// --- The main loop -----------------------------------------------------------------------

using Task = std::function<void()>;

gboolean run_task(gpointer data)
{
    try {
        (*static_cast<Task*>(data))();
    } catch (const std::exception& e) {
        log_error("desktop: a main-loop task failed: {}", e.what());
    } catch (...) {
        log_error("desktop: a main-loop task failed");
    }
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data)
{
    delete static_cast<Task*>(data);
}

// Queues `task` on the default main context; the context frees it after it ran (or when the
// source is dropped with the context).
void post_to_main(Task task)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, new Task(std::move(task)), &delete_task);
}

// --- Helpers -----------------------------------------------------------------------------

bool is_own_page(const char* uri)
{
    return uri && std::string_view(uri).starts_with(k_origin);
}

// The links that the opener hands to the OS instead of the view: a primary-button click on a
// link, not with Meta or Alt, that opens a new window or is made with Ctrl or Shift, to an
// http, https, mailto or tel address. Clicks the page has handled never come here.
bool opens_outside(WebKitPolicyDecisionType type, WebKitNavigationAction* action, const char* uri)
{
    if (!uri || webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        return false;
    if (webkit_navigation_action_get_mouse_button(action) != 1)
        return false;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    if (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK))
        return false;
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && !(modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)))
        return false;
    const CharPtr scheme(g_uri_parse_scheme(uri));
    if (!scheme)
        return false;
    const std::string_view s(scheme.get());
    return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

// Links and the opener command take the same road: the platform's opener.
Expected<void, std::string> launch_default(std::string_view target)
{
    return installed_opener()->open(target);
}

std::string script_call(std::string_view function, std::string_view arguments)
{
    return fmt::format("window.__OMBRI__&&window.__OMBRI__.{}({});", function, arguments);
}

// JSON text is a valid script expression, so values go into the call as they are.
std::string reply_script(std::int64_t id, CommandReply::Outcome outcome, std::string_view json_text)
{
    return script_call("__reply", fmt::format("{},{},{}", id, outcome == CommandReply::Outcome::Resolved ? "true" : "false",
                                              json_text));
}

// The window's size when it opens and the least it may be made: the default and the minimum the
// page's layout wants, each made smaller where the work area of the monitor it opens on (the
// primary one, which GTK centres it on) is smaller, so that no edge or button lies off the
// screen. The work area is in the display's logical pixels, so a scaled screen (GDK_SCALE=2 on
// 1920x1080 is 960x540) is fitted as well; where it is smaller than the page's minimum, the
// pages scroll.
struct WindowSizes {
    GdkRectangle opening;
    int min_width;
    int min_height;
};

WindowSizes window_sizes(int width, int height, int min_width, int min_height)
{
    WindowSizes sizes{{0, 0, width, height}, min_width, min_height};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return sizes;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) {
        sizes.min_width = std::min(min_width, area.width);
        sizes.opening.width = std::max(std::min(width, area.width), sizes.min_width);
    }
    if (area.height > 0) {
        sizes.min_height = std::min(min_height, area.height);
        sizes.opening.height = std::max(std::min(height, area.height), sizes.min_height);
    }
    return sizes;
}

// --- The engine --------------------------------------------------------------------------

// The engine's defaults are a browser's: pages kept for going back, resources kept for sites
// visited again, memory given back only when the system runs short. The window shows one
// embedded page for the whole life of the process, so none of that is of use, and what the
// page lets go of should go back to the system while the program sits in the tray.
//
// The memory-pressure handler of the web process compares the memory the process has written
// to itself (not the libraries and fonts it maps) with these shares of the limit at every poll:
// above the first it lets caches and garbage go, above the second it also drops compiled
// scripts and decoded fonts and images. Left alone, the page holds about 20 MB of that kind
// after its start and near 40 MB after a few hundred page switches; the engine showing nothing
// holds 8 MB. The handler's releases then keep the page near the first share; polled every 10 s
// they cost the idle process no time that shows (every 5 s, about 0.3% of a core).
constexpr guint k_memory_limit_mb = 64;
constexpr double k_conservative_share = 0.25;
constexpr double k_strict_share = 0.5;
constexpr double k_memory_poll_seconds = 10;

ObjectPtr<WebKitWebContext> make_web_context()
{
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, k_memory_limit_mb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, k_conservative_share);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, k_strict_share);
    webkit_memory_pressure_settings_set_poll_interval(pressure, k_memory_poll_seconds);
    // The context copies the settings; the web process is never ended for its size (a kill
    // threshold of 0).
    ObjectPtr<WebKitWebContext> context(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

ObjectPtr<WebKitSettings> make_view_settings()
{
    ObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_page_cache(settings.get(), FALSE);
    // The page is a few panels of text and controls, which the CPU paints at no visible cost.
    // Composited, on a display without a graphics card (a remote or virtual session) the web
    // process keeps every layer in a software GL's buffers, which grow with each page shown.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

// --- The shell ---------------------------------------------------------------------------

class Core : public std::enable_shared_from_this<Core> {
public:
    // Made on the thread that runs the loop, which it names the main thread until the loop
    // has ended (the quit's bounded waits come after).
    explicit Core(Automation automation) : m_main_thread(std::in_place), m_automation(automation) {}
    ~Core();

    Expected<Instance, std::string> build(const AppContext& context, ShellHandlers handlers,
                                          const std::vector<std::string>& args);
    Expected<int, std::string> run(const std::function<Expected<void, std::string>()>& setup);
    void quit(int status);
    void show_window();
    void hide_window();
    bool window_visible() const;
    Expected<void, std::string> create_tray(const TraySpec& spec);
    Expected<void, std::string> notify(std::string_view title, std::string_view body);
    Expected<void, std::string> write_clipboard(std::string_view text);
    void emit(std::string_view name, const json::Json& payload);

    bool on_main_thread() const { return ombri::on_main_thread(); }
    // Runs `fn` with the core on the main thread, unless the shell is gone by then.
    void on_main(std::function<void(Core&)> fn);

private:
    static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

    void create_window();
    void handle_message(std::string_view text);
    void answer(std::int64_t id, CommandReply::Outcome outcome, const json::Json& value);
    void run_script(const std::string& script);
    void serve(WebKitURISchemeRequest* request);
    void destroy_widgets();

    std::optional<MainThreadClaim> m_main_thread;
    Automation m_automation;
    AppContext m_context;
    ShellHandlers m_handlers;
    std::string m_page_policy;
    std::atomic<int> m_status{0};
    std::atomic<bool> m_quit_requested{false};
    bool m_notify_ready = false;

    ObjectPtr<GtkApplication> m_app;
    GlibPtr<GMainLoop, g_main_loop_unref> m_loop;
    ObjectPtr<WebKitWebContext> m_web_context;
    ObjectPtr<WebKitUserContentManager> m_content;
    WindowPtr m_window;
    ObjectPtr<WebKitWebView> m_view;
    ObjectPtr<GdkPixbuf> m_icon;
    std::unique_ptr<StatusNotifierItem> m_tray;
    std::vector<SignalConnection> m_connections;
};

Core::~Core()
{
    destroy_widgets();
}

void Core::destroy_widgets()
{
    m_connections.clear();
    m_tray.reset();
    m_view.reset();
    m_window.reset();
}

void Core::on_main(std::function<void(Core&)> fn)
{
    std::weak_ptr<Core> weak = weak_from_this();
    post_to_main([weak, fn = std::move(fn)] {
        if (auto core = weak.lock())
            fn(*core);
    });
}

Expected<Instance, std::string> Core::build(const AppContext& context, ShellHandlers handlers,
                                            const std::vector<std::string>& args)
{
    m_context = context;
    m_handlers = std::move(handlers);
    m_page_policy = page_security_policy(m_context.content_security_policy, embedded_assets());

    if (!g_application_id_is_valid(m_context.identifier.c_str()))
        return unexpected("invalid application identifier " + m_context.identifier);
    m_app.reset(gtk_application_new(m_context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    if (!m_app)
        return unexpected(std::string("cannot create the GTK application"));
    m_connections.emplace_back(m_app.get(),
                               g_signal_connect(m_app.get(), "command-line", G_CALLBACK(&Core::on_command_line), this));

    GError* raw = nullptr;
    if (!g_application_register(G_APPLICATION(m_app.get()), nullptr, &raw)) {
        const ErrorPtr error(raw);
        return unexpected(error_text(error.get(), "cannot register the application"));
    }

    if (g_application_get_is_remote(G_APPLICATION(m_app.get()))) {
        // Another instance owns the name: hand it our arguments and working directory (GIO
        // sends both) and let it decide; its answer ends this process.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& arg : copy)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        g_application_run(G_APPLICATION(m_app.get()), static_cast<int>(copy.size()), argv.data());
        return Instance::Secondary;
    }
    return Instance::Primary;
}

int Core::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self)
{
    auto* core = static_cast<Core*>(self);
    if (!g_application_command_line_get_is_remote(line))
        return 0;
    int argc = 0;
    StrvPtr argv(g_application_command_line_get_arguments(line, &argc));
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv.get()[i] ? argv.get()[i] : "");
    const gchar* cwd = g_application_command_line_get_cwd(line);
    std::filesystem::path dir = cwd ? cwd : "";
    // Answer the second process first, so it ends at once; the window comes up after.
    core->on_main([args = std::move(args), dir = std::move(dir)](Core& c) {
        if (c.m_handlers.on_second_instance)
            c.m_handlers.on_second_instance(args, dir);
    });
    return 0;
}

void Core::create_window()
{
    GtkWidget* window = gtk_application_window_new(m_app.get());
    m_window.reset(GTK_WIDGET(g_object_ref(window)));
    gtk_window_set_title(GTK_WINDOW(window), m_context.window_title.c_str());
    const WindowSizes sizes =
        window_sizes(m_context.width, m_context.height, m_context.min_width, m_context.min_height);
    gtk_window_set_default_size(GTK_WINDOW(window), sizes.opening.width, sizes.opening.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    GdkGeometry hints{};
    hints.min_width = sizes.min_width;
    hints.min_height = sizes.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    const auto icon = embedded_default_icon();
    ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* raw = nullptr;
    if (gdk_pixbuf_loader_write(loader.get(), icon.data(), icon.size(), &raw) &&
        gdk_pixbuf_loader_close(loader.get(), &raw)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
            m_icon.reset(GDK_PIXBUF(g_object_ref(pixbuf)));
            gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        }
    } else {
        const ErrorPtr error(raw);
        gdk_pixbuf_loader_close(loader.get(), nullptr);
        log_warn("desktop: window icon not loaded: {}", error_text(error.get(), "unknown error"));
    }
    m_connections.emplace_back(window, g_signal_connect(window, "delete-event", G_CALLBACK(&Core::on_delete), this));


    m_content.reset(webkit_user_content_manager_new());
    const std::string source(k_bridge_script);
    const GlibPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), script.get());
    const std::string signal = "script-message-received::" + std::string(k_bridge_handler);
    m_connections.emplace_back(m_content.get(), g_signal_connect(m_content.get(), signal.c_str(),
                                                                 G_CALLBACK(&Core::on_script_message), this));
    if (!webkit_user_content_manager_register_script_message_handler(m_content.get(),
                                                                     std::string(k_bridge_handler).c_str()))
        log_error("desktop: the command bridge could not be registered");

    m_web_context = make_web_context();
    WebKitWebContext* web_context = m_web_context.get();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    const std::string scheme(k_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Core::on_asset_request, this, nullptr);

    // A driven view must be created as one: WebKit hands a session only views marked so.
    const bool automated = m_automation == Automation::Allowed;
    if (automated) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        m_connections.emplace_back(web_context, g_signal_connect(web_context, "automation-started",
                                                                 G_CALLBACK(&Core::on_automation_started), this));
    }
    const ObjectPtr<WebKitSettings> settings = make_view_settings();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "settings", settings.get(), "user-content-manager", m_content.get(),
                                              "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
    m_view = adopt_sink(view);
    use_toplevel_input_method(view);
    m_connections.emplace_back(view, g_signal_connect(view, "decide-policy", G_CALLBACK(&Core::on_decide_policy), this));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    const std::string page = std::string(k_origin) + m_context.window_url;
    webkit_web_view_load_uri(view, page.c_str());
    if (m_context.visible_when_created)
        gtk_widget_show(window);
}

Expected<int, std::string> Core::run(const std::function<Expected<void, std::string>()>& setup)
{
    if (!m_app)
        return unexpected(std::string("the shell was not built"));
    create_window();
    // Keeps the application alive while its only window is hidden.
    g_application_hold(G_APPLICATION(m_app.get()));

    Expected<void, std::string> ready = unexpected(std::string("setup did not run"));
    try {
        ready = setup();
    } catch (const std::exception& e) {
        ready = unexpected(std::string(e.what()));
    }
    if (!ready) {
        destroy_widgets();
        g_application_release(G_APPLICATION(m_app.get()));
        return unexpected(ready.error());
    }

    m_loop.reset(g_main_loop_new(nullptr, FALSE));
    if (!m_quit_requested.load())
        g_main_loop_run(m_loop.get());
    g_application_release(G_APPLICATION(m_app.get()));
    // The process may end right after this without unwinding; the answers queued on the
    // session bus (the tray menu's, above all) go out first.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(m_app.get())))
        (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    m_main_thread.reset();
    return m_status.load();
}

void Core::quit(int status)
{
    m_status.store(status);
    m_quit_requested.store(true);
    on_main([](Core& core) {
        if (core.m_loop)
            g_main_loop_quit(core.m_loop.get());
    });
}

gboolean Core::on_delete(GtkWidget* window, GdkEvent*, gpointer self)
{
    // Closing only hides: the program lives on in the tray. Where no tray host shows the icon,
    // a hidden window could never come back and nothing else would end the program, so the
    // close ends it as the tray's quit does.
    auto* core = static_cast<Core*>(self);
    if (core->m_tray && !core->m_tray->host_present() && core->m_handlers.on_close_without_tray) {
        log_info("desktop: the window was closed and no tray host shows the icon, so the program ends");
        core->m_handlers.on_close_without_tray();
    } else {
        gtk_widget_hide(window);
    }
    return TRUE;
}

void Core::show_window()
{
    if (!on_main_thread()) {
        on_main([](Core& core) { core.show_window(); });
        return;
    }
    if (!m_window)
        return;
    GtkWindow* window = GTK_WINDOW(m_window.get());
    gtk_widget_show(m_window.get());
    gtk_window_deiconify(window);
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
}

void Core::hide_window()
{
    if (!on_main_thread()) {
        on_main([](Core& core) { core.hide_window(); });
        return;
    }
    if (m_window)
        gtk_widget_hide(m_window.get());
}

bool Core::window_visible() const
{
    return on_main_thread() && m_window && gtk_widget_get_visible(m_window.get());
}

// --- Page and bridge ---------------------------------------------------------------------

gboolean Core::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view shows the embedded pages only; no other origin and no second window.
    if (opens_outside(type, action, uri)) {
        if (auto opened = launch_default(uri); !opened)
            log_warn("desktop: cannot open {}: {}", uri, opened.error());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void Core::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self)
{
    auto* core = static_cast<Core*>(self);
    // Only the embedded page may call commands; navigation elsewhere is refused, and this
    // check keeps a message racing a page change from reaching the back end.
    if (!core->m_view || !is_own_page(webkit_web_view_get_uri(core->m_view.get())))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value))
        return;
    const CharPtr text(jsc_value_to_string(value));
    if (text)
        core->handle_message(text.get());
}

void Core::handle_message(std::string_view text)
{
    auto parsed = read_request(text, m_context.max_request_size);
    if (!parsed) {
        log_warn("desktop: {}: {}", parsed.error().to_text(), parsed.error().detail().value_or(""));
        if (const auto id = request_id_of(text))
            answer(*id, CommandReply::Outcome::Rejected, parsed.error().to_json());
        return;
    }
    json::Json& message = *parsed;
    const auto id_it = message.find("id");
    const auto cmd_it = message.find("cmd");
    if (id_it == message.end() || !id_it->is_number_integer())
        return;
    const std::int64_t id = id_it->get<std::int64_t>();
    if (cmd_it == message.end() || !cmd_it->is_string()) {
        answer(id, CommandReply::Outcome::Rejected, json::Json("invalid command call"));
        return;
    }

    CommandPayload payload = json::Json::object();
    if (const auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->size());
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                answer(id, CommandReply::Outcome::Rejected, json::Json("invalid byte payload"));
                return;
            }
            raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        payload = std::move(raw);
    } else if (const auto args = message.find("args"); args != message.end()) {
        payload = std::move(*args);
    }

    std::weak_ptr<Core> weak = weak_from_this();
    CommandCall call{cmd_it->get<std::string>(), std::move(payload),
                     CommandReply([weak, id](CommandReply::Outcome outcome, std::string_view json_text) {
                         // Any thread may answer; the view is touched on the main loop only.
                         post_to_main([weak, script = reply_script(id, outcome, json_text)] {
                             if (auto core = weak.lock())
                                 core->run_script(script);
                         });
                     })};
    const std::string name = call.name;
    const bool taken = m_handlers.on_command && m_handlers.on_command(std::move(call));
    if (!taken)
        call.reply.reject(json::Json(command_not_found_text(name)));
}

void Core::answer(std::int64_t id, CommandReply::Outcome outcome, const json::Json& value)
{
    run_script(reply_script(id, outcome, json::dump(value)));
}

void Core::run_script(const std::string& script)
{
    if (!m_view)
        return;
    webkit_web_view_evaluate_javascript(m_view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void Core::emit(std::string_view name, const json::Json& payload)
{
    const std::string script = script_call("__emit", json::dump(json::Json(std::string(name))) + "," + json::dump(payload));
    on_main([script](Core& core) { core.run_script(script); });
}

// --- Automation ---------------------------------------------------------------------------

// Numbers of a "major.minor.micro" version; missing or unreadable parts count as 0.
std::array<guint64, 3> version_numbers(std::string_view version)
{
    std::array<guint64, 3> parts{0, 0, 0};
    std::size_t index = 0;
    for (std::size_t start = 0; index < parts.size() && start <= version.size(); ++index) {
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string piece(version.substr(start, dot - start));
        parts[index] = g_ascii_strtoull(piece.c_str(), nullptr, 10);
        start = dot + 1;
    }
    return parts;
}

void Core::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self)
{
    auto* core = static_cast<Core*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->m_context.product_name.c_str());
    const auto version = version_numbers(core->m_context.version);
    webkit_application_info_set_version(info, version[0], version[1], version[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session lives until the driver ends it; the core outlives every session of its view.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Core::on_automation_create_view), core);
    log_info("desktop: automation session started");
}

WebKitWebView* Core::on_automation_create_view(WebKitAutomationSession*, gpointer self)
{
    // The driver gets the one window there is, shown, instead of a new one.
    auto* core = static_cast<Core*>(self);
    core->show_window();
    return core->m_view.get();
}

// --- Embedded files ----------------------------------------------------------------------

void Core::on_asset_request(WebKitURISchemeRequest* request, gpointer self)
{
    static_cast<Core*>(self)->serve(request);
}

void Core::serve(WebKitURISchemeRequest* request)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GError* raw = nullptr;
    const UriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, &raw));
    const ErrorPtr parse_error(raw);
    const EmbeddedAsset* asset = nullptr;
    std::string path;
    if (parsed && g_uri_get_host(parsed.get()) && std::string_view(g_uri_get_host(parsed.get())) == k_host) {
        path = g_uri_get_path(parsed.get());
        asset = find_asset(embedded_assets(), path);
    }

    static constexpr std::string_view k_not_found = "Not Found";
    const std::uint8_t* data = asset ? asset->bytes.data() : reinterpret_cast<const std::uint8_t*>(k_not_found.data());
    const std::size_t size = asset ? asset->bytes.size() : k_not_found.size();
    // The bytes are static: the stream reads them in place.
    ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr));
    ObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));

    const std::string mime(asset ? mime_type_for(asset->path) : std::string_view("text/plain"));
    webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404, asset ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (asset && is_html_path(asset->path))
        soup_message_headers_append(headers, "Content-Security-Policy", m_page_policy.c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- Tray, notifications, clipboard ------------------------------------------------------

Expected<void, std::string> Core::create_tray(const TraySpec& spec)
{
    if (m_tray)
        return unexpected(std::string("the tray icon exists already"));
    // The host calls back on the main loop; the core outlives the icon, which it owns.
    StatusNotifierItem::Callbacks callbacks;
    callbacks.on_activate = [this] {
        if (m_handlers.on_tray_click)
            m_handlers.on_tray_click();
    };
    callbacks.on_menu = [this](std::string_view id) {
        if (m_handlers.on_tray_menu)
            m_handlers.on_tray_menu(id);
    };
    auto tray = OMBRI_TRY(StatusNotifierItem::create(spec, embedded_default_icon(), std::move(callbacks)));
    m_tray = std::move(tray);
    return {};
}

Expected<void, std::string> Core::notify(std::string_view title, std::string_view body)
{
    if (!on_main_thread()) {
        // The toolkit lives on the main loop; from elsewhere the notice goes there, and its
        // failure can only be logged.
        on_main([t = std::string(title), b = std::string(body)](Core& core) {
            if (auto shown = core.notify(t, b); !shown)
                log_warn("desktop: notification not shown: {}", shown.error());
        });
        return {};
    }
    if (!m_notify_ready) {
        if (!notify_init(m_context.product_name.c_str()))
            return unexpected(std::string("the notification service is not available"));
        m_notify_ready = true;
    }
    const std::string t(title), b(body);
    ObjectPtr<NotifyNotification> note(notify_notification_new(t.c_str(), b.c_str(), nullptr));
    if (!note)
        return unexpected(std::string("cannot create the notification"));
    if (m_icon)
        notify_notification_set_image_from_pixbuf(note.get(), m_icon.get());
    // Showing waits on the session bus for the notification server: it goes to a thread of
    // GLib's pool, one notice at a time, and its failure can only be logged.
    GTask* task = g_task_new(note.get(), nullptr, nullptr, nullptr);
    g_task_run_in_thread(task, [](GTask* shown, gpointer source, gpointer, GCancellable*) {
        static std::mutex one_at_a_time;
        const std::lock_guard lock(one_at_a_time);
        GError* raw = nullptr;
        if (!notify_notification_show(NOTIFY_NOTIFICATION(source), &raw)) {
            const ErrorPtr error(raw);
            log_warn("desktop: notification not shown: {}", error_text(error.get(), "cannot show the notification"));
        }
        g_task_return_boolean(shown, TRUE);
    });
    g_object_unref(task);
    return {};
}

Expected<void, std::string> Core::write_clipboard(std::string_view text)
{
    if (!on_main_thread()) {
        on_main([copy = std::string(text)](Core& core) { (void)core.write_clipboard(copy); });
        return {};
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard)
        return unexpected(std::string("no clipboard"));
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Leaves the text with a clipboard manager, where one runs, so it outlives the process.
    gtk_clipboard_store(clipboard);
    return {};
}

class GtkShell final : public DesktopShell {
public:
    explicit GtkShell(Automation automation) : m_core(std::make_shared<Core>(automation)) {}

    Expected<Instance, std::string> build(const AppContext& context, ShellHandlers handlers,
                                          const std::vector<std::string>& args) override
    {
        return m_core->build(context, std::move(handlers), args);
    }
    Expected<int, std::string> run(const std::function<Expected<void, std::string>()>& setup) override
    {
        return m_core->run(setup);
    }
    void quit(int status) override { m_core->quit(status); }
    void run_on_main(std::function<void()> task) override { post_to_main(std::move(task)); }
    void show_window() override { m_core->show_window(); }
    void hide_window() override { m_core->hide_window(); }
    bool window_visible() override { return m_core->window_visible(); }
    Expected<void, std::string> create_tray(const TraySpec& spec) override { return m_core->create_tray(spec); }
    Expected<void, std::string> notify(std::string_view title, std::string_view body) override
    {
        return m_core->notify(title, body);
    }
    Expected<void, std::string> write_clipboard(std::string_view text) override { return m_core->write_clipboard(text); }
    Expected<void, std::string> open_with_default(std::string_view target) override { return launch_default(target); }
    void emit(std::string_view name, const json::Json& payload) override { m_core->emit(name, payload); }

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace

std::unique_ptr<DesktopShell> make_gtk_shell(Automation automation)
{
    return std::make_unique<GtkShell>(automation);
}

}  // namespace ombri::platform::desktop
