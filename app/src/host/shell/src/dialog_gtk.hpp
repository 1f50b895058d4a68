#pragma once
// The dialog plugin's dialogs as GTK 3 dialogs over the main window: a message dialog with the
// requested buttons, and the file chooser for open (files or folders) and save. Each is shown
// without a nested loop; the request is answered from the dialog's response.

#include "host/command.hpp"
#include "host/dialog_plugin.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <list>
#include <memory>

namespace orv::host::gtk {

class GtkDialogs final : public Dialogs {
 public:
  // `parent` answers the main window (or null), on the window thread.
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  ~GtkDialogs() override;

  void message(MessageRequest request, std::function<void(std::optional<std::size_t>)> done) override;
  void open(FileRequest request, std::function<void(std::vector<std::filesystem::path>)> done) override;
  void save(FileRequest request, std::function<void(std::optional<std::filesystem::path>)> done) override;

  // How a dialog ended: the response (a button index for a message dialog, GTK_RESPONSE_ACCEPT
  // for a chooser) and, for a chooser, the paths chosen.
  struct Outcome {
    int response = GTK_RESPONSE_DELETE_EVENT;
    std::vector<std::filesystem::path> paths;
  };

  // The automated tests' view of the oldest dialog showing (window thread): null when none, else
  // {"kind": "message"|"open"|"save", "title", "visible", "buttons"}. `answer` ends it as if the
  // user had chosen so (the user's own choices are read from the chooser).
  JsonValue showing() const;
  bool answer(Outcome outcome);

 private:
  struct Pending {
    GtkWidget* dialog = nullptr;
    std::string kind;
    std::vector<std::string> buttons;
    std::function<void(Outcome)> finish;
  };
  void show(std::unique_ptr<Pending> pending);
  void end(Pending* pending, Outcome outcome);
  void file_dialog(const FileRequest& request, GtkFileChooserAction action, std::string kind,
                   std::function<void(Outcome)> finish);

  std::function<GtkWindow*()> parent_;
  std::list<std::unique_ptr<Pending>> pending_;  // window thread only
};

// "orv_selftest_dialog" {answer?: {button: n} | {paths: [...]} | {cancel: true}}: what
// `showing` gives for the oldest dialog, then answers it when asked to. Automation only.
void register_dialog_selftest(CommandTable& table, std::shared_ptr<GtkDialogs> dialogs);

}  // namespace orv::host::gtk
