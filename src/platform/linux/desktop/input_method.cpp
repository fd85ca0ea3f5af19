#include "platform/linux/desktop/input_method.hpp"

#include <algorithm>
#include <climits>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ombri::platform::desktop {
namespace {

// The GObject: the engine's context, over a GTK one whose client window is the toplevel's.
struct OmbriInputMethod {
    WebKitInputMethodContext parent;
    GtkIMContext* context;
    // Not owned: the view owns this object. Cleared (a weak pointer) when the view goes first.
    GtkWidget* view;
    // The window given to `context`, held while it is given.
    GdkWindow* client_window;
    gchar* surrounding;
    gint surrounding_length;
    gint surrounding_cursor;
};

struct OmbriInputMethodClass {
    WebKitInputMethodContextClass parent;
};

G_DEFINE_TYPE(OmbriInputMethod, ombri_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

OmbriInputMethod* self_of(gpointer object)
{
    return reinterpret_cast<OmbriInputMethod*>(object);
}

void give_client_window(OmbriInputMethod* self, GdkWindow* window)
{
    if (self->client_window == window)
        return;
    gtk_im_context_set_client_window(self->context, window);
    if (self->client_window)
        g_object_unref(self->client_window);
    self->client_window = window ? GDK_WINDOW(g_object_ref(window)) : nullptr;
}

// The toplevel's window, once the view is in a realized toplevel.
void attach_to_toplevel(OmbriInputMethod* self)
{
    if (!self->view)
        return;
    GtkWidget* toplevel = gtk_widget_get_toplevel(self->view);
    if (gtk_widget_is_toplevel(toplevel) && gtk_widget_get_realized(toplevel))
        give_client_window(self, gtk_widget_get_window(toplevel));
}

void on_view_unrealize(GtkWidget*, gpointer object)
{
    give_client_window(self_of(object), nullptr);
}

GtkInputPurpose gtk_purpose(WebKitInputPurpose purpose)
{
    switch (purpose) {
    case WEBKIT_INPUT_PURPOSE_DIGITS:
        return GTK_INPUT_PURPOSE_DIGITS;
    case WEBKIT_INPUT_PURPOSE_NUMBER:
        return GTK_INPUT_PURPOSE_NUMBER;
    case WEBKIT_INPUT_PURPOSE_PHONE:
        return GTK_INPUT_PURPOSE_PHONE;
    case WEBKIT_INPUT_PURPOSE_URL:
        return GTK_INPUT_PURPOSE_URL;
    case WEBKIT_INPUT_PURPOSE_EMAIL:
        return GTK_INPUT_PURPOSE_EMAIL;
    case WEBKIT_INPUT_PURPOSE_PASSWORD:
        return GTK_INPUT_PURPOSE_PASSWORD;
    case WEBKIT_INPUT_PURPOSE_FREE_FORM:
        break;
    }
    return GTK_INPUT_PURPOSE_FREE_FORM;
}

GtkInputHints gtk_hints(WebKitInputHints hints)
{
    unsigned out = (hints & WEBKIT_INPUT_HINT_SPELLCHECK) ? GTK_INPUT_HINT_SPELLCHECK : GTK_INPUT_HINT_NO_SPELLCHECK;
    const struct {
        WebKitInputHints from;
        GtkInputHints to;
    } pairs[] = {
        {WEBKIT_INPUT_HINT_LOWERCASE, GTK_INPUT_HINT_LOWERCASE},
        {WEBKIT_INPUT_HINT_UPPERCASE_CHARS, GTK_INPUT_HINT_UPPERCASE_CHARS},
        {WEBKIT_INPUT_HINT_UPPERCASE_WORDS, GTK_INPUT_HINT_UPPERCASE_WORDS},
        {WEBKIT_INPUT_HINT_UPPERCASE_SENTENCES, GTK_INPUT_HINT_UPPERCASE_SENTENCES},
        {WEBKIT_INPUT_HINT_INHIBIT_OSK, GTK_INPUT_HINT_INHIBIT_OSK},
    };
    for (const auto& pair : pairs)
        if (hints & pair.from)
            out |= pair.to;
    return static_cast<GtkInputHints>(out);
}

// A password field's purpose tells the input method to stand aside.
void on_purpose_changed(GObject* object, GParamSpec*, gpointer)
{
    const WebKitInputPurpose purpose = webkit_input_method_context_get_input_purpose(WEBKIT_INPUT_METHOD_CONTEXT(object));
    g_object_set(self_of(object)->context, "input-purpose", gtk_purpose(purpose), nullptr);
}

void on_hints_changed(GObject* object, GParamSpec*, gpointer)
{
    const WebKitInputHints hints = webkit_input_method_context_get_input_hints(WEBKIT_INPUT_METHOD_CONTEXT(object));
    g_object_set(self_of(object)->context, "input-hints", gtk_hints(hints), nullptr);
}

// --- What the GTK context tells, passed on to the engine --------------------------------

void on_commit(GtkIMContext*, const gchar* text, gpointer object)
{
    g_signal_emit_by_name(object, "committed", text);
}

void on_preedit_start(GtkIMContext*, gpointer object)
{
    g_signal_emit_by_name(object, "preedit-started");
}

void on_preedit_changed(GtkIMContext*, gpointer object)
{
    g_signal_emit_by_name(object, "preedit-changed");
}

void on_preedit_end(GtkIMContext*, gpointer object)
{
    g_signal_emit_by_name(object, "preedit-finished");
}

gboolean on_retrieve_surrounding(GtkIMContext* context, gpointer object)
{
    auto* self = self_of(object);
    gtk_im_context_set_surrounding(context, self->surrounding ? self->surrounding : "", self->surrounding_length,
                                   self->surrounding_cursor);
    return TRUE;
}

// --- What the engine asks ---------------------------------------------------------------

void set_enable_preedit(WebKitInputMethodContext* context, gboolean enabled)
{
    gtk_im_context_set_use_preedit(self_of(context)->context, enabled);
}

guint clamp_offset(int value)
{
    return static_cast<guint>(std::max(value, 0));
}

void get_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines, guint* cursor_offset)
{
    PangoAttrList* attributes = nullptr;
    int cursor = 0;
    gtk_im_context_get_preedit_string(self_of(context)->context, text, underlines ? &attributes : nullptr, &cursor);
    if (underlines) {
        *underlines = nullptr;
        if (attributes) {
            PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
            do {
                if (!pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE))
                    continue;
                int start = 0;
                int end = 0;
                pango_attr_iterator_range(it, &start, &end);
                // The last range runs to G_MAXINT; the engine clamps it to the text.
                *underlines = g_list_prepend(*underlines, webkit_input_method_underline_new(clamp_offset(start),
                                                                                            clamp_offset(end)));
            } while (pango_attr_iterator_next(it));
            pango_attr_iterator_destroy(it);
        }
    }
    if (attributes)
        pango_attr_list_unref(attributes);
    if (cursor_offset)
        *cursor_offset = clamp_offset(cursor);
}

