#include "shell/pending_reply.h"

#include "shell/bridge.h"
#include "shell/main_thread.h"

namespace corvel::shell {
namespace {

// The reply API wants UTF-8; a core text with broken bytes must not take the page call down.
std::string valid_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

void release(WebKitScriptMessageReply* reply, JSCContext* context, bool unanswered,
             const std::string& call_name) {
  if (unanswered) {
    webkit_script_message_reply_return_error_message(
        reply, valid_utf8(call_name + " ended without a reply").c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

}  // namespace

std::shared_ptr<PendingReply> PendingReply::create(WebKitScriptMessageReply* reply, JSCContext* context,
                                                   std::string call_name, std::function<void()> before_answer) {
  return std::shared_ptr<PendingReply>(new PendingReply(reply, context, std::move(call_name), std::move(before_answer)));
}

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string call_name,
                           std::function<void()> before_answer)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      call_name_(std::move(call_name)),
      before_answer_(std::move(before_answer)) {}

PendingReply::~PendingReply() {
  const bool unanswered = !sent_.load();
  if (main_thread::is_current()) {
    release(reply_, context_, unanswered, call_name_);
    return;
  }
  main_thread::post([reply = reply_, context = context_, unanswered, name = call_name_] {
    release(reply, context, unanswered, name);
  });
}

// Made on the thread that answers: for a long answer (a record of thousands of segments is
// megabytes) writing and copying the text is most of the delivery, which then leaves the main
// thread.
PendingReply::Answer PendingReply::answer_of(const CommandResult& result) {
  if (!result.ok()) return {false, valid_utf8(result.error())};
  return {true, result.text() ? bridge_reply(*result.text()) : bridge_reply(*result.value())};
}

void PendingReply::send(CommandResult result) {
  if (sent_.exchange(true)) return;
  Answer answer = answer_of(result);
  if (main_thread::is_current()) return deliver(std::move(answer));
  main_thread::post([self = shared_from_this(), answer = std::move(answer)]() mutable { self->deliver(std::move(answer)); });
}

void PendingReply::deliver(Answer answer) {
  if (before_answer_) before_answer_();
  if (!answer.ok) {
    webkit_script_message_reply_return_error_message(reply_, answer.text.c_str());
    return;
  }
  // From bytes, not from a C string: an ASCII reply is then taken as it is, where a C string is
  // first converted to UTF-16 whole; a long record's reply is megabytes.
  auto* text = new std::string(std::move(answer.text));
  GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer owned) { delete static_cast<std::string*>(owned); }, text);
  JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

}  // namespace corvel::shell
