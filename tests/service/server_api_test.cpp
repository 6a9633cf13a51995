// The HTTP protocol against a loopback server that records each request and answers as told.
#include "service/server_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace corvel::service {
namespace {

// A copy of what arrived, kept because the server library's request object is gone once the answer
// is sent.
struct SeenRequest {
  std::string method;
  std::string target;  // path and raw query, as sent
  std::string body;
  httplib::Headers headers;
};

// Either body or pieces is used: as soon as pieces has an element, body is ignored and the answer
// is streamed.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::vector<std::string> pieces;  // when set, a chunked body in these pieces
  bool cut_after_first_piece = false;
};

// One server for a test: answers every path with the current answer and keeps what it saw.
class RecordingServer {
 public:
  // Both handlers reach back into this object, so it must stay at one address while the server
  // runs. The pattern ".*" lets a wrong path arrive and be recorded, so a test sees the wrong
  // target and not just a 404.
  RecordingServer()
      : server_([this](httplib::Server& server) {
          const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
          };
          server.Get(".*", handler);
          server.Post(".*", handler);
        }) {}

  // An answer stays in force until the next one is set, so one call can serve a whole loop of
  // requests.
  void will_answer(int status, std::string body) { set_answer({status, std::move(body), {}, false}); }
  // A chunked body in these pieces; `cut` ends the connection after the first one.
  void will_stream(std::vector<std::string> pieces, bool cut = false) {
    set_answer({200, "", std::move(pieces), cut});
  }
  // Returns a copy made under the lock, because the server's thread may add to the list at any
  // time. Before the first request it gives an empty record, so a test fails on its comparison and
  // does not read past the end.
  SeenRequest last() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }
  std::string base_url() const { return server_.base_url(); }

 private:
  void set_answer(ScriptedAnswer answer) {
    // The test's thread sets the answer while a server thread may be reading it.
    std::lock_guard<std::mutex> guard(mutex_);
    answer_ = std::move(answer);
  }
  void answer(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded before the answer goes out, so a client that has its reply finds the request
    // already in last().
    seen_.push_back({request.method, request.target, request.body, request.headers});
    response.status = answer_.status;
    // Plain answers are labelled application/json even when a streaming call receives them; those
    // calls read the lines regardless of the label.
    if (answer_.pieces.empty()) {
      response.set_content(answer_.body, "application/json");
      return;
    }
    // The library runs this provider after the handler has returned and the lock is gone. It
    // therefore holds its own copies of the pieces and the flag, and a later set_answer cannot
    // change a body that is being sent.
    response.set_chunked_content_provider(
        "text/event-stream",
        [pieces = answer_.pieces, cut = answer_.cut_after_first_piece](std::size_t,
                                                                      httplib::DataSink& sink) {
          for (const auto& piece : pieces) {
            sink.write(piece.data(), piece.size());
            // Returning false before sink.done() drops the connection without the closing chunk,
            // which is how the client can tell a broken stream from a finished one.
            if (cut) return false;
          }
          // Writes the closing chunk; without it the client would not see the body as complete.
          sink.done();
          return true;
        });
  }

  std::mutex mutex_;
  ScriptedAnswer answer_;
  std::vector<SeenRequest> seen_;
  test::LoopbackServer server_;  // last: serves as soon as it exists
};

// The marker tells a header that was not sent from one sent with an empty value. If a name occurs
// more than once, the first match is returned.
std::string header(const SeenRequest& request, const std::string& name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? "<none>" : found->second;
}

// The order of the members matters: api_ takes the address of server_ when it is built, so the
// client and the server must exist before it.
class ServerApiTest : public testing::Test {
 protected:
  support::HttpClient client_;
  RecordingServer server_;
  ServerApi api_{client_, server_.base_url()};
};

// The smallest body that parses as a transcription: all three keys are required.
const std::string kTranscription = R"({"text":"hi","language":"en","processing_time":0.5})";