gboolean filter_key_event(WebKitInputMethodContext* context, GdkEventKey* event)
{
    auto* self = self_of(context);
    attach_to_toplevel(self);
    return gtk_im_context_filter_keypress(self->context, event);
}

void notify_focus_in(WebKitInputMethodContext* context)
{
    auto* self = self_of(context);
    attach_to_toplevel(self);
    gtk_im_context_focus_in(self->context);
}

void notify_focus_out(WebKitInputMethodContext* context)
{
    gtk_im_context_focus_out(self_of(context)->context);
}

// The engine gives the caret in the view's coordinates; the input method reads them in its
// client window's.
void notify_cursor_area(WebKitInputMethodContext* context, int x, int y, int width, int height)
{
    auto* self = self_of(context);
    GdkRectangle area{x, y, width, height};
    if (self->view) {
        GtkWidget* toplevel = gtk_widget_get_toplevel(self->view);
        if (toplevel != self->view)
            (void)gtk_widget_translate_coordinates(self->view, toplevel, x, y, &area.x, &area.y);
    }
    gtk_im_context_set_cursor_location(self->context, &area);
}

void notify_surrounding(WebKitInputMethodContext* context, const gchar* text, guint length, guint cursor_index,
                        guint)
{
    auto* self = self_of(context);
    g_free(self->surrounding);
    const guint kept = std::min<guint>(length, INT_MAX);
    self->surrounding = g_strndup(text, kept);
    self->surrounding_length = static_cast<gint>(kept);
    self->surrounding_cursor = static_cast<gint>(std::min(cursor_index, kept));
}

