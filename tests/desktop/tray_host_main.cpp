// Stands in for a desktop's tray on the session bus: owns org.kde.StatusNotifierWatcher, says
// that a host is registered, and prints "ready" once it owns the name and "registered SERVICE"
// for each item that registers. Runs until it is ended.
#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr const char* k_watcher = "org.kde.StatusNotifierWatcher";

// Only the first interface of this node is registered. on_method and on_property answer its
// methods and properties; it emits no signals.
constexpr const char* k_introspection = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

// Every call gets an empty reply. Only an item's registration prints, with the service it passed,
// flushed so that a reader on a pipe sees it at once.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer)
{
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "(&s)" borrows the string from parameters, so it is valid only during this call and is
        // not freed.
        g_variant_get(parameters, "(&s)", &service);
        std::printf("registered %s\n", service);
        std::fflush(stdout);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Reports a registered host and protocol version 0. Any other property, here the item list, reads
// as an empty string array.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer)
{
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // The XML is parsed only when the bus was reached. Either failure leaves node null; with no
    // error set the message falls back to "no session bus".
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(k_introspection, &error) : nullptr;
    if (!node) {
        std::fprintf(stderr, "tray_host: %s\n", error ? error->message : "no session bus");
        return 1;
    }
    // No set_property handler, so every property is read-only.
    static const GDBusInterfaceVTable vtable{&on_method, &on_property, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                           nullptr, &error)) {
        std::fprintf(stderr, "tray_host: %s\n", error->message);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The name is requested only after the object is registered, so whoever sees the name finds
    // the object. Getting it prints "ready"; losing it or failing to get it quits the loop passed
    // as data.
    g_bus_own_name_on_connection(
        bus, k_watcher, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }, loop,
        nullptr);
    g_main_loop_run(loop);
    // The loop returns only after that quit, so reaching here always means the name was lost.
    std::fprintf(stderr, "tray_host: lost the watcher's name\n");
    return 1;
}
