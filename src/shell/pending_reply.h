#pragma once
// A page call waiting for its answer. The answer may come from any thread; it is delivered to
// the web view on the main thread, exactly once. A call dropped without an answer is rejected.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "shell/command_result.h"

namespace corvel::shell {

class PendingReply : public std::enable_shared_from_this<PendingReply> {
 public:
  // Takes its own references to the reply and the script context. Main thread.
  // `before_answer` runs on the main thread just before the answer goes to the page.
  static std::shared_ptr<PendingReply> create(WebKitScriptMessageReply* reply, JSCContext* context,
                                              std::string call_name, std::function<void()> before_answer = {});
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Any thread; only the first answer counts.
  void send(CommandResult result);

 private:
  // The answer as the page receives it: its reply text, or the error's message.
  struct Answer {
    bool ok = false;
    std::string text;
  };

  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string call_name,
               std::function<void()> before_answer);
  static Answer answer_of(const CommandResult& result);
  void deliver(Answer answer);  // main thread

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string call_name_;
  std::function<void()> before_answer_;
  std::atomic<bool> sent_{false};
};

}  // namespace corvel::shell