void reset(WebKitInputMethodContext* context)
{
    gtk_im_context_reset(self_of(context)->context);
}

// --- The object's life ------------------------------------------------------------------

void ombri_input_method_init(OmbriInputMethod* self)
{
    self->context = gtk_im_multicontext_new();
    g_signal_connect(self->context, "commit", G_CALLBACK(on_commit), self);
    g_signal_connect(self->context, "preedit-start", G_CALLBACK(on_preedit_start), self);
    g_signal_connect(self->context, "preedit-changed", G_CALLBACK(on_preedit_changed), self);
    g_signal_connect(self->context, "preedit-end", G_CALLBACK(on_preedit_end), self);
    g_signal_connect(self->context, "retrieve-surrounding", G_CALLBACK(on_retrieve_surrounding), self);
    g_signal_connect(self, "notify::input-purpose", G_CALLBACK(on_purpose_changed), nullptr);
    g_signal_connect(self, "notify::input-hints", G_CALLBACK(on_hints_changed), nullptr);
}

void forget_view(OmbriInputMethod* self)
{
    if (!self->view)
        return;
    g_signal_handlers_disconnect_by_func(self->view, reinterpret_cast<gpointer>(&on_view_unrealize), self);
    g_object_remove_weak_pointer(G_OBJECT(self->view), reinterpret_cast<gpointer*>(&self->view));
    self->view = nullptr;
}

void dispose(GObject* object)
{
    auto* self = self_of(object);
    forget_view(self);
    if (self->context) {
        give_client_window(self, nullptr);
        g_signal_handlers_disconnect_by_data(self->context, self);
        g_clear_object(&self->context);
    }
    G_OBJECT_CLASS(ombri_input_method_parent_class)->dispose(object);
}

void finalize(GObject* object)
{
    g_free(self_of(object)->surrounding);
    G_OBJECT_CLASS(ombri_input_method_parent_class)->finalize(object);
}

void ombri_input_method_class_init(OmbriInputMethodClass* type)
{
    GObjectClass* object = G_OBJECT_CLASS(type);
    object->dispose = &dispose;
    object->finalize = &finalize;
    WebKitInputMethodContextClass* input = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(type);
    input->set_enable_preedit = &set_enable_preedit;
    input->get_preedit = &get_preedit;
    input->filter_key_event = &filter_key_event;
    input->notify_focus_in = &notify_focus_in;
    input->notify_focus_out = &notify_focus_out;
    input->notify_cursor_area = &notify_cursor_area;
    input->notify_surrounding = &notify_surrounding;
    input->reset = &reset;
}

}  // namespace

void use_toplevel_input_method(WebKitWebView* view)
{
    auto* self = self_of(g_object_new(ombri_input_method_get_type(), nullptr));
    self->view = GTK_WIDGET(view);
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&self->view));
    g_signal_connect(view, "unrealize", G_CALLBACK(on_view_unrealize), self);
    // Starts the GTK context with the hints the engine's defaults give, spell checking off.
    on_hints_changed(G_OBJECT(self), nullptr, nullptr);
    webkit_web_view_set_input_method_context(view, WEBKIT_INPUT_METHOD_CONTEXT(self));
    g_object_unref(self);
}

}  // namespace ombri::platform::desktop
