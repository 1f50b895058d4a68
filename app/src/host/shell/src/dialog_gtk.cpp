/*
 * Shows GTK message and file dialogs without blocking: the result arrives later through a
 * callback. The public calls build a dialog inside run_on_main, store a finish callback that
 * translates the raw response for the caller, and hand both to show(), which keeps the entry in
 * pending_ and connects the response signal. A user's response and a scripted answer() both go
 * through end(), which removes the entry, runs finish and destroys the widget. The self-test
 * command uses showing() and answer() to inspect and settle the oldest open dialog.
 */
#include "dialog_gtk.hpp"

#include "main_thread.hpp"

#include <algorithm>
#include <cctype>

namespace orv::host::gtk {

namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    case MessageKind::info: break;
  }
  // Reached for info and for a value outside the listed kinds, so there is always a valid GTK
  // type.
  return GTK_MESSAGE_INFO;
}

// GTK's patterns are case-sensitive: each extension in its written, lower and upper form.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      std::string lower = ext, upper = ext;
      // Taking unsigned char matters: passing a negative char to tolower or toupper is undefined,
      // and non-ASCII bytes can be negative.
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
      for (const auto& e : {ext, lower, upper}) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    }
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> out;
  // The caller owns both the list and its strings. Each name is copied into a path before it is
  // freed, and the list nodes go last. A null list gives an empty result.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) {
    out.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return out;
}

}  // namespace

// Dialogs still open are destroyed without running finish, so their callers get no answer.
GtkDialogs::~GtkDialogs() {
  for (auto& p : pending_) {
    if (p->dialog) gtk_widget_destroy(p->dialog);
  }
}

namespace {

// Signal data for one dialog. It is allocated in show() and deleted by the closure's destroy
// notifier, so it lives as long as the connection.
struct ResponseLink {
  GtkDialogs* self;
  void* pending;
};

}  // namespace

void GtkDialogs::show(std::unique_ptr<Pending> pending) {
  // The raw pointer stays valid after the move because the entry itself is on the heap, even when
  // pending_ grows. It also serves as the key end() searches for.
  Pending* raw = pending.get();
  pending_.push_back(std::move(pending));
  auto on_response = +[](GtkDialog* d, gint response, gpointer data) {
    auto* link = static_cast<ResponseLink*>(data);
    Outcome outcome;
    outcome.response = response;
    if (GTK_IS_FILE_CHOOSER(d) && response == GTK_RESPONSE_ACCEPT) outcome.paths = chosen_paths(GTK_FILE_CHOOSER(d));
    link->self->end(static_cast<Pending*>(link->pending), std::move(outcome));
  };
  g_signal_connect_data(raw->dialog, "response", G_CALLBACK(on_response), new ResponseLink{this, raw},
                        +[](gpointer data, GClosure*) { delete static_cast<ResponseLink*>(data); }, GConnectFlags{});
  gtk_widget_show_all(raw->dialog);
  gtk_window_present(GTK_WINDOW(raw->dialog));
}

// An entry that is no longer listed is ignored, so finish runs at most once per dialog. The entry
// leaves pending_ before finish is called, which lets the callback open another dialog or call
// answer() without meeting this one again. The local owner keeps the callback alive while it runs.
void GtkDialogs::end(Pending* pending, Outcome outcome) {
  const auto it = std::ranges::find_if(pending_, [&](const auto& p) { return p.get() == pending; });
  if (it == pending_.end()) return;
  auto owned = std::move(*it);
  pending_.erase(it);
  GtkWidget* dialog = std::exchange(owned->dialog, nullptr);
  owned->finish(std::move(outcome));
  if (dialog) gtk_widget_destroy(dialog);
}

void GtkDialogs::message(MessageRequest request, std::function<void(std::optional<std::size_t>)> done) {
  run_on_main([this, request = std::move(request), done = std::move(done)]() mutable {
    auto p = std::make_unique<Pending>();
    p->kind = "message";
    p->buttons = request.buttons;
    // The text goes through "%s" so that a percent sign in the message is not read as a format.
    p->dialog = gtk_message_dialog_new(parent_(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                       message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(p->dialog), request.title.c_str());
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
      // The response id is the button's index. GTK's own responses, such as closing the window,
      // are negative and so cannot collide with it.
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(p->dialog), request.buttons[i].c_str(), static_cast<gint>(i));
      // Keeps underscores in caller labels literal instead of turning them into mnemonics.
      gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(p->dialog), 0);
    const std::size_t count = request.buttons.size();
    p->finish = [done = std::move(done), count](Outcome o) {
      // With two buttons, responses 0 and 1 are passed on as indices; 2, or the negative value
      // from closing the window, becomes nullopt.
      if (o.response >= 0 && static_cast<std::size_t>(o.response) < count) return done(static_cast<std::size_t>(o.response));
      done(std::nullopt);
    };
    show(std::move(p));
  });
}

