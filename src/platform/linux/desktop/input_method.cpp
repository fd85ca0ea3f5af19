/*
 * Bridges WebKitGTK's input method context to a GTK input method multicontext whose client window
 * is the view's toplevel GdkWindow. use_toplevel_input_method creates the GObject subclass, links
 * it to the view through a weak pointer and an unrealize handler, and installs it on the view.
 * From then on, the engine's calls (keys, focus, caret area, surrounding text, preedit) go through
 * the class methods to the GTK context. The GTK context's commit, preedit and retrieve-surrounding
 * signals come back as the engine's signals or from the stored snapshot. The state is built by
 * placement new in init, emptied in dispose and destroyed in finalize, and purpose and hint
 * changes reach the GTK context through notify signals.
 */
#include "platform/linux/desktop/input_method.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/glib_ptr.hpp"

namespace ombri::platform::desktop {
namespace {

// What the object holds, made in its init and ended in its finalize.
struct InputMethodState {
    // Created in init and reset in dispose, so it is null after the first dispose; dispose tests
    // it so that a second run skips the release.
    ObjectPtr<GtkIMContext> context;
    // Not owned: the view owns the object. Cleared (a weak pointer) when the view goes first.
    GtkWidget* view = nullptr;
    // The window given to `context`, held while it is given.
    ObjectPtr<GdkWindow> client_window;
    // The text around the caret and the caret's byte offset in it, as the engine last gave them.
    std::string surrounding;
    // Never more than the size of `surrounding`: for a length of 10 and a cursor index of 14,
    // notify_surrounding stores 10.
    gint surrounding_cursor = 0;
};

// The GObject: the engine's context, over a GTK one whose client window is the toplevel's.
struct OmbriInputMethod {
    // Must be the first member, so that the instance pointer GObject hands out can be cast to this
    // struct.
    WebKitInputMethodContext parent;
    // GObject only zero-fills the instance, so init constructs this with placement new and
    // finalize destroys it explicitly.
    InputMethodState state;
};

struct OmbriInputMethodClass {
    WebKitInputMethodContextClass parent;
};

// Generates ombri_input_method_get_type and ombri_input_method_parent_class, which dispose and
// finalize chain to.
G_DEFINE_TYPE(OmbriInputMethod, ombri_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

InputMethodState& state_of(gpointer object)
{
    // Callbacks receive either the GObject or the engine context, which point to the same instance
    // of this type.
    return reinterpret_cast<OmbriInputMethod*>(object)->state;
}

void give_client_window(InputMethodState& state, GdkWindow* window)
{
    // attach_to_toplevel runs on every key and focus-in, so an unchanged window returns here
    // instead of being set again.
    if (state.client_window.get() == window)
        return;
    // Set on the GTK context before the held reference is replaced, so the old window stays
    // referenced until the context has let go of it.
    gtk_im_context_set_client_window(state.context.get(), window);
    state.client_window.reset(window ? GDK_WINDOW(g_object_ref(window)) : nullptr);
}

// The toplevel's window, once the view is in a realized toplevel.
void attach_to_toplevel(InputMethodState& state)
{
    // With no view there is nothing to attach to, and any window already given stays in place.
    if (!state.view)
        return;
    GtkWidget* toplevel = gtk_widget_get_toplevel(state.view);
    // gtk_widget_get_toplevel returns the view itself when it has no toplevel ancestor, and an
    // unrealized toplevel has no GdkWindow yet.
    if (gtk_widget_is_toplevel(toplevel) && gtk_widget_get_realized(toplevel))
        give_client_window(state, gtk_widget_get_window(toplevel));
}

// Drops the window when the view unrealizes; the next key or focus-in attaches the toplevel's
// window again.
void on_view_unrealize(GtkWidget*, gpointer object)
{
    give_client_window(state_of(object), nullptr);
}

GtkInputPurpose gtk_purpose(WebKitInputPurpose purpose)
{
    // WEBKIT_INPUT_PURPOSE_FREE_FORM and any value not listed fall through to the free-form
    // purpose.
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
    // Spell checking is always stated one way or the other: WEBKIT_INPUT_HINT_LOWERCASE |
    // WEBKIT_INPUT_HINT_INHIBIT_OSK becomes NO_SPELLCHECK | LOWERCASE | INHIBIT_OSK.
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
    // Accumulated in an unsigned because OR-ing enum values in C++ yields an integer, not the
    // enum.
    return static_cast<GtkInputHints>(out);
}

// A password field's purpose tells the input method to stand aside.
void on_purpose_changed(GObject* object, GParamSpec*, gpointer)
{
    // The notify signal carries only the property spec, so the new value is read back from the
    // engine's context.
    const WebKitInputPurpose purpose = webkit_input_method_context_get_input_purpose(WEBKIT_INPUT_METHOD_CONTEXT(object));
    g_object_set(state_of(object).context.get(), "input-purpose", gtk_purpose(purpose), nullptr);
}

void on_hints_changed(GObject* object, GParamSpec*, gpointer)
{
    const WebKitInputHints hints = webkit_input_method_context_get_input_hints(WEBKIT_INPUT_METHOD_CONTEXT(object));
    g_object_set(state_of(object).context.get(), "input-hints", gtk_hints(hints), nullptr);
}

// --- What the GTK context tells, passed on to the engine --------------------------------

void on_commit(GtkIMContext*, const gchar* text, gpointer object)
{
    // Re-emitted on the engine's object, which takes the committed text into the page.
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
    const InputMethodState& state = state_of(object);
    // Hands over the text last stored by notify_surrounding; returning TRUE reports the request as
    // answered even when that text is empty.
    gtk_im_context_set_surrounding(context, state.surrounding.c_str(), static_cast<gint>(state.surrounding.size()),
                                   state.surrounding_cursor);
    return TRUE;
}

// --- What the engine asks ---------------------------------------------------------------

void set_enable_preedit(WebKitInputMethodContext* context, gboolean enabled)
{
    gtk_im_context_set_use_preedit(state_of(context).context.get(), enabled);
}

guint clamp_offset(int value)
{
    // Negative offsets become 0, so -3 gives 0 and 7 stays 7.
    return static_cast<guint>(std::max(value, 0));
}

void get_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines, guint* cursor_offset)
{
    PangoAttrList* attributes = nullptr;
    int cursor = 0;
    // Attributes are requested only when the caller wants underlines, so `attributes` stays null
    // otherwise.
    gtk_im_context_get_preedit_string(state_of(context).context.get(), text, underlines ? &attributes : nullptr,
                                      &cursor);
    if (underlines) {
        *underlines = nullptr;
        if (attributes) {
            PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
            // The iterator starts on the first range, so that range is read before advancing;
            // `continue` in a do-while jumps to the condition, so skipped ranges still advance.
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
    InputMethodState& state = state_of(context);
    // Attaches on each key because the view may have been placed in a toplevel, or realized, after
    // the object was installed.
    attach_to_toplevel(state);
    return gtk_im_context_filter_keypress(state.context.get(), event);
}

void notify_focus_in(WebKitInputMethodContext* context)
{
    InputMethodState& state = state_of(context);
    attach_to_toplevel(state);
    gtk_im_context_focus_in(state.context.get());
}

void notify_focus_out(WebKitInputMethodContext* context)
{
    gtk_im_context_focus_out(state_of(context).context.get());
}

// The engine gives the caret in the view's coordinates; the input method reads them in its
// client window's.
void notify_cursor_area(WebKitInputMethodContext* context, int x, int y, int width, int height)
{
    InputMethodState& state = state_of(context);
    // Width and height stay as given, because only the origin changes between coordinate spaces.
    GdkRectangle area{x, y, width, height};
    if (state.view) {
        GtkWidget* toplevel = gtk_widget_get_toplevel(state.view);
        // When the view is its own toplevel, the coordinates already match; if the translation
        // fails, the area keeps the view's coordinates.
        if (toplevel != state.view)
            (void)gtk_widget_translate_coordinates(state.view, toplevel, x, y, &area.x, &area.y);
    }
    gtk_im_context_set_cursor_location(state.context.get(), &area);
}

void notify_surrounding(WebKitInputMethodContext* context, const gchar* text, guint length, guint cursor_index,
                        guint)
{
    InputMethodState& state = state_of(context);
    // Capped at INT_MAX because GTK takes the length as a gint; null text leaves an empty snapshot
    // with cursor 0.
    const guint kept = text ? std::min<guint>(length, INT_MAX) : 0;
    state.surrounding.assign(text ? text : "", kept);
    state.surrounding_cursor = static_cast<gint>(std::min(cursor_index, kept));
}

void reset(WebKitInputMethodContext* context)
{
    gtk_im_context_reset(state_of(context).context.get());
}

// --- The object's life ------------------------------------------------------------------

void ombri_input_method_init(OmbriInputMethod* self)
{
    // Placement new on the zero-filled instance memory; finalize runs the matching destructor.
    InputMethodState& state = *new (&self->state) InputMethodState();
    state.context.reset(gtk_im_multicontext_new());
    GtkIMContext* context = state.context.get();
    // Each handler gets `self` as data, which lets dispose disconnect all of them by that data.
    g_signal_connect(context, "commit", G_CALLBACK(on_commit), self);
    g_signal_connect(context, "preedit-start", G_CALLBACK(on_preedit_start), self);
    g_signal_connect(context, "preedit-changed", G_CALLBACK(on_preedit_changed), self);
    g_signal_connect(context, "preedit-end", G_CALLBACK(on_preedit_end), self);
    g_signal_connect(context, "retrieve-surrounding", G_CALLBACK(on_retrieve_surrounding), self);
    // No data needed: these handlers get the instance as their first argument.
    g_signal_connect(self, "notify::input-purpose", G_CALLBACK(on_purpose_changed), nullptr);
    g_signal_connect(self, "notify::input-hints", G_CALLBACK(on_hints_changed), nullptr);
}

void forget_view(gpointer object)
{
    InputMethodState& state = state_of(object);
    if (!state.view)
        return;
    // The handler and the weak pointer are both removed before `view` is cleared, so neither keeps
    // pointing at this object.
    g_signal_handlers_disconnect_by_func(state.view, reinterpret_cast<gpointer>(&on_view_unrealize), object);
    g_object_remove_weak_pointer(G_OBJECT(state.view), reinterpret_cast<gpointer*>(&state.view));
    state.view = nullptr;
}

// May run more than once; the GTK context goes at the first run.
void dispose(GObject* object)
{
    // Unlinks from the view before chaining to the parent's dispose.
    forget_view(object);
    InputMethodState& state = state_of(object);
    if (state.context) {
        // The window is dropped and the handlers are disconnected before the reference is
        // released.
        give_client_window(state, nullptr);
        g_signal_handlers_disconnect_by_data(state.context.get(), object);
        state.context.reset();
    }
    G_OBJECT_CLASS(ombri_input_method_parent_class)->dispose(object);
}

void finalize(GObject* object)
{
    // The context is already gone after dispose, so this frees the string and the remaining
    // members.
    state_of(object).~InputMethodState();
    G_OBJECT_CLASS(ombri_input_method_parent_class)->finalize(object);
}

void ombri_input_method_class_init(OmbriInputMethodClass* type)
{
    GObjectClass* object = G_OBJECT_CLASS(type);
    object->dispose = &dispose;
    object->finalize = &finalize;
    WebKitInputMethodContextClass* input = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(type);
    // The engine calls these through its class vtable once the object is installed on a view.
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
    // The creation reference is dropped when `self` goes out of scope at return; from then on the
    // view keeps the object alive.
    const ObjectPtr<GObject> self(G_OBJECT(g_object_new(ombri_input_method_get_type(), nullptr)));
    InputMethodState& state = state_of(self.get());
    state.view = GTK_WIDGET(view);
    // The weak pointer nulls `state.view` if the view is finalized first; forget_view removes it
    // otherwise.
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&state.view));
    // Passing `self.get()` as the data matches the disconnect in forget_view.
    g_signal_connect(view, "unrealize", G_CALLBACK(on_view_unrealize), self.get());
    // Starts the GTK context with the hints the engine's defaults give, spell checking off.
    on_hints_changed(self.get(), nullptr, nullptr);
    webkit_web_view_set_input_method_context(view, WEBKIT_INPUT_METHOD_CONTEXT(self.get()));
}

}  // namespace ombri::platform::desktop