// Start and end are sent only as a pair, so a case with just one of them has the same target as a
// case with none. Times get two decimals, which turns 2.999 into 3.00. A language id becomes a
// display name, minnan_traditional to "Minnan Traditional". A space is encoded as %20, not as a
// plus sign, and "~" stays as it is.
TEST_F(ServerApiTest, TranscribeSendsEveryQueryValuePercentEncodedInOrder) {
  const struct {
    std::string path;
    TranscribeOptions options;
    std::string target;
  } cases[] = {
      {"/tmp/a b&c.wav", {}, "/transcribe?path=%2Ftmp%2Fa%20b%26c.wav"},
      {"/a.wav", {"minnan_traditional", {}, {}, {}}, "/transcribe?path=%2Fa.wav&language=Minnan%20Traditional"},
      {"/a.wav", {{}, 3.0f, {}, {}}, "/transcribe?path=%2Fa.wav"},
      {"/a.wav", {{}, {}, 3.0f, {}}, "/transcribe?path=%2Fa.wav"},
      {"/a.wav", {{}, 1.5f, 2.999f, {}}, "/transcribe?path=%2Fa.wav&start=1.50&end=3.00"},
      {"/a.wav", {{}, {}, {}, "Hotwords: 台北, x=1~y"},
       "/transcribe?path=%2Fa.wav&prompt=Hotwords%3A%20%E5%8F%B0%E5%8C%97%2C%20x%3D1~y"},
      {"/a.wav", {"english", 0.0f, 10.0f, "p"},
       "/transcribe?path=%2Fa.wav&language=English&start=0.00&end=10.00&prompt=p"},
  };
  server_.will_answer(200, kTranscription);
  for (const auto& c : cases) {
    const auto result = api_.transcribe(c.path, c.options);
    ASSERT_TRUE(result.ok()) << result.error();
    const SeenRequest seen = server_.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.target);
    // The audio is named by its path in the query; its content is not sent.
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(header(seen, "Content-Type"), "<none>") << "no body, no extra header";
  }
  EXPECT_EQ(api_.transcribe("/a.wav", {})->text, "hi");
}

// Without a language the query still carries one, English, unlike transcription, which leaves the
// key out.
TEST_F(ServerApiTest, AlignSendsTheTextAsPlainTextAndEnglishByDefault) {
  const struct {
    std::optional<std::string> language;
    std::string target;
  } cases[] = {
      {std::nullopt, "/align?path=%2Fr%2Fa.wav&language=English"},
      {"traditional_chinese", "/align?path=%2Fr%2Fa.wav&language=Traditional%20Chinese"},
      {"auto", "/align?path=%2Fr%2Fa.wav&language=Auto"},
  };
  server_.will_answer(200, R"({"text":"t","language":"en","segments":[],"processing_time":1})");
  for (const auto& c : cases) {
    ASSERT_TRUE(api_.align("/r/a.wav", "你好 world", c.language).ok());
    const SeenRequest seen = server_.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.target);
    // The text travels in the body as unchanged UTF-8; percent encoding applies to the query
    // alone.
    EXPECT_EQ(seen.body, "你好 world");
    EXPECT_EQ(header(seen, "Content-Type"), "text/plain");
  }
}

TEST_F(ServerApiTest, PrepareAndLanguageModelCallsUseTheirForms) {
  server_.will_answer(200, R"({"wav_path":"/w.wav","duration":1.5,"sample_count":24000})");
  const auto prepared = api_.prepare_wav("/in put.m4a");
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  // Shows that the answer was parsed too, not only that the request had the right form.
  EXPECT_EQ(prepared->sample_count, 24000u);
  EXPECT_EQ(server_.last().target, "/prepare?path=%2Fin%20put.m4a");
  EXPECT_EQ(server_.last().method, "POST");
  EXPECT_EQ(header(server_.last(), "Content-Type"), "<none>") << "no body, no extra header";

  // Loading and unloading need nothing from the body, so an empty object is enough.
  server_.will_answer(200, "{}");
  ASSERT_TRUE(api_.load_llm("/models/q 4b", "qwen3").ok());
  EXPECT_EQ(server_.last().target, "/llm/load");
  EXPECT_EQ(server_.last().body, R"({"model_path":"/models/q 4b","model_type":"qwen3"})");
  EXPECT_EQ(header(server_.last(), "Content-Type"), "application/json");

  ASSERT_TRUE(api_.unload_llm().ok());
  EXPECT_EQ(server_.last().method, "POST");
  EXPECT_EQ(server_.last().target, "/llm/unload");
  EXPECT_EQ(header(server_.last(), "Content-Type"), "<none>");

  server_.will_answer(200, R"({"loaded":true,"model":"q"})");
  // The status is handed on as the JSON that came, without a record type that would fix its keys.
  EXPECT_EQ(dump_json(*api_.get_llm_status()), R"({"loaded":true,"model":"q"})");
  EXPECT_EQ(server_.last().method, "GET");
  EXPECT_EQ(server_.last().target, "/llm/status");
}

