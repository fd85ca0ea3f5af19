/*
 * Publishes the tray icon on the session bus and keeps track of whether a tray host is showing it.
 * create builds one Impl step by step: it decodes the icon, connects to the bus, registers the
 * item object from the introspection XML, builds the dbusmenu tree, takes the item's bus name and
 * watches the watcher. Every bus and menu callback gets the raw Impl pointer as user data and
 * shares its state: the callbacks, the icon, the menu items and the host flag. The destructor
 * cancels, unsubscribes and disconnects all of these, so no callback runs after Impl is gone. The
 * host flag is set from three places: a property query to the watcher, the watcher's host signals
 * and the watcher leaving the bus.
 */
#include "platform/linux/desktop/status_notifier_item.hpp"

#include <unistd.h>

#include <optional>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "logs/logger.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace ombri::platform::desktop {

namespace {

constexpr const char* k_item_path = "/StatusNotifierItem";
// The dbusmenu server serves the menu at this path, and the Menu property returns the same path,
// so the two always agree.
constexpr const char* k_menu_path = "/MenuBar";
constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
// Used both as the watcher's bus name and as its interface name, in the method calls and in the
// signal subscription.
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";

// Parsed once in create, and the interface found in it is what gets registered. GDBus checks
// incoming calls and property reads against this description. Every property is read-only, so the
// vtable has no setter.
constexpr const char* k_introspection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The defaults are one fully transparent pixel, so even a failed decode yields a valid IconPixmap
// entry: width 1, height 1 and four zero bytes.
struct Pixmap {
    int width = 1;
    int height = 1;
    std::vector<std::uint8_t> argb = std::vector<std::uint8_t>(4, 0);  // transparent 1x1
};

// The icon as the protocol wants it: ARGB32 pixels in network byte order.
Pixmap decode_icon(std::span<const std::uint8_t> png)
{
    // Every early return below hands back this 1x1 transparent default.
    Pixmap out;
    if (png.empty())
        return out;
    ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* raw = nullptr;
    // The && means close runs only if the write succeeded. Both calls share raw, and ErrorPtr
    // frees whichever error was set.
    const bool loaded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw) &&
                        gdk_pixbuf_loader_close(loader.get(), &raw);
    const ErrorPtr error(raw);
    if (!loaded) {
        // If the write failed, the loader was never closed, so it is closed here and its error is
        // discarded.
        gdk_pixbuf_loader_close(loader.get(), nullptr);
        return out;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // Only 8-bit RGB buffers have the byte layout the copy loop assumes. Any other buffer keeps
    // the default icon.
    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return out;
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    if (width <= 0 || height <= 0 || channels < 3 || !pixels)
        return out;
    out.width = width;
    out.height = height;
    // The size is computed in size_t so that width times height cannot overflow int. A 16x16 icon
    // gives 1024 zeroed bytes.
    out.argb.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows are addressed by rowstride, not width times channels, because GdkPixbuf may pad
            // each row.
            const guchar* p = pixels + y * stride + x * channels;
            std::uint8_t* q = &out.argb[(static_cast<std::size_t>(y) * width + x) * 4];
            // The output order is A, R, G, B. An RGBA source pixel 10 20 30 80 (hex) becomes 80 10
            // 20 30. Without an alpha channel the pixel is opaque (0xff).
            q[0] = alpha ? p[3] : 0xff;
            q[1] = p[0];
            q[2] = p[1];
            q[3] = p[2];
        }
    }
    return out;
}

}  // namespace

// Passed as the raw user-data pointer to every GDBus and dbusmenu callback, so it must stay alive
// until the destructor has removed all of them.
struct StatusNotifierItem::Impl {
    TraySpec spec;
    Callbacks callbacks;
    Pixmap icon;
    std::string bus_name;
    ObjectPtr<GDBusConnection> bus;
    GlibPtr<GDBusNodeInfo, g_dbus_node_info_unref> node;
    guint object_id = 0;
    guint owner_id = 0;
    guint watch_id = 0;
    ObjectPtr<DbusmenuServer> menu_server;
    ObjectPtr<DbusmenuMenuitem> menu_root;
    // Each menu item is paired with its activation handler id, which is 0 for separators, so the
    // destructor can disconnect the handlers.
    std::vector<std::pair<ObjectPtr<DbusmenuMenuitem>, gulong>> items;
    // Ends the watcher queries still under way when the icon goes.
    ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    guint host_signal_id = 0;
    // Unknown until the watcher is found (or found missing).
    std::optional<bool> host;

