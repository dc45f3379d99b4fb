#include "shell/ui/shell.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/log/log.hpp"
#include "engine/util/json.hpp"
#include "engine/util/utf8.hpp"
#include "shell/ui/configure_answer.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/page_server.hpp"
#include "shell/ui/shell_impl.hpp"

namespace pontra::ui {
namespace {

constexpr std::string_view kLog = "app";
// Events held for one page until its document is committed; beyond this many the rest are dropped.
constexpr std::size_t kMaxHeldEvents = 256;
// A page process that ends again within this time after the reload is not reloaded a second time.
constexpr std::chrono::seconds kCrashWindow{60};

// Runs in the page's own world; the page's bridge module defines the receiver and nothing else can replace it.
// Runs in the page's document once it is committed; until the document has loaded, its module scripts (and with
// them the page's listeners) may not have run yet, so the event waits for the load.
constexpr const char* kEventScript =
    "if (typeof window.__pontraEvent !== 'function' && document.readyState !== 'complete') "
    "await new Promise((done) => window.addEventListener('load', done, { once: true }));"
    "const f = window.__pontraEvent; if (typeof f === 'function') f(name, payload);";

// An answer to one page call, delivered on the main thread whatever thread answers. The envelope travels as the
// reply's error text, never as a value: a reply value has to be made in the web engine's shared script context of
// that moment, which the engine replaces after ten idle seconds and hands out to nobody. A value made in the
// message's context and sent after the replacement is taken apart in the new context, whose string table then
// keeps pointers into the old context's strings once that one is gone: the next equal answer ended the program
// inside the engine. Text needs no script context, so nothing of the engine's is held here but the reply.
class PageReply final : public ReplySink {
 public:
  explicit PageReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  ~PageReply() override {
    // The engine's last reference answers an unanswered call itself, which only its main thread may do.
    auto release = [reply = reply_] { webkit_script_message_reply_unref(reply); };
    if (is_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }
  void deliver(std::string envelope) override {
    // The engine reads the text as UTF-8 and turns anything else into no answer at all.
    if (!util::is_valid_utf8(envelope)) envelope = util::utf8_lossy(envelope);
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    auto send = [reply, envelope = std::move(envelope)] {
      webkit_script_message_reply_return_error_message(reply, envelope.c_str());
      webkit_script_message_reply_unref(reply);
    };
    if (is_main_thread()) {
      send();
    } else {
      post_to_main(std::move(send));
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
};

void delete_string(gpointer data) { delete static_cast<std::string*>(data); }

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_page_uri(uri)) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of the program: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const appconfig::AppContext& ctx = impl->context();
  auto page = serve_page(*ctx.pages, &ctx.csp, uri);
  if (!page) {
    log::warn(kLog, "strona nie istnieje: {}", page.error().message);
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  auto* body = new std::string(std::move(page->body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(body->data(), body->size(), delete_string, body);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (page->csp) soup_message_headers_append(headers, "Content-Security-Policy", page->csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  auto sink = std::make_shared<PageReply>(reply);
  if (!jsc_value_is_string(message)) {
    sink->deliver(error_envelope("invalid call: not a text"));
    return TRUE;
  }
  g_autofree char* text = jsc_value_to_string(message);
  w->impl->handle_call(*w, text ? std::string_view(text) : std::string_view(), std::move(sink));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<ShellWindow*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Outside addresses never load in a web view; pages open links through the command for the browser.
  webkit_policy_decision_ignore(decision);
  log::warn(kLog, "okno {}: odrzucono przejście do {}", w->label, target);
  if (w->impl->options.events.navigation_refused) w->impl->options.events.navigation_refused(w->label, target);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void run_event_script(ShellWindow& w, const std::string& event, const std::string& payload) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", event.c_str());
  g_variant_dict_insert(&args, "payload", "s", payload.c_str());
  webkit_web_view_call_async_javascript_function(w.view, kEventScript, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 w.cancellable, nullptr, nullptr);
}

// Once the new document is committed, scripts run in it rather than in the one it replaces.
void on_page_lang(GObject* view, GAsyncResult* result, gpointer data) {
  auto* token = static_cast<std::shared_ptr<Shell::Impl*>*>(data);
  Shell::Impl* impl = **token;
  delete token;
  g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!impl || !value || !jsc_value_is_string(value)) return;
  g_autofree char* lang = jsc_value_to_string(value);
  if (lang && *lang) impl->page_lang = lang;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (load == WEBKIT_LOAD_STARTED) {
    w->page_loaded = false;
    return;
  }
  if (load == WEBKIT_LOAD_FINISHED) {
    // The page has set its language by now; the shell's own texts follow it.
    constexpr std::string_view kLang = "document.documentElement.lang";
    webkit_web_view_evaluate_javascript(view, kLang.data(), static_cast<gssize>(kLang.size()), nullptr, nullptr,
                                        w->cancellable, on_page_lang,
                                        new std::shared_ptr<Shell::Impl*>(w->impl->token));
    return;
  }
  if (load != WEBKIT_LOAD_COMMITTED) return;
  w->page_loaded = true;
  if (w->dropped_events > 0) {
    log::warn(kLog, "okno {}: {} zdarzeń pominiętych podczas wczytywania strony", w->label, w->dropped_events);
    w->dropped_events = 0;
  }
  auto held = std::exchange(w->held_events, {});
  for (const auto& [event, payload] : held) run_event_script(*w, event, payload);
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "awaria";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "przekroczony limit pamięci";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "na żądanie programu";
  }
  return "nieznany powód";
}

void reload_page(ShellWindow& w) {
  w.page_loaded = false;
  if (const auto& reloading = w.impl->options.events.page_reloading) reloading(w.label);
  webkit_web_view_reload(w.view);
}

void on_reload_clicked(GtkButton*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->crash_notice) return;
  log::info(kLog, "okno {}: strona wczytana ponownie na prośbę użytkownika", w->label);
  gtk_container_remove(GTK_CONTAINER(w->window), w->crash_notice);  // destroys the notice: the window held it alone
  w->crash_notice = nullptr;
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_object_unref(w->view);
  reload_page(*w);
}

// The plain message in place of a page that keeps ending: no reload loop, the person reloads it.
void show_crash_notice(ShellWindow& w) {
  const bool pl = w.impl->page_lang == "pl";
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_name(box, "page-crash-notice");
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new(pl ? "Strona tego okna przestała działać." : "This window's page stopped working.");
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  GtkWidget* button = gtk_button_new_with_label(pl ? "Wczytaj ponownie" : "Reload");
  gtk_widget_set_name(button, "page-crash-reload");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(on_reload_clicked), &w);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  g_object_ref(w.view);
  gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_container_add(GTK_CONTAINER(w.window), box);
  gtk_widget_show_all(box);
  w.crash_notice = box;
}

// The page's process ended: the window's state in the shell stays, the page loads again in a new process once;
// an end the program asked for is no crash, and a second crash soon after shows a message instead of a loop.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->page_loaded = false;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log::info(kLog, "okno {}: proces strony zakończony ({})", w->label, termination_reason(reason));
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool again = w->crashed_at && now - *w->crashed_at < kCrashWindow;
  w->crashed_at = now;
  if (again) {
    log::error(kLog, "okno {}: proces strony zakończył się ponownie ({}) - komunikat zamiast strony", w->label,
               termination_reason(reason));
    if (!w->crash_notice) show_crash_notice(*w);
    return;
  }
  log::error(kLog, "okno {}: proces strony zakończył się ({}) - strona wczytana ponownie", w->label,
             termination_reason(reason));
  reload_page(*w);
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  const auto& ask = w->impl->options.events.media_permission;
  if (ask && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // A request that also wants the microphone is not a camera request: allowing it would grant both.
    const bool camera_only = webkit_user_media_permission_is_for_video_device(media) &&
                             !webkit_user_media_permission_is_for_audio_device(media);
    if (ask(w->label, camera_only ? MediaKind::camera : MediaKind::other) == MediaDecision::allow) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  ++static_cast<ShellWindow*>(data)->paints;
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no reload or inspector entries in the program's pages
}

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == gdk_atom_intern_static_string("text/uri-list")) return true;
  }
  return false;
}