TEST_F(ServerApiTest, StreamedRequestsSendAscendingKeysAndLeaveAbsentOnesOut) {
  // The stream must contain a line with done set to true. Its full_text, not the tokens collected
  // so far, is the text expected back.
  const std::string done = "data: {\"token\":\"\",\"done\":true,\"full_text\":\"ok\"}\n";
  server_.will_answer(200, done);
  const struct {
    // The fields are given by position: text, mode, language, system prompt, directive, token
    // limit. The language goes out as the plain id traditional_chinese here, while the query of an
    // alignment call carries "Traditional Chinese".
    ProcessRequest request;
    std::string body;
  } process_cases[] = {
      {{"some text", "refine", {}, {}, {}, {}}, R"({"mode":"refine","text":"some text"})"},
      {{"t", "summary", "traditional_chinese", "be brief", "no fillers", 512},
       R"({"directive":"no fillers","language":"traditional_chinese","max_tokens":512,)"
       R"("mode":"summary","system_prompt":"be brief","text":"t"})"},
  };
  for (const auto& c : process_cases) {
    // The empty braces are a call without a token handler, which is allowed.
    const auto final_text = api_.process_streaming(c.request, {});
    ASSERT_TRUE(final_text.ok()) << final_text.error();
    EXPECT_EQ(*final_text, "ok");
    const SeenRequest seen = server_.last();
    EXPECT_EQ(seen.target, "/process");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(header(seen, "Accept"), "text/event-stream");
    EXPECT_EQ(header(seen, "Content-Type"), "application/json");
    EXPECT_EQ(header(seen, "Cache-Control"), "no-cache");
  }

  const Json messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  const struct {
    // An empty image list is left out just like an absent one, so "images" appears only with
    // content. The temperature is held as a float but must be written as 0.3; widened to a double,
    // it would print as 0.30000001192092896.
    ChatRequest request;
    std::string body;
  } chat_cases[] = {
      {{messages, {}, {}, {}, {}}, R"({"messages":[{"role":"user","content":"hi"}]})"},
      {{messages, 30, 0.3f, {}, std::vector<std::string>{}},
       R"({"max_tokens":30,"messages":[{"role":"user","content":"hi"}],"temperature":0.3})"},
      {{messages, {}, {}, Json::array({Json{{"name", "f"}}}), std::vector<std::string>{"iVBO"}},
       R"({"images":["iVBO"],"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"f"}]})"},
  };
  for (const auto& c : chat_cases) {
    ASSERT_TRUE(api_.chat_streaming(c.request, {}).ok());
    EXPECT_EQ(server_.last().target, "/chat");
    EXPECT_EQ(server_.last().body, c.body);
    EXPECT_EQ(header(server_.last(), "Accept"), "text/event-stream");
  }
}

