/*
 * Turns a user's feedback into one JSON POST and maps how far the exchange got onto a failure text
 * or the parsed answer. The command handler collects the arguments, submit_feedback wraps the
 * payload in a request, and then the transfer stage, the HTTP status and the body are judged in
 * that order. No state is kept between calls.
 */
#include "workspace/feedback.hpp"

#include "http/request.hpp"
#include "vendor/vendor.hpp"
#include "workspace/diagnostics.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orv::workspace {

std::string feedback_payload(const FeedbackInput& input) {
  // The object sorts its keys, so members added later still land in order: with both options given
  // the text runs app_version, category, contact, content, diagnostics, platform. An option given
  // as an empty string is still written.
  nlohmann::json body = {
      {"app_version", reported_version},
      {"category", input.category},
      {"content", input.content},
      {"platform", fmt::format("{}-{}", reported_os, reported_arch)},
  };
  if (input.contact) body["contact"] = *input.contact;
  if (input.diagnostics) body["diagnostics"] = *input.diagnostics;
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the default strict handler
  // dump would throw on such text.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<host::JsonValue> submit_feedback(const FeedbackInput& input, const Result<std::string>& vendor_origin,
                                        std::chrono::milliseconds time_limit) {
  if (!vendor_origin) return fail(fmt::format("创建 HTTP 客户端失败：{}", vendor_origin.error()));
  http::Request request;
  request.method = "POST";
  request.url = vendor::vendor_url(*vendor_origin, "/desk/api/feedback/desktop");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = feedback_payload(input);
  request.limits.total_timeout = time_limit;
  request.limits.connect_timeout = time_limit;
  auto performed = http::perform(std::move(request));
  // No status can be judged in these two stages, so they must return before the head is read
  // below.
  if (performed.stage == http::Performed::Stage::before_head || performed.stage == http::Performed::Stage::cancelled) {
    if (performed.failure.kind == http::Failure::Kind::builder) {
      return fail(fmt::format("创建 HTTP 客户端失败：{}", performed.failure.text));
    }
    return fail(fmt::format("提交反馈网络失败：{}", performed.failure.text));
  }
  // A body that could not be read whole counts as empty.
  const std::string body = performed.stage == http::Performed::Stage::done ? performed.response.body : std::string();
  const long status = performed.response.head.status;
  // Checked before parsing because an error answer need not be JSON: a 502 with the body "busy"
  // gives "服务器返回 502：busy". A 200 whose body broke off passes here with empty text, which is not
  // JSON, and ends in the parse failure.
  if (status < 200 || status > 299) return fail(fmt::format("服务器返回 {}：{}", status, body));
  try {
    return host::JsonValue::parse(body);
  } catch (const std::exception& e) {
    return fail(fmt::format("解析响应失败：{}", e.what()));
  }
}

void register_feedback_commands(host::CommandTable& table) {
  table.add({"submit_feedback", host::Runs::task, [](host::CommandContext& ctx) -> host::Reply {
               FeedbackInput input;
               // Every argument is read before anything is sent, and the first unusable one
               // becomes the reply.
               auto category = ctx.args().text("category");
               if (!category) return fail(std::move(category).error());
               auto content = ctx.args().text("content");
               if (!content) return fail(std::move(content).error());
               auto contact = ctx.args().opt_text("contact");
               if (!contact) return fail(std::move(contact).error());
               auto diagnostics = ctx.args().opt_text("diagnostics");
               if (!diagnostics) return fail(std::move(diagnostics).error());
               input.category = std::move(*category);
               input.content = std::move(*content);
               input.contact = std::move(*contact);
               input.diagnostics = std::move(*diagnostics);
               return submit_feedback(input, vendor::vendor_origin());
             }});
}

}  // namespace orv::workspace