void report_drag(ShellWindow* w, FileDragPhase phase, const std::vector<std::string>& paths) {
  if (const auto& report = w->impl->options.events.file_drag) report(w->label, phase, paths);
}

void forget_drag(ShellWindow* w) {
  w->drag = nullptr;
  w->drag_entered = false;
  w->drag_dropping = false;
  w->drag_paths.clear();
}

// A file drag that enters the page asks for its paths at once: the page is told of the drag (enter, then over
// for every move) once they arrive.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer user) {
  if (!offers_files(context)) return FALSE;
  auto* w = static_cast<ShellWindow*>(user);
  if (w->drag != context) {
    forget_drag(w);
    w->drag = context;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (w->drag_entered) {
    report_drag(w, FileDragPhase::over, w->drag_paths);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// The toolkit reports a leave before every drop too, so the leave is decided once the event that brought it has
// been handled: a drop begun meanwhile is no leave.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer user) {
  auto* w = static_cast<ShellWindow*>(user);
  if (w->drag != context) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  post_to_main([token = w->impl->token, label = w->label, context] {
    Shell::Impl* impl = *token;
    ShellWindow* still = impl ? impl->find(label) : nullptr;
    if (!still || still->drag != context || still->drag_dropping) return;
    const bool entered = still->drag_entered;
    forget_drag(still);
    if (entered) report_drag(still, FileDragPhase::leave, {});
  });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer user) {
  if (!offers_files(context)) return FALSE;
  auto* w = static_cast<ShellWindow*>(user);
  if (w->drag != context) forget_drag(w);
  w->drag = context;
  w->drag_dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer user) {
  if (gtk_selection_data_get_data_type(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  // File drops are the shell's, not the page's: the page would otherwise navigate to the file.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* w = static_cast<ShellWindow*>(user);
  if (w->drag != context) return;  // the answer to a drag that has left already
  std::vector<std::string> paths;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  for (char** u = uris; u && *u; ++u) {
    g_autofree char* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.emplace_back(path);
  }
  if (w->drag_dropping) {
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    forget_drag(w);
    report_drag(w, FileDragPhase::drop, paths);
    return;
  }
  if (w->drag_entered) return;
  w->drag_entered = true;
  w->drag_paths = paths;
  report_drag(w, FileDragPhase::enter, paths);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  const auto& ask = w->impl->options.events.close_requested;
  return ask && ask(w->label) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->impl->forget(w);
}

// GDK_FUNC_ALL with further bits means "all but these".
void on_realize_functions(GtkWidget* widget, gpointer functions) {
  if (GdkWindow* g = gtk_widget_get_window(widget)) {
    gdk_window_set_functions(g, static_cast<GdkWMFunction>(GPOINTER_TO_INT(functions)));
  }
}

// What a window manager's title bar takes above a decorated window, roughly: room kept free so the whole frame fits
// the work area. Side borders are thin enough that a window as wide as the area still fits.
constexpr int kFrameAllowanceWidth = 0;
constexpr int kFrameAllowanceHeight = 48;

// Fits a shown window into the work area of the monitor it opens on (the one holding its asked position, else the
// primary): smaller when the screen is, and centred there unless the program placed it; a placed window is moved
// back inside. Monitor sizes and positions are logical pixels here, as the toolkit's window calls take them.
void fit_to_work_area(GtkWindow* win, const WindowSetup& setup) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  if (!display || gdk_display_get_n_monitors(display) == 0) return;
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(win)));
  GdkMonitor* m = nullptr;
  if (setup.position)
    m = gdk_display_get_monitor_at_point(display, setup.position->x / scale, setup.position->y / scale);
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m) m = gdk_display_get_monitor(display, 0);
  if (!m) return;
  GdkRectangle work{};
  gdk_monitor_get_workarea(m, &work);
  if (work.width <= 0 || work.height <= 0) return;
  const int extra_w = setup.decorated ? kFrameAllowanceWidth : 0;
  const int extra_h = setup.decorated ? kFrameAllowanceHeight : 0;
  const int width = std::max(1, std::min(setup.size.width, work.width - extra_w));
  const int height = std::max(1, std::min(setup.size.height, work.height - extra_h));
  if (width != setup.size.width || height != setup.size.height) {
    gtk_window_set_default_size(win, width, height);
    if (setup.min_size) {
      GdkGeometry hints{};
      hints.min_width = std::min(setup.min_size->width, width);
      hints.min_height = std::min(setup.min_size->height, height);
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
  }
  const int outer_w = width + extra_w;
  const int outer_h = height + extra_h;
  int x = work.x + std::max(0, (work.width - outer_w) / 2);
  int y = work.y + std::max(0, (work.height - outer_h) / 2);
  if (setup.position) {
    x = std::clamp(setup.position->x / scale, work.x, std::max(work.x, work.x + work.width - outer_w));
    y = std::clamp(setup.position->y / scale, work.y, std::max(work.y, work.y + work.height - outer_h));
  }
  gtk_window_move(win, x, y);
}

}  // namespace