TEST_F(ServerApiTest, ChatReplyCarriesTheFinalTextAndTheStatisticsOfTheDoneLine) {
  // The pieces cut across the lines on purpose: the word "data" is split as "da" and "ta", so the
  // client has to join chunks before it looks for lines. The last line has no line break and must
  // still be read when the stream ends.
  server_.will_stream({"data: {\"token\":\"Hel\",\"done\":false}\n\nda",
                       "ta: {\"token\":\"lo\",\"done\":false}\n",
                       "data: {\"token\":\"\",\"done\":true,\"full_text\":\"Hello\",\"token_count\":2,"
                       "\"elapsed_seconds\":0.5,\"model_path\":\"/m\"}"});
  std::vector<std::string> tokens;
  const auto reply =
      api_.chat_streaming({Json::array(), {}, {}, {}, {}},
                          [&](const SummarizeEvent& event) { tokens.push_back(event.token); });
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The closing event reaches the handler as well, with its empty token, so a handler sees three
  // calls for two pieces of text.
  EXPECT_EQ(tokens, (std::vector<std::string>{"Hel", "lo", ""}));
  EXPECT_EQ(reply->text, "Hello");
  // Only three statistics were sent; the others must stay without a value and not turn into zero.
  EXPECT_EQ(reply->stats, (ChatStats{2, std::nullopt, 0.5, std::nullopt, std::nullopt, "/m"}));
}

TEST_F(ServerApiTest, AStreamCutPartWayFailsAfterTheHandlerSawWhatArrived) {
  // The second piece is there only to be cut off: the provider stops after the first.
  server_.will_stream({"data: {\"token\":\"a\",\"done\":false}\n", "never sent"}, true);
  std::vector<std::string> tokens;
  const auto result = api_.process_streaming(
      {"t", "refine", {}, {}, {}, {}}, [&](const SummarizeEvent& event) { tokens.push_back(event.token); });
  ASSERT_FALSE(result.ok());
  // The rest of the text comes from the client library, so only the prefix is fixed.
  EXPECT_TRUE(result.error().starts_with("Stream error: ")) << result.error();
  // Tokens are handed over as they arrive, so a caller may already have shown some of them when
  // the call fails.
  EXPECT_EQ(tokens, std::vector<std::string>{"a"});
}

// Each endpoint's failure texts, for a non-success status and for an unreadable answer.
TEST_F(ServerApiTest, EveryEndpointWordsItsFailures) {
  using Call = std::function<std::string(ServerApi&)>;
  // The calls return results of different types; the generic parameter reduces each to its error
  // text, or to "<ok>" so that an unexpected success shows in the comparison.
  const auto error_of = [](auto result) { return result.ok() ? std::string("<ok>") : result.error(); };
  const struct {
    const char* endpoint;
    Call call;
    // The status call ignores the HTTP status and goes straight to parsing, so "boom" gives it a
    // parse failure and both of its columns are the same.
    std::string on_status;   // answer 500 "boom"
    // A page without data lines is no failure for the two streaming calls; they end with success.
    // Loading and unloading judge by the status alone, so any body with 200 passes.
    std::string on_garbage;  // answer 200 "<html>"
  } cases[] = {
      {"transcribe", [&](ServerApi& api) { return error_of(api.transcribe("/a", {})); },
       "Transcription failed (500 Internal Server Error): boom",
       "Failed to parse response: "},
      {"align", [&](ServerApi& api) { return error_of(api.align("/a", "t", {})); },
       "Alignment failed (500 Internal Server Error): boom",
       "Failed to parse alignment response: "},
      {"prepare", [&](ServerApi& api) { return error_of(api.prepare_wav("/a")); },
       "Prepare failed (500 Internal Server Error): boom", "Failed to parse prepare response: "},
      {"process", [&](ServerApi& api) { return error_of(api.process_streaming({"t", "refine", {}, {}, {}, {}}, {})); },
       "Process failed (500 Internal Server Error): boom", "<ok>"},
      {"chat", [&](ServerApi& api) { return error_of(api.chat_streaming({}, {})); },
       "Chat failed (500 Internal Server Error): boom", "<ok>"},
      {"load", [&](ServerApi& api) { return error_of(api.load_llm("/m", "qwen3")); },
       "/llm/load failed: boom", "<ok>"},
      {"unload", [&](ServerApi& api) { return error_of(api.unload_llm()); },
       "/llm/unload failed: boom", "<ok>"},
      {"status", [&](ServerApi& api) { return error_of(api.get_llm_status()); },
       "Failed to parse /llm/status response: ", "Failed to parse /llm/status response: "},
  };
  for (const auto& c : cases) {
    server_.will_answer(500, "boom");
    // The call after the "<<" is made only when the check fails, to put the actual text in the
    // output.
    EXPECT_TRUE(c.call(api_).starts_with(c.on_status)) << c.endpoint << ": " << c.call(api_);
    server_.will_answer(200, "<html>");
    EXPECT_TRUE(c.call(api_).starts_with(c.on_garbage)) << c.endpoint << ": " << c.call(api_);
  }
}