    // Cancelling first makes any pending query_host reply see G_IO_ERROR_CANCELLED and return
    // before it touches this object. Only then are the subscription, handlers, watch, name and
    // object removed. Ids that are still 0 after a failed create are skipped.
    ~Impl()
    {
        g_cancellable_cancel(cancellable.get());
        if (host_signal_id && bus)
            g_dbus_connection_signal_unsubscribe(bus.get(), host_signal_id);
        // The menu root and server may keep items alive after Impl is gone, so the handlers
        // holding this pointer are disconnected here.
        for (auto& [item, handler] : items) {
            if (item && handler)
                g_signal_handler_disconnect(item.get(), handler);
        }
        if (watch_id)
            g_bus_unwatch_name(watch_id);
        if (owner_id)
            g_bus_unown_name(owner_id);
        if (object_id && bus)
            g_dbus_connection_unregister_object(bus.get(), object_id);
    }

    // Builds an array holding a single (width, height, bytes) entry for the current icon. The
    // floating result is consumed either by GDBus as a property value or by the "@" conversion in
    // the ToolTip variant.
    GVariant* icon_pixmaps() const
    {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", icon.width, icon.height, bytes);
        return g_variant_builder_end(&builder);
    }

    // Answers one property by name. Only Id, Title, IconPixmap and ToolTip depend on the spec or
    // the icon; the rest are fixed. An unknown name yields nullptr, which on_get_property turns
    // into a D-Bus error.
    GVariant* property(const char* name) const
    {
        const std::string_view n(name);
        if (n == "Category")
            return g_variant_new_string("ApplicationStatus");
        if (n == "Id")
            return g_variant_new_string(spec.id.c_str());
        if (n == "Title")
            return g_variant_new_string(spec.tooltip.c_str());
        if (n == "Status")
            return g_variant_new_string("Active");
        if (n == "WindowId")
            return g_variant_new_int32(0);
        // The empty icon names leave IconPixmap as the only icon offered.
        if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName")
            return g_variant_new_string("");
        if (n == "IconPixmap")
            return icon_pixmaps();
        // The tooltip is (icon name, pixmaps, title, description). Here it has an empty name, the
        // decoded icon, spec.tooltip as its title and an empty description.
        if (n == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(), spec.tooltip.c_str(), "");
        if (n == "ItemIsMenu")
            return g_variant_new_boolean(FALSE);
        if (n == "Menu")
            return g_variant_new_object_path(k_menu_path);
        return nullptr;
    }

    // Sends the item's own bus name to the watcher. The reply callback gets no user data and no
    // cancellable; it only logs, so it never touches Impl.
    void register_with_watcher()
    {
        g_dbus_connection_call(bus.get(), k_watcher_name, k_watcher_path, k_watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               [](GObject* source, GAsyncResult* result, gpointer) {
                                   GError* raw = nullptr;
                                   GVariant* reply =
                                       g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
                                   const ErrorPtr error(raw);
                                   if (reply)
                                       g_variant_unref(reply);
                                   else
                                       log_warn("tray: the tray host refused the icon: {}",
                                                error && error->message ? error->message : "unknown error");
                               },
                               nullptr);
    }

    void set_host(bool present)
    {
        // host starts empty, so the first call always logs. A repeat of the same value returns
        // silently: two set_host(false) calls in a row log the warning once.
        if (host == present)
            return;
        host = present;
        if (present)
            log_info("tray: a StatusNotifier host shows the tray icon");
        else
            log_warn("tray: no StatusNotifier host is present, so closing the window ends the program instead of hiding it");
    }

    // Asks the watcher whether a host has registered with it.
    void query_host()
    {
        // Reads the watcher's IsStatusNotifierHostRegistered property through
        // org.freedesktop.DBus.Properties.Get, expecting a reply of type (v).
        g_dbus_connection_call(bus.get(), k_watcher_name, k_watcher_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", k_watcher_name, "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(),
                               [](GObject* source, GAsyncResult* result, gpointer data) {
                                   GError* raw = nullptr;
                                   GVariant* reply =
                                       g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
                                   const ErrorPtr error(raw);
                                   // A cancelled call means Impl may already be destroyed, so data
                                   // must not be used.
                                   if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
                                       return;
                                   // Any other failure, or a value that is not a boolean, counts
                                   // as no host.
                                   bool present = false;
                                   if (reply) {
                                       GVariant* value = nullptr;
                                       g_variant_get(reply, "(v)", &value);
                                       present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                                 g_variant_get_boolean(value);
                                       if (value)
                                           g_variant_unref(value);
                                       g_variant_unref(reply);
                                   }
                                   static_cast<Impl*>(data)->set_host(present);
                               },
                               this);
    }

    // The subscription matches every signal on the watcher interface at the watcher path, and only
    // these two names are acted on.
    static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                  GVariant*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        const std::string_view name(signal);
        if (name == "StatusNotifierHostRegistered")
            self->set_host(true);
        else if (name == "StatusNotifierHostUnregistered")
            self->query_host();  // another host may still be there
    }

    // Every method gets an empty reply at once. ContextMenu, SecondaryActivate and Scroll do
    // nothing more, and Activate is answered before its callback runs.
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Only the primary button's click shows the window; the host opens the menu itself.
        if (std::string_view(method) == "Activate" && self->callbacks.on_activate)
            self->callbacks.on_activate();
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data)
    {
        GVariant* value = static_cast<Impl*>(data)->property(name);
        if (!value)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    }

    // The id string was attached to the item in create. Separators have no handler, so this only
    // runs for labelled entries.
    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "ombri-item-id"));
        if (id && self->callbacks.on_menu)
            self->callbacks.on_menu(*id);
    }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here, where Impl is a complete type, so that unique_ptr<Impl> can delete it.