bool is_page_uri(std::string_view uri) noexcept {
  const std::string_view origin = Shell::kPageOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

ShellWindow::~ShellWindow() {
  if (crash_notice) g_object_unref(view);  // the view out of the window, held while the message shows
  if (cancellable) g_object_unref(cancellable);
  if (ucm) g_object_unref(ucm);
}

Shell::Impl::~Impl() {
  closing = true;
  std::vector<GtkWidget*> toplevels;
  for (auto& [label, w] : windows) toplevels.push_back(w->window);
  for (GtkWidget* t : toplevels) gtk_widget_destroy(t);
  *token = nullptr;
  if (relay) webkit_user_script_unref(relay);
  if (web_context) g_object_unref(web_context);
}

ShellWindow* Shell::Impl::find(std::string_view label) const {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Result<ShellWindow*> Shell::Impl::require(std::string_view label) const {
  if (ShellWindow* w = find(label)) return w;
  return fail(fmt::format("window {} not found", label));
}

void Shell::Impl::forget(ShellWindow* w) {
  g_cancellable_cancel(w->cancellable);
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  auto it = windows.find(w->label);
  if (it == windows.end() || it->second.get() != w) return;
  std::unique_ptr<ShellWindow> gone = std::move(it->second);
  windows.erase(it);
  if (!closing && options.events.destroyed) options.events.destroyed(gone->label);
}

void Shell::Impl::handle_call(ShellWindow& w, std::string_view text, std::shared_ptr<ReplySink> sink) {
  const char* page = webkit_web_view_get_uri(w.view);
  const std::string page_uri = page ? page : "";
  appconfig::PageOrigin origin{is_page_uri(page_uri), page_uri};

  auto call = parse_call(text, w.label);
  if (!call) {
    sink->deliver(error_envelope(call.error().message));
    return;
  }
  Responder responder(std::move(sink), call->command);
  const appconfig::AccessPolicy& access = context().access;
  try {
    if (call->command.starts_with("plugin:")) {
      auto scopes = access.check_operation(call->command, w.label, w.label, origin);
      if (!scopes) return responder.reject(scopes.error().message);
      run_builtin(*shell, access, *call, *scopes, std::move(responder));
      return;
    }
    if (auto allowed = access.check_command(call->command, w.label, w.label, origin); !allowed) {
      return responder.reject(allowed.error().message);
    }
    const Command* command = commands.find(call->command);
    if (!command) return responder.reject(fmt::format("Command {} not found", call->command));
    (*command)(std::move(*call), std::move(responder));
  } catch (const std::exception& e) {
    log::error(kLog, "PANIKA: {}", e.what());
  }
}

void Shell::Impl::deliver_event(std::string_view label, const std::string& event, const std::string& payload) {
  if (event == "lang-changed") {
    if (auto v = json::parse(payload); v && v->is_object()) {
      const json::Value* lang = v->find("lang");
      if (auto text = lang ? lang->as_string() : std::nullopt; text && !text->empty()) page_lang = std::string(*text);
    }
  }
  ShellWindow* w = find(label);
  if (!w) return;
  if (w->page_loaded) return run_event_script(*w, event, payload);
  if (w->held_events.size() >= kMaxHeldEvents) {
    ++w->dropped_events;
    return;
  }
  w->held_events.emplace_back(event, payload);
}

WindowSetup WindowSetup::from(const appconfig::WindowDef& def) {
  WindowSetup s;
  s.label = def.label;
  s.page = def.page;
  s.title = def.title;
  s.size = def.size;
  s.min_size = def.min_size;
  s.resizable = def.resizable;
  s.decorated = def.decorations;
  s.transparent = def.transparent;
  s.always_on_top = def.always_on_top;
  s.all_workspaces = def.visible_on_all_workspaces;
  s.visible = def.visible;
  s.focus = def.focus;
  s.skip_taskbar = def.skip_taskbar;
  return s;
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options) {
  if (!options.context || !options.context->pages) return fail("the shell needs the application configuration");
  if (!gdk_display_get_default()) return fail("no display");
  mark_main_thread();

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->web_context = impl->options.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(impl->web_context, scheme.c_str(), on_page_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  const std::string world(kScriptWorld);
  const std::string relay(relay_script());
  impl->relay =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);

  const appconfig::AppContext& ctx = *impl->options.context;
  if (ctx.default_icon_rgba.size() ==
      static_cast<std::size_t>(ctx.default_icon_size) * static_cast<std::size_t>(ctx.default_icon_size) * 4) {
    g_autoptr(GBytes) pixels = g_bytes_new_static(ctx.default_icon_rgba.data(), ctx.default_icon_rgba.size());
    g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, ctx.default_icon_size,
                                                          ctx.default_icon_size, ctx.default_icon_size * 4);
    gtk_window_set_default_icon(icon);
  }
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

CommandTable& Shell::commands() noexcept { return impl_->commands; }

void Shell::set_page_http(std::unique_ptr<PageHttp> http) { impl_->http = std::move(http); }

PageHttp* Shell::page_http() const noexcept { return impl_->http.get(); }

std::string Shell::page_uri(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}/{}", kPageOrigin, page);
}

Result<void> Shell::create_window(const WindowSetup& setup) {
  if (setup.label.empty()) return fail("a window needs a label");
  if (impl_->find(setup.label)) return fail(fmt::format("window {} already exists", setup.label));

  auto w = std::make_unique<ShellWindow>();
  w->impl = impl_.get();
  w->label = setup.label;
  w->click_through = setup.click_through;
  w->cancellable = g_cancellable_new();

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(win);
  gtk_window_set_title(win, setup.title.c_str());
  gtk_window_set_default_size(win, setup.size.width, setup.size.height);
  gtk_window_set_resizable(win, setup.resizable);
  gtk_window_set_deletable(win, setup.closable);
  gtk_window_set_accept_focus(win, setup.focusable);
  if (!setup.minimizable || !setup.maximizable) {
    // The window manager's functions can only be set on the realized window.
    const int functions =
        GDK_FUNC_ALL | (setup.minimizable ? 0 : GDK_FUNC_MINIMIZE) | (setup.maximizable ? 0 : GDK_FUNC_MAXIMIZE);
    g_signal_connect(win, "realize", G_CALLBACK(on_realize_functions), GINT_TO_POINTER(functions));
  }
  gtk_window_set_decorated(win, setup.decorated);
  gtk_window_set_keep_above(win, setup.always_on_top);
  if (setup.all_workspaces) gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, setup.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, setup.skip_taskbar);
  gtk_window_set_focus_on_map(win, setup.focus);
  if (setup.min_size) {
    GdkGeometry hints{};
    hints.min_width = setup.min_size->width;
    hints.min_height = setup.min_size->height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    w->min_size = {setup.min_size->width, setup.min_size->height};
  }
  if (setup.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) {
      gtk_widget_set_visual(w->window, rgba);
    }
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  if (setup.click_through) apply_input_shape(*w);
  if (setup.visible) {
    fit_to_work_area(win, setup);
  } else if (setup.position) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_move(win, setup.position->x / scale, setup.position->y / scale);
  }

  w->ucm = webkit_user_content_manager_new();
  // The handler's signal is connected before the handler exists, so no message can arrive unhandled.
  const std::string handler(kMessageHandler);
  const std::string world(kScriptWorld);
  g_signal_connect(w->ucm, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_call), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, handler.c_str(), world.c_str());
  webkit_user_content_manager_add_script(w->ucm, impl_->relay);

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!impl_->options.accelerated) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (!setup.background_throttling) {
    // The engine's throttling of a hidden page's timers, by the names its feature list gives them.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* f = webkit_feature_list_get(features, i);
      const std::string_view id = webkit_feature_get_identifier(f);
      if (id == "HiddenPageDOMTimerThrottling" || id == "DOMTimersThrottling") {
        webkit_settings_set_feature_enabled(settings, f, FALSE);
      }
    }
    webkit_feature_list_unref(features);
  }
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                         "user-content-manager", w->ucm, "settings", settings, nullptr));
  if (setup.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w.get());
  g_signal_connect(w->view, "draw", G_CALLBACK(on_view_draw), w.get());
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

  webkit_web_view_load_uri(w->view, page_uri(setup.page).c_str());
  ShellWindow* raw = w.get();
  impl_->windows.emplace(setup.label, std::move(w));
  if (setup.visible) {
    if (setup.focus) {
      gtk_window_present(win);
    } else {
      gtk_widget_show(raw->window);
    }
    expect_configure(win);
  }
  return {};
}

bool Shell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

void Shell::emit_to(std::string label, std::string event, std::string payload_json) {
  auto send = [token = impl_->token, label = std::move(label), event = std::move(event),
               payload = std::move(payload_json)] {
    if (Impl* impl = *token) impl->deliver_event(label, event, payload);
  };
  if (is_main_thread()) {
    send();
  } else {
    post_to_main(std::move(send));
  }
}

void Shell::emit_all(std::string event, std::string payload_json) {
  auto send = [token = impl_->token, event = std::move(event), payload = std::move(payload_json)] {
    Impl* impl = *token;
    if (!impl) return;
    std::vector<std::string> labels;
    for (const auto& [label, w] : impl->windows) labels.push_back(label);
    for (const std::string& label : labels) impl->deliver_event(label, event, payload);
  };
  if (is_main_thread()) {
    send();
  } else {
    post_to_main(std::move(send));
  }
}

GtkWindow* Shell::gtk_window(std::string_view label) const {
  ShellWindow* w = impl_->find(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  ShellWindow* w = impl_->find(label);
  return w ? w->view : nullptr;
}

}  // namespace pontra::ui