TEST_F(ServerApiTest, StatusCodesThatStillCarryAnAnswer) {
  // The load failure repeats the server's text without the status number, unlike the failures of
  // transcription or alignment.
  server_.will_answer(404, "model not found: q");
  EXPECT_EQ(api_.load_llm("/m", "qwen3").error(), "/llm/load failed: model not found: q");
  // A readable body counts even with status 503, since this endpoint is judged by its JSON.
  server_.will_answer(503, R"({"loaded":false})");
  EXPECT_EQ(dump_json(*api_.get_llm_status()), R"({"loaded":false})");
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the
  // message stays valid text.
  server_.will_answer(503, "busy \xff");
  EXPECT_EQ(api_.process_streaming({"t", "refine", {}, {}, {}, {}}, {}).error(),
            "Process failed (503 Service Unavailable): busy \xEF\xBF\xBD");
}

TEST_F(ServerApiTest, HealthIsFalseForAnythingButALoadedModel) {
  // Any answer at all makes the call succeed, and only its value says whether the model is loaded.
  // The last body claims a loaded model but lacks the required status key, so it counts as not
  // loaded.
  const struct {
    int status;
    std::string body;
    bool loaded;
  } cases[] = {
      {200, R"({"status":"ok","model_loaded":true,"gpu":"none"})", true},
      {200, R"({"status":"loading","model_loaded":false})", false},
      {500, R"({"status":"ok","model_loaded":true})", false},
      {200, "<html>", false},
      {200, R"({"model_loaded":true})", false},
  };
  for (const auto& c : cases) {
    server_.will_answer(c.status, c.body);
    const auto health = api_.check_health(std::chrono::seconds(5));
    ASSERT_TRUE(health.ok()) << health.error();
    EXPECT_EQ(*health, c.loaded) << c.body;
    EXPECT_EQ(server_.last().target, "/health");
  }
}

TEST(ServerApiWithoutServer, SendingFailuresCarryTheClientsDescription) {
  support::HttpClient client;
  std::string closed_address;
  {
    // The server lives only inside this block. Afterwards its address is well formed but nobody
    // listens there, so each call fails while sending.
    test::LoopbackServer gone([](httplib::Server&) {});
    closed_address = gone.base_url();
  }
  ServerApi api(client, closed_address);
  const struct {
    // The calls run while the table is built; the loop only compares the texts.
    std::string error;
    std::string prefix;
  } cases[] = {
      {api.transcribe("/a", {}).error(), "Request failed: "},
      {api.align("/a", "t", {}).error(), "Alignment request failed: "},
      {api.prepare_wav("/a").error(), "Prepare request failed: "},
      {api.process_streaming({"t", "refine", {}, {}, {}, {}}, {}).error(), "Process request failed: "},
      {api.chat_streaming({}, {}).error(), "Chat request failed: "},
      {api.load_llm("/m", "t").error(), "Failed to call /llm/load: "},
      {api.unload_llm().error(), "Failed to call /llm/unload: "},
      {api.get_llm_status().error(), "Failed to call /llm/status: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.error.starts_with(c.prefix)) << c.error;
    // Something must follow the prefix, otherwise the client's description of the cause was lost.
    EXPECT_GT(c.error.size(), c.prefix.size()) << c.error;
  }
  // No answer at all is a failure of the health check itself, which keeps it apart from a server
  // that answers but has no model loaded.
  EXPECT_FALSE(api.check_health(std::chrono::seconds(5)).ok());
}

}  // namespace
}  // namespace corvel::service