StatusNotifierItem::~StatusNotifierItem() = default;

bool StatusNotifierItem::host_present() const
{
    // Reports false while the watcher has not answered yet and host is still empty.
    return m_impl->host.value_or(false);
}

Expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    const TraySpec& spec, std::span<const std::uint8_t> png_icon, Callbacks callbacks)
{
    auto impl = std::make_unique<Impl>();
    impl->spec = spec;
    impl->callbacks = std::move(callbacks);
    impl->icon = decode_icon(png_icon);

    // raw is shared by the steps below. Each failure wraps it and returns at once, so raw is still
    // null whenever the next call receives it, as GLib requires.
    GError* raw = nullptr;
    impl->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!impl->bus) {
        const ErrorPtr error(raw);
        return unexpected("no session bus for the tray icon: " +
                          std::string(error && error->message ? error->message : "unknown error"));
    }
    impl->node.reset(g_dbus_node_info_new_for_xml(k_introspection, &raw));
    if (!impl->node) {
        const ErrorPtr error(raw);
        return unexpected("tray interface: " + std::string(error && error->message ? error->message : "unknown error"));
    }

    // Static because GDBus keeps the vtable pointer for as long as the object is registered. There
    // is no property setter because every property is read-only.
    static const GDBusInterfaceVTable k_vtable = {&Impl::on_method, &Impl::on_get_property, nullptr, {}};
    impl->object_id =
        g_dbus_connection_register_object(impl->bus.get(), k_item_path,
                                          g_dbus_node_info_lookup_interface(impl->node.get(), k_item_interface),
                                          &k_vtable, impl.get(), nullptr, &raw);
    if (!impl->object_id) {
        const ErrorPtr error(raw);
        return unexpected("cannot publish the tray icon: " +
                          std::string(error && error->message ? error->message : "unknown error"));
    }

    // The menu: one dbusmenu item per entry, ids counted from 1 in display order.
    impl->menu_server.reset(dbusmenu_server_new(k_menu_path));
    // The root takes id 0, and the entries take ids 1, 2, 3 and so on in order.
    impl->menu_root.reset(dbusmenu_menuitem_new_with_id(0));
    gint next_id = 1;
    for (const auto& entry : spec.items) {
        ObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new_with_id(next_id++));
        gulong handler = 0;
        // An entry with an empty id becomes a separator and its text is ignored. Entries show,
        // (empty) and quit get ids 1, 2 and 3, with 2 as the separator.
        if (entry.id.empty()) {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
            // The item owns this copy of the id, and the destroy function frees it when the item
            // is finalized.
            g_object_set_data_full(G_OBJECT(item.get()), "ombri-item-id", new std::string(entry.id),
                                   [](gpointer p) { delete static_cast<std::string*>(p); });
            handler = g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                       G_CALLBACK(&Impl::on_item_activated), impl.get());
        }
        dbusmenu_menuitem_child_append(impl->menu_root.get(), item.get());
        // Kept alive here as well as by the root, together with the handler id that the destructor
        // disconnects.
        impl->items.emplace_back(std::move(item), handler);
    }
    dbusmenu_server_set_root(impl->menu_server.get(), impl->menu_root.get());

    // The name the protocol asks items to take, then the registration with the host's watcher,
    // now and whenever a watcher (re)appears.
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    impl->owner_id = g_bus_own_name_on_connection(impl->bus.get(), impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  nullptr, nullptr, nullptr, nullptr);
    // GLib calls one of the two handlers once at the start. If the watcher is present, the item
    // registers and queries for a host, and it does both again each time the watcher reappears. If
    // the watcher is absent, host becomes false, the "found missing" case.
    impl->watch_id = g_bus_watch_name_on_connection(
        impl->bus.get(), k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            self->register_with_watcher();
            self->query_host();
        },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->set_host(false); }, impl.get(),
        nullptr);
    // Subscribes to signals from any sender, matched only by the watcher's interface and path.
    // Host arrival and departure reach on_watcher_signal this way.
    impl->host_signal_id = g_dbus_connection_signal_subscribe(impl->bus.get(), nullptr, k_watcher_name, nullptr,
                                                              k_watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &Impl::on_watcher_signal, impl.get(), nullptr);
    // The constructor is private, so a StatusNotifierItem exists only once every step above has
    // succeeded.
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

}  // namespace ombri::platform::desktop
