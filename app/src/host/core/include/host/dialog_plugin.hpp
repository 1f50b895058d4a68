#pragma once
// The dialog plugin: message boxes (with the yes/no and OK/cancel forms), the open dialog for
// files and folders, the save dialog. The dialogs themselves sit behind `Dialogs` (GTK in the
// shell, scripted in tests). Every pick of the open dialog is admitted for reading from then on
// (a folder with its direct files, or everything below it when asked for as recursive).

#include "host/capability.hpp"
#include "host/command.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv::host {

enum class MessageKind { info, warning, error };

struct MessageRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::vector<std::string> buttons;  // the labels shown, the affirmative one first
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

struct FileRequest {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> default_path;  // a folder to start in, or a file name
  bool directory = false;                             // open: pick folders instead of files
  bool multiple = false;                              // open: several at once
  bool can_create_directories = true;
};

// Shows dialogs; each call answers once through `done`, from any thread, without holding the
// caller (the dialog stays up while the program runs on).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The index of the button chosen, or nothing when the dialog was closed without a choice.
  virtual void message(MessageRequest request, std::function<void(std::optional<std::size_t>)> done) = 0;
  // The paths picked; empty when cancelled.
  virtual void open(FileRequest request, std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  // The path chosen, or nothing when cancelled.
  virtual void save(FileRequest request, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// Registers plugin:dialog|message, plugin:dialog|open and plugin:dialog|save.
void register_dialog_plugin(CommandTable& table, std::shared_ptr<Dialogs> dialogs, std::shared_ptr<PathGrants> grants);

}  // namespace orv::host
