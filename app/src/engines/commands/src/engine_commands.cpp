/*
 * Adapts the engines' functions to the host's command table. Each handler reads its arguments,
 * derives the folders from the host's path state, calls the engine code and turns the outcome into
 * a reply. Status, download and cancel handlers are produced per engine by small factories, while
 * the document and music commands are plain functions. Handlers keep no state between calls.
 */
#include "engines/engine_commands.hpp"

#include "engines/bgm_import.hpp"
#include "engines/download_flags.hpp"
#include "engines/engine_download.hpp"
#include "host/page_link.hpp"
#include "engines/rag_documents.hpp"

#include <chrono>

namespace orv::engines {

namespace {

using host::CommandContext;
using host::JsonValue;
using host::Reply;
using host::Runs;

// The places are built anew for each command from the shared path state, and a failed lookup
// becomes the command's error.
Result<Places> places_of(CommandContext& ctx) {
  auto paths = ctx.state<host::HostPaths>("app");
  if (!paths) return fail(paths.error());
  return host_places(*paths);
}

Reply rag_answer(Result<nlohmann::ordered_json> answer) {
  if (!answer) return fail(std::move(answer).error());
  return std::move(*answer);
}

// Arguments are read before the places are resolved, so a bad argument is reported first. A
// missing collection is passed on as an empty string, exactly like one given empty.
Reply rag_import_file(CommandContext& ctx) {
  ORV_TRY(path, ctx.args().text("path"));
  ORV_TRY(collection, ctx.args().opt_text("collection"));
  ORV_TRY(places, places_of(ctx));
  return rag_answer(RagDocuments{*places}.import_file(*path, collection->value_or("")));
}

Reply rag_import_dir(CommandContext& ctx) {
  ORV_TRY(dir, ctx.args().text("dir"));
  ORV_TRY(collection, ctx.args().opt_text("collection"));
  ORV_TRY(places, places_of(ctx));
  return rag_answer(RagDocuments{*places}.import_dir(*dir, collection->value_or("")));
}

Reply rag_list_documents(CommandContext& ctx) {
  ORV_TRY(places, places_of(ctx));
  return rag_answer(RagDocuments{*places}.list());
}

Reply rag_remove_document(CommandContext& ctx) {
  ORV_TRY(source, ctx.args().text("source"));
  ORV_TRY(collection, ctx.args().opt_text("collection"));
  ORV_TRY(places, places_of(ctx));
  return rag_answer(RagDocuments{*places}.remove(*source, collection->value_or("")));
}

Reply reelkit_import_bgm(CommandContext& ctx) {
  ORV_TRY(path, ctx.args().text("path"));
  ORV_TRY(places, places_of(ctx));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the later unsigned cast would turn into
  // a huge number: -1 would become 18446744073709551615. Hence the floor of 0.
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  ORV_TRY(imported, import_bgm(*places, *path, static_cast<std::uint64_t>(seconds)));
  JsonValue out = JsonValue::object();
  out["name"] = imported->name;
  out["ok"] = true;
  return out;
}

// The returned body captures only the enum value, so it can stay in the table without depending on
// anything from registration time.
host::CommandBody status_of(Engine engine) {
  return [engine](CommandContext& ctx) -> Reply {
    ORV_TRY(places, places_of(ctx));
    return engine_status(engine_spec(engine), *places, vendor_origin_source());
  };
}

// The page's channel is resolved before the download starts, so a missing channel argument or
// opener fails the command without any transfer.
host::CommandBody download_of(Engine engine) {
  return [engine](CommandContext& ctx) -> Reply {
    ORV_TRY(ref, ctx.args().channel("onProgress"));
    ORV_TRY(opener, ctx.state<host::ChannelOpener>("app"));
    ORV_TRY(places, places_of(ctx));
    auto channel = (*opener)->open(*ref);
    // The sink holds its own copy of the channel. A null channel is skipped and a failed send is
    // ignored, so losing the listener does not stop the download.
    ProgressSink progress = [channel](int value) {
      if (channel) (void)channel->send(std::to_string(value));
    };
    auto answer = download_engine(engine_spec(engine), *places, vendor_origin_source(), progress);
    if (!answer) return fail(std::move(answer).error());
    return std::move(*answer);
  };
}

// Answers ok at once, whether or not a download is running; the download itself ends with its own
// error when it next reads the flag.
host::CommandBody cancel_of(Engine engine) {
  return [engine](CommandContext&) -> Reply {
    request_cancel(engine);
    return JsonValue{{"ok", true}};
  };
}

}  // namespace

// Both callbacks share ownership of the paths object, so it lives as long as the places do. The
// two folders are looked up when a callback is called, whereas the program folder is fixed here.
Places host_places(std::shared_ptr<const host::HostPaths> paths) {
  return Places{[paths] { return paths->ensure_data_root(); }, [paths] { return paths->app_data_dir(); },
                running_program_dir()};
}

// The page calls commands by these exact strings, and they follow no single pattern (compare
// reelkit_download with rag_download_engine), so a name cannot be derived from the engine.
void register_engine_commands(host::CommandTable& table) {
  table.add({"reelkit_status", Runs::task, status_of(Engine::reelkit)});
  table.add({"sheetkit_status", Runs::task, status_of(Engine::sheetkit)});
  table.add({"ffmpeg_status", Runs::task, status_of(Engine::ffmpeg)});
  table.add({"rag_engine_status", Runs::task, status_of(Engine::rag)});
  table.add({"reelkit_download", Runs::task, download_of(Engine::reelkit)});
  table.add({"sheetkit_download", Runs::task, download_of(Engine::sheetkit)});
  table.add({"ffmpeg_download", Runs::task, download_of(Engine::ffmpeg)});
  table.add({"rag_download_engine", Runs::task, download_of(Engine::rag)});
  table.add({"rag_import_file", Runs::blocking, rag_import_file});
  table.add({"rag_import_dir", Runs::blocking, rag_import_dir});
  table.add({"rag_list_documents", Runs::blocking, rag_list_documents});
  table.add({"rag_remove_document", Runs::blocking, rag_remove_document});
  table.add({"reelkit_import_bgm", Runs::blocking, reelkit_import_bgm});
  // sheetkit_cancel_download is the host's own.
  table.add({"reelkit_cancel_download", Runs::now, cancel_of(Engine::reelkit)});
  table.add({"ffmpeg_cancel_download", Runs::now, cancel_of(Engine::ffmpeg)});
  table.add({"rag_cancel_download", Runs::now, cancel_of(Engine::rag)});
}

}  // namespace orv::engines