void GtkDialogs::file_dialog(const FileRequest& request, GtkFileChooserAction action, std::string kind,
                             std::function<void(Outcome)> finish) {
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  const std::string title = !request.title.empty() ? request.title : saving ? "Save" : folder ? "Select folder" : "Open";
  auto p = std::make_unique<Pending>();
  p->kind = std::move(kind);
  p->dialog = gtk_file_chooser_dialog_new(title.c_str(), parent_(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                          saving ? "_Save" : folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(p->dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(p->dialog), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(p->dialog);
  // Multiple selection is not valid in save mode, so the request's flag is ignored there.
  gtk_file_chooser_set_select_multiple(chooser, request.multiple && !saving);
  gtk_file_chooser_set_create_folders(chooser, request.can_create_directories);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!folder) add_filters(chooser, request.filters);
  if (request.default_path) {
    const auto& d = *request.default_path;
    // The error_code overloads make an unreadable path count as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(d, ec)) {
      gtk_file_chooser_set_current_folder(chooser, d.c_str());
    } else if (saving) {
      if (d.has_parent_path() && std::filesystem::is_directory(d.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, d.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(chooser, d.filename().c_str());
    } else if (std::filesystem::exists(d, ec)) {
      gtk_file_chooser_set_filename(chooser, d.c_str());
    }
  }
  p->finish = std::move(finish);
  show(std::move(p));
}

void GtkDialogs::open(FileRequest request, std::function<void(std::vector<std::filesystem::path>)> done) {
  run_on_main([this, request = std::move(request), done = std::move(done)]() mutable {
    const auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    file_dialog(request, action, "open", [done = std::move(done)](Outcome o) {
      done(o.response == GTK_RESPONSE_ACCEPT ? std::move(o.paths) : std::vector<std::filesystem::path>{});
    });
  });
}

void GtkDialogs::save(FileRequest request, std::function<void(std::optional<std::filesystem::path>)> done) {
  run_on_main([this, request = std::move(request), done = std::move(done)]() mutable {
    file_dialog(request, GTK_FILE_CHOOSER_ACTION_SAVE, "save", [done = std::move(done)](Outcome o) {
      // Accepting can still produce no path, so the emptiness check must come before front().
      if (o.response != GTK_RESPONSE_ACCEPT || o.paths.empty()) return done(std::nullopt);
      done(std::move(o.paths.front()));
    });
  });
}

// Describes the oldest open dialog, or returns null when none is open. Only message() fills in the
// button labels.
JsonValue GtkDialogs::showing() const {
  if (pending_.empty()) return nullptr;
  const auto& p = *pending_.front();
  const char* title = gtk_window_get_title(GTK_WINDOW(p.dialog));
  return JsonValue{{"kind", p.kind},
                   {"title", title ? title : ""},
                   {"visible", static_cast<bool>(gtk_widget_get_visible(p.dialog))},
                   {"buttons", p.buttons}};
}

// Settles the oldest dialog by calling end() directly, without emitting the GTK signal, so finish
// sees the outcome just as it would a user's. Returns false if nothing is open.
bool GtkDialogs::answer(Outcome outcome) {
  if (pending_.empty()) return false;
  end(pending_.front().get(), std::move(outcome));
  return true;
}

void register_dialog_selftest(CommandTable& table, std::shared_ptr<GtkDialogs> dialogs) {
  table.add({"orv_selftest_dialog", Runs::now, [dialogs](CommandContext& ctx) -> Reply {
               auto answer = ctx.args().opt_object("answer");
               if (!answer) return fail(std::move(answer).error());
               // Taken before answering, because answer() destroys the dialog. The reply therefore
               // describes the dialog that was just settled.
               JsonValue shown = dialogs->showing();
               if (!*answer || shown.is_null()) return shown;
               const auto& a = **answer;
               GtkDialogs::Outcome outcome;
               // "button" wins over "paths" if both are given, and an answer with neither cancels.
               // For a message dialog, button 1 selects its second button.
               if (a.contains("button")) {
                 outcome.response = a.value("button", -1);
               } else if (a.contains("paths")) {
                 outcome.response = GTK_RESPONSE_ACCEPT;
                 for (const auto& path : a["paths"]) {
                   if (path.is_string()) outcome.paths.emplace_back(path.get<std::string>());
                 }
               } else {
                 outcome.response = GTK_RESPONSE_CANCEL;
               }
               dialogs->answer(std::move(outcome));
               return shown;
             }});
}

}  // namespace orv::host::gtk
