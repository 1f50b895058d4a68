/*
 * Serves the message, open and save dialogs to the page. Arguments are turned into a request
 * first, and a malformed one is answered with an error before a dialog opens. The dialog then
 * reports through a callback that answers the page; for open and save it first admits the chosen
 * paths to the shared PathGrants, so that they are readable by the time the page learns of them.
 */
#include "host/dialog_plugin.hpp"

#include <fmt/format.h>

#include <array>

namespace orv::host {

namespace {

using nlohmann::json;

// The buttons of a message box: the labels shown, the answer each gives, and the answer when the
// box is closed without a choice (the cancelling button's, else the only one's).
struct ButtonSet {
  std::vector<std::string> labels;
  // Runs parallel to labels: the index the dialog reports for a label selects the answer here.
  std::vector<std::string> answers;
  std::string closed;
};

std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// A missing member and one of another type both give nullopt, so a label that is a number is
// ignored, not refused.
std::optional<std::string> text_member(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts three forms of "buttons": absent or null, a variant name, or a map with one custom
// variant. Only the named form answers with fixed words; in the other two the page gets the label
// back.
Result<ButtonSet> button_set(std::string_view command, const json& args) {
  const auto ok_label = text_member(args, "okButtonLabel");
  const auto cancel_label = text_member(args, "cancelButtonLabel");
  const auto it = args.find("buttons");
  if (it == args.end() || it->is_null()) {
    // Labels alone decide here, and the answer is the label: "Save" and "Drop" answer "Save" or
    // "Drop", and closing the box answers "Drop". A cancel label without an ok label is ignored.
    if (ok_label && cancel_label) return ButtonSet{{*ok_label, *cancel_label}, {*ok_label, *cancel_label}, *cancel_label};
    if (ok_label) return ButtonSet{{*ok_label}, {*ok_label}, *ok_label};
    return ButtonSet{{"Ok"}, {"Ok"}, "Ok"};
  }
  const json& b = *it;
  if (b.is_string()) {
    const auto name = b.get<std::string>();
    const std::string ok = ok_label.value_or("Ok");
    const std::string cancel = cancel_label.value_or("Cancel");
    // Custom labels change what is shown but not the answer: with okButtonLabel "Save" the button
    // reads Save and answers "Ok". The Yes and No variants do not use them.
    if (name == "Ok") return ButtonSet{{ok}, {"Ok"}, "Ok"};
    if (name == "OkCancel") return ButtonSet{{ok, cancel}, {"Ok", "Cancel"}, "Cancel"};
    if (name == "YesNo") return ButtonSet{{"Yes", "No"}, {"Yes", "No"}, "No"};
    if (name == "YesNoCancel") return ButtonSet{{"Yes", "No", "Cancel"}, {"Yes", "No", "Cancel"}, "Cancel"};
    return fail(invalid(command, "buttons", fmt::format("unknown variant `{}`", name)));
  }
  auto labels = [&](const json& v, std::size_t n) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // A one-button variant may give its label as a bare string instead of an array of one.
    if (n == 1 && v.is_string()) return std::vector<std::string>{v.get<std::string>()};
    if (!v.is_array() || v.size() != n) return fail(invalid(command, "buttons", fmt::format("expected {} labels", n)));
    for (const auto& l : v) {
      if (!l.is_string()) return fail(invalid(command, "buttons", "a label is not a string"));
      out.push_back(l.get<std::string>());
    }
    return out;
  };
  if (b.is_object() && b.size() == 1) {
    const auto& [name, v] = *b.items().begin();
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 3> forms{
        {{"OkCustom", 1}, {"OkCancelCustom", 2}, {"YesNoCancelCustom", 3}}};
    for (const auto& [form, n] : forms) {
      if (name != form) continue;
      auto l = labels(v, n);
      if (!l) return fail(std::move(l).error());
      // {"OkCancelCustom": ["Save", "Drop"]} shows and answers both labels, and closing gives the
      // last, "Drop". back() has an element because every form asks for at least one label.
      return ButtonSet{*l, *l, l->back()};
    }
    return fail(invalid(command, "buttons", fmt::format("unknown variant `{}`", name)));
  }
  return fail(invalid(command, "buttons", "expected a variant name or a map of one variant"));
}

// A missing or unknown kind shows as info and is not an error.
MessageKind message_kind(const json& args) {
  const auto kind = text_member(args, "kind").value_or("info");
  if (kind == "warning") return MessageKind::warning;
  if (kind == "error") return MessageKind::error;
  return MessageKind::info;
}

Result<FileRequest> file_request(std::string_view command, const json& options) {
  FileRequest r;
  r.title = text_member(options, "title").value_or("");
  if (auto d = text_member(options, "defaultPath"); d && !d->empty()) r.default_path = std::filesystem::path(*d);
  // json::value gives the default for an absent key but throws when the type is wrong, such as the
  // text "yes" here; run_deferred catches that and answers with a failure.
  r.directory = options.value("directory", false);
  r.multiple = options.value("multiple", false);
  r.can_create_directories = options.value("canCreateDirectories", true);
  if (const auto f = options.find("filters"); f != options.end() && !f->is_null()) {
    if (!f->is_array()) return fail(invalid(command, "options", "`filters` is not a sequence"));
    for (const auto& item : *f) {
      if (!item.is_object()) return fail(invalid(command, "options", "a filter is not a map"));
      FileFilter filter;
      filter.name = text_member(item, "name").value_or("");
      for (const auto& e : item.value("extensions", json::array())) {
        if (!e.is_string()) return fail(invalid(command, "options", "an extension is not a string"));
        auto ext = e.get<std::string>();
        // One leading dot is dropped, so ".png" and "png" both become "png"; what is then empty is
        // left out.
        if (ext.starts_with('.')) ext.erase(0, 1);
        if (!ext.empty()) filter.extensions.push_back(std::move(ext));
      }
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

// A pick is admitted as the user saw it and as it really is (a path through a link).
void admit_pick(PathGrants& grants, const std::filesystem::path& p, bool folder, bool recursive) {
  grants.add_pick(p, folder, recursive);
  std::error_code ec;
  // PathGrants compares text and does not follow links, so the resolved path needs its own grant.
  // The weak form also accepts a path that does not exist yet, as when saving a new file. If
  // resolving fails, the path as picked stays admitted.
  const auto real = std::filesystem::weakly_canonical(p, ec);
  if (!ec && real != p.lexically_normal()) grants.add_pick(real, folder, recursive);
}

}  // namespace

// The callbacks share ownership of the responder and the grants, so both are still there when the
// user chooses long after the command has returned.
void register_dialog_plugin(CommandTable& table, std::shared_ptr<Dialogs> dialogs, std::shared_ptr<PathGrants> grants) {
  table.add({"plugin:dialog|message", Runs::now, {}, [dialogs](CommandContext& ctx, std::shared_ptr<Responder> r) {
               auto message = ctx.args().text("message");
               if (!message) return r->answer(fail(std::move(message).error()));
               auto title = ctx.args().opt_text("title");
               if (!title) return r->answer(fail(std::move(title).error()));
               // The whole argument map: the buttons may come in several forms.
               json args = json::object();
               // Only present keys are copied, so button_set can tell an absent "buttons" from a
               // given one.
               for (const char* key : {"buttons", "okButtonLabel", "cancelButtonLabel", "kind"}) {
                 if (auto v = ctx.args().value(key)) args[key] = *v;
               }
               auto buttons = button_set(ctx.command(), args);
               if (!buttons) return r->answer(fail(std::move(buttons).error()));
               // The labels are copied into the request, because the set itself moves into the
               // callback on the next line to supply the answers.
               MessageRequest req{title->value_or(""), std::move(*message), message_kind(args), buttons->labels};
               dialogs->message(std::move(req), [r, set = std::move(*buttons)](std::optional<std::size_t> chosen) {
                 // No choice, or an index beyond the answers, counts as closing the box.
                 if (chosen && *chosen < set.answers.size()) return r->answer(JsonValue(set.answers[*chosen]));
                 r->answer(JsonValue(set.closed));
               });
             }});

  table.add({"plugin:dialog|open", Runs::now, {}, [dialogs, grants](CommandContext& ctx, std::shared_ptr<Responder> r) {
               auto options = ctx.args().opt_object("options");
               if (!options) return r->answer(fail(std::move(options).error()));
               const json o = options->value_or(json::object());
               auto req = file_request(ctx.command(), o);
               if (!req) return r->answer(fail(std::move(req).error()));
               // Not part of the dialog request; it only widens the grant for a picked folder to
               // everything below it.
               const bool recursive = o.value("recursive", false);
               // Read out now because the request is moved into open below.
               const bool multiple = req->multiple;
               const bool directory = req->directory;
               dialogs->open(std::move(*req), [r, grants, recursive, multiple, directory](std::vector<std::filesystem::path> picks) {
                 // Cancelling answers null even when several picks were allowed, not an empty
                 // array.
                 if (picks.empty()) return r->answer(JsonValue(nullptr));
                 JsonValue out = JsonValue::array();
                 for (const auto& p : picks) {
                   admit_pick(*grants, p, directory, recursive);
                   out.push_back(p.string());
                 }
                 // Without multiple the page gets a plain string, the first pick, instead of an
                 // array.
                 if (!multiple) return r->answer(JsonValue(out.front()));
                 r->answer(std::move(out));
               });
             }});

  table.add({"plugin:dialog|save", Runs::now, {}, [dialogs, grants](CommandContext& ctx, std::shared_ptr<Responder> r) {
               auto options = ctx.args().opt_object("options");
               if (!options) return r->answer(fail(std::move(options).error()));
               auto req = file_request(ctx.command(), options->value_or(json::object()));
               if (!req) return r->answer(fail(std::move(req).error()));
               // file_request takes these two from the page's options; saving concerns a single
               // file, so they are overridden.
               req->directory = false;
               req->multiple = false;
               dialogs->save(std::move(*req), [r, grants](std::optional<std::filesystem::path> chosen) {
                 if (!chosen) return r->answer(JsonValue(nullptr));
                 // Admitted as a single file, so its folder and neighbours stay closed.
                 admit_pick(*grants, *chosen, false, false);
                 r->answer(JsonValue(chosen->string()));
               });
             }});
}

}  // namespace orv::host
