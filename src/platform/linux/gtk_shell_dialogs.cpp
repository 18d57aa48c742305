// The dialogs: the yes/no message box and the file chooser for ZIP archives. Either may be called
// from any thread; it runs on the main thread, in a nested loop, and the caller waits for the
// answer.
#include "platform/linux/gtk_shell_impl.hpp"

namespace sorvane::platform::linux_backend {

namespace {

struct BoxWait {
  GMainLoop* loop = nullptr;
  gint response = GTK_RESPONSE_NONE;
};

void on_box_response(GtkDialog*, gint response, gpointer data) {
  auto* wait = static_cast<BoxWait*>(data);
  wait->response = response;
  g_main_loop_quit(wait->loop);
}

// The close button and Escape answer No through the response above; the box itself is destroyed
// by its asker only.
gboolean keep_box(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

// The capsule is an override-redirect window, which a window manager never stacks its frames
// above: being its transient does not lift the box over it. Once the box is mapped (framed), the
// capsule itself goes just below the box's frame.
gboolean put_capsule_below_box(GtkWidget* dialog, GdkEvent*, gpointer data) {
  auto* capsule = static_cast<GtkWidget*>(data);
  GdkWindow* box = gtk_widget_get_window(dialog);
  GdkWindow* below = capsule ? gtk_widget_get_window(capsule) : nullptr;
  if (!box || !below || !GDK_IS_X11_WINDOW(box) || !GDK_IS_X11_WINDOW(below)) return FALSE;
  Display* display = GDK_WINDOW_XDISPLAY(box);
  // The window manager may drop a frame, or the box may go, while we climb: an X error here
  // must not reach Xlib's default handler, which ends the program.
  GdkDisplay* gdk_display = gdk_window_get_display(box);
  gdk_x11_display_error_trap_push(gdk_display);
  ::Window frame = GDK_WINDOW_XID(box);
  bool found = true;
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, frame, &root, &parent, &children, &count)) {
      found = false;
      break;
    }
    if (children) XFree(children);
    if (parent == 0 || parent == root) break;
    frame = parent;
  }
  if (found) {
    XWindowChanges change{};
    change.sibling = frame;
    change.stack_mode = Below;
    XConfigureWindow(display, GDK_WINDOW_XID(below), CWSibling | CWStackMode, &change);
    XFlush(display);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return FALSE;
}

}  // namespace

bool GtkShell::message_box_yes_no(const std::string& caption, const std::string& text, const std::string& yes_label,
                                  const std::string& no_label) {
  Impl* impl = impl_.get();
  auto ask = [impl, caption, text, yes_label, no_label]() -> bool {
    // GTK's stock Yes and No would speak the process's locale, not the program's own language.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), no_label.c_str(), GTK_RESPONSE_NO, yes_label.c_str(), GTK_RESPONSE_YES,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The capsule is kept above other windows too; as its transient the box stays above it.
    if (WindowRec* capsule = impl->find("capsule"); capsule && capsule->window) {
      gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(capsule->window));
      gtk_widget_add_events(dialog, GDK_STRUCTURE_MASK);
      // Tied to the capsule's life: a capsule gone meanwhile is not touched.
      g_signal_connect_object(dialog, "map-event", G_CALLBACK(put_capsule_below_box), capsule->window, GConnectFlags{});
    }
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // Not modal (gtk_dialog_run would grab every window of the program): the capsule keeps
    // answering its own buttons while the question is open.
    BoxWait wait;
    wait.loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_box_response), &wait);
    g_signal_connect(dialog, "delete-event", G_CALLBACK(keep_box), nullptr);
    impl->open_choosers.push_back(dialog);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    g_main_loop_run(wait.loop);
    std::erase(impl->open_choosers, dialog);
    g_main_loop_unref(wait.loop);
    gtk_widget_destroy(dialog);
    return wait.response == GTK_RESPONSE_YES;
  };
  if (impl_->on_main()) return ask();
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  post_job(impl_->queue, [promise, ask]() { promise->set_value(ask()); });
  return future.get();
}

FileDialogAnswer GtkShell::show_file_dialog(const FileDialogRequest& request) {
  Impl* impl = impl_.get();
  auto ask = [impl, request]() -> FileDialogAnswer {
    GtkWindow* owner = nullptr;
    if (WindowRec* w = impl->find("main"); w && w->window) owner = GTK_WINDOW(w->window);
    const bool save = request.kind == FileDialogKind::Save;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.title.c_str(), owner, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) return {std::nullopt, std::string("the file chooser could not be created")};
    // Modal to its owner: the main window takes no clicks while the question is open.
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (owner) gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_label.c_str());
    // Patterns are case-sensitive here.
    gtk_file_filter_add_pattern(filter, "*.zip");
    gtk_file_filter_add_pattern(filter, "*.ZIP");
    gtk_file_chooser_add_filter(chooser, filter);
    // Left unset, GTK starts in the process's working folder: the user's documents, else home.
    std::string folder = request.folder;
    if (folder.empty()) {
      const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      folder = documents && g_file_test(documents, G_FILE_TEST_IS_DIR) ? documents : g_get_home_dir();
    }
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.suggested.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested.c_str());
    }
    impl->open_choosers.push_back(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::erase(impl->open_choosers, dialog);
    FileDialogAnswer out;
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      if (name && *name) {
        // The pages speak JSON: a path that is not UTF-8 could not travel back intact.
        if (g_utf8_validate(name, -1, nullptr)) {
          out.path = std::string(name);
        } else {
          out.failure = std::string("the chosen path is not valid UTF-8");
        }
      }
      g_free(name);
    }
    gtk_widget_destroy(dialog);
    return out;
  };
  if (impl_->on_main()) return ask();
  auto promise = std::make_shared<std::promise<FileDialogAnswer>>();
  auto future = promise->get_future();
  post_job(impl_->queue, [promise, ask]() { promise->set_value(ask()); });
  return future.get();
}

}  // namespace sorvane::platform::linux_backend
