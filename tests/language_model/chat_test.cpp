// Chat with stored conversations and their automatic titles against the stand-in server.
#include "language_model/chat.h"
#include "language_model/chat_images.h"

#include <thread>

#include <gmock/gmock.h>

#include "base64_text.h"
#include "llm_fixture.h"

namespace corvel::language_model {
namespace {

using namespace std::chrono_literals;
using test::base64;
using test::data_url;
using test::done_line;
using test::stream_answer;
using test::token_line;

// A lower-case UUID, as messages with images need: the id becomes a folder name.
constexpr const char* kConversation = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The leading bytes make these count as PNG and JPEG. The rest is plain filler, different in each,
// so a saved file can be matched to its source.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg body";

// Statistics as the server writes them, in snake case. Events and stored metadata carry them in
// camel case, so token_count comes back as tokenCount.
const Json kStats = Json{{"token_count", 12}, {"prompt_chars", 40}, {"elapsed_seconds", 0.5},
                         {"tokens_per_second", 24.0}, {"model_type", "qwen3_5"},
                         {"model_path", "/models/qwen"}};

// Events are compared as whole objects, so each key is present even when it has no value: a null
// and a missing key are not equal.
Json token_event(const std::string& token) {
  return Json{{"conversationId", kConversation}, {"token", token}, {"done", false},
              {"fullText", nullptr}, {"error", nullptr}, {"tokenCount", nullptr},
              {"elapsedSeconds", nullptr}, {"tokensPerSecond", nullptr}};
}

// The statistics are taken as Json rather than numbers so that a test can pass nullptr for an
// answer that came without them.
Json success_event(const std::string& text, Json count, Json elapsed, Json rate) {
  return Json{{"conversationId", kConversation}, {"token", ""}, {"done", true},
              {"fullText", text}, {"error", nullptr}, {"tokenCount", count},
              {"elapsedSeconds", elapsed}, {"tokensPerSecond", rate}};
}

// A failure also has done set to true, which is how the page learns that no more tokens follow.
// The text streamed so far is not repeated in fullText.
Json failure_event(const std::string& error) {
  return Json{{"conversationId", kConversation}, {"token", ""}, {"done", true},
              {"fullText", nullptr}, {"error", error}, {"tokenCount", nullptr},
              {"elapsedSeconds", nullptr}, {"tokensPerSecond", nullptr}};
}

// Runs send_chat_message against the scripted server and looks at three traces: events sent to the
// shell, requests the server received, and rows in the database. The answers listed for /chat are
// used up in order, one per request. A title request goes to /chat as well, so it takes the answer
// after the one it follows.
class ChatTest : public test::LanguageModelTest {
 protected:
  void create_conversation(const std::string& id = kConversation,
                           const std::string& title = "New Chat") {
    // A failed ASSERT here leaves only this helper; the calling test goes on and fails later at
    // its own checks.
    ASSERT_TRUE(db->create_conversation({id, title, "qwen3.5-4b-4bit", "2026-01-01T00:00:00Z",
                                         "2026-01-01T00:00:00Z"}));
  }

  // Sends and waits for the whole answer; the images left out, as the command answers them.
  std::vector<LeftOutImage> send(ChatMessageArgs args) {
    // Returns once the message has been accepted, while the answer still streams in a task. A
    // refusal shows up here as an error, so tests that expect one call the function directly.
    auto sent = send_chat_message(context(), std::move(args));
    if (!sent) {
      ADD_FAILURE() << sent.error();
      return {};
    }
    // The title is made in the same task, so after the join the events, the stored messages and
    // the title are all final.
    sent->task.join();
    return sent->left_out;
  }

  ChatMessageArgs message(const std::string& content) {
    ChatMessageArgs args;
    args.conversation_id = kConversation;
    args.content = content;
    return args;
  }

  history::ChatConversationFull conversation(const std::string& id = kConversation) {
    return db->get_conversation(id).value().value();
  }

  std::filesystem::path image_folder(const std::string& id) {
    return paths.app_data_dir() / "chat-images" / id;
  }
};

TEST_F(ChatTest, TwoTurnConversationIsStoredWithStatisticsAndTitledOnce) {
  // Three answers serve two turns: the first turn uses one for the reply and one for the title,
  // the second only one for its reply, since the conversation is named by then.
  start_server(Json{{"/chat",
                     {stream_answer(token_line("Hel") + token_line("lo") + done_line("Hello", kStats)),
                      stream_answer(done_line("  \"Greeting\"  ")),
                      stream_answer(token_line("Fine") + done_line("Fine."))}}});
  create_conversation();
  send(message("Hi there"));

  EXPECT_EQ(payloads("chat-token-update"),
            (std::vector<Json>{token_event("Hel"), token_event("lo"),
                               success_event("Hello", 12, 0.5, 24.0)}));
  // The model answered with spaces and quotation marks around the title; both are stripped before
  // it is stored and announced.
  EXPECT_EQ(payloads("chat-title-updated"),
            (std::vector<Json>{Json{{"conversationId", kConversation}, {"title", "Greeting"}}}));

  auto second = message("How are you?");
  second.max_tokens = 64;
  second.temperature = 0.5f;
  // Forgets the first turn's events, so that the checks below see only those of the second.
  shell.clear_records();
  send(second);
  // The tokens add up to "Fine" but the done line says "Fine."; the done line's text is the one
  // reported and stored.
  EXPECT_EQ(payloads("chat-token-update"),
            (std::vector<Json>{token_event("Fine"),
                               success_event("Fine.", nullptr, nullptr, nullptr)}));
  EXPECT_TRUE(payloads("chat-title-updated").empty());

  const auto stored = conversation();
  EXPECT_EQ(stored.conversation.title, "Greeting");
  ASSERT_EQ(stored.messages.size(), 4u);
  EXPECT_EQ(stored.messages[0].role, "user");
  EXPECT_EQ(stored.messages[0].content, "Hi there");
  EXPECT_EQ(stored.messages[0].metadata, std::nullopt);
  EXPECT_EQ(stored.messages[1].role, "assistant");
  EXPECT_EQ(stored.messages[1].content, "Hello");
  // Compared as text, so the order of the keys and the form of the numbers, such as 24.0, are part
  // of what is checked.
  EXPECT_EQ(stored.messages[1].metadata,
            R"({"tokenCount":12,"promptChars":40,"elapsedSeconds":0.5,"tokensPerSecond":24.0,)"
            R"("modelType":"qwen3_5","modelPath":"/models/qwen"})");
  EXPECT_EQ(stored.messages[3].content, "Fine.");
  // An answer without statistics still stores each key, with null as its value.
  EXPECT_EQ(stored.messages[3].metadata,
            R"({"tokenCount":null,"promptChars":null,"elapsedSeconds":null,"tokensPerSecond":null,)"
            R"("modelType":null,"modelPath":null})");

  // In order of arrival: the first message, the title request, the second message.
  const auto sent = requests("/chat");
  ASSERT_EQ(sent.size(), 3u);
  // Equality of the whole body also shows that unset options are left out rather than sent as
  // null.
  EXPECT_EQ(sent[0], (Json{{"messages", {{{"role", "user"}, {"content", "Hi there"}}}}}));
  EXPECT_EQ(sent[1]["max_tokens"], 30);
  // Compared as float, because 0.3 has no exact binary form and widening 0.3f to double gives a
  // different number from the literal 0.3.
  EXPECT_FLOAT_EQ(sent[1]["temperature"].get<float>(), 0.3f);
  EXPECT_EQ(sent[1]["messages"],
            (Json{{{"role", "user"},
                   {"content",
                    "Generate a very short title (under 20 characters, in the same language as the "
                    "conversation) for this chat:\nUser: Hi there\nAssistant: Hello\nReply with "
                    "ONLY the title, nothing else."}}}));
  // The messages and the two limits checked above, and nothing else.
  EXPECT_EQ(sent[1].size(), 3u);
  // The history is the first question, its answer and the new question. The title prompt was never
  // stored, so it does not turn up here.
  EXPECT_EQ(sent[2]["messages"].size(), 3u);
  EXPECT_EQ(sent[2]["messages"][2], (Json{{"role", "user"}, {"content", "How are you?"}}));
  EXPECT_EQ(sent[2]["max_tokens"], 64);
  EXPECT_FLOAT_EQ(sent[2]["temperature"].get<float>(), 0.5f);
  EXPECT_FALSE(sent[2].contains("tools"));
}

TEST_F(ChatTest, ARenameWhileTheTitleIsMadeIsKept) {
  // The title answer waits, so the user renames the conversation while the model "thinks".
  Json slow_title = stream_answer(done_line("Generated"));
  // Holds the title answer back long enough for the rename below to be stored first.
  slow_title["delay_ms"] = 600;
  start_server(Json{{"/chat", {stream_answer(done_line("Hello")), slow_title}}});
  create_conversation();
  auto sent = send_chat_message(context(), message("Hi"));
  ASSERT_TRUE(sent) << sent.error();
  // Waits up to 200 * 10 ms = 2 s for the title request to arrive. Renaming earlier would test
  // something else: a conversation already named when the answer ends gets no title request.
  for (int i = 0; i < 200 && requests("/chat").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(requests("/chat").size(), 2u);
  ASSERT_TRUE(db->update_conversation_title(kConversation, "My own name"));
  // The generated title arrives during this join and has to give way to the name stored meanwhile.
  sent->task.join();
  EXPECT_EQ(conversation().conversation.title, "My own name");
  EXPECT_TRUE(payloads("chat-title-updated").empty());
}

TEST_F(ChatTest, ATitleThatCannotBeStoredIsNotAnnounced) {
  start_server(Json{{"/chat", {stream_answer(done_line("Hello")), stream_answer(done_line("Title"))}}});
  create_conversation();
  // The trigger aborts updates of the title column only, so both messages are still stored and
  // just the last step fails.
  test::RawDatabase(paths.app_data_dir() / "history.db")
      .exec("CREATE TRIGGER refuse_titles BEFORE UPDATE OF title ON chat_conversations "
            "BEGIN SELECT RAISE(ABORT, 'titles are read-only'); END");
  send(message("Hi"));
  // Two requests show that a title was asked for, so the missing event comes from the failed store
  // and not from a skipped title.
  EXPECT_EQ(requests("/chat").size(), 2u);
  EXPECT_TRUE(payloads("chat-title-updated").empty());
  EXPECT_EQ(conversation().conversation.title, "New Chat");
}

TEST_F(ChatTest, OnlyAConversationStillCalledNewChatWithAFewMessagesGetsATitle) {
  struct Case {
    std::string title;
    int earlier_messages;
    bool titled;
  };
  // After a failed first answer, the next exchange still counts as the first (3 messages).
  const std::vector<Case> cases = {
      {"New Chat", 0, true}, {"New Chat", 1, true}, {"New Chat", 2, false}, {"Renamed", 0, false}};
  // A titled case uses two answers and an untitled one a single answer: 2 + 2 + 1 + 1 = 6. The
  // limit lies between three and four stored messages: one earlier message plus the new pair is
  // titled, two earlier plus the pair is not.
  Json answers = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    answers.push_back(stream_answer(done_line("Answer")));
    if (cases[i].titled) answers.push_back(stream_answer(done_line("Title")));
  }
  start_server(Json{{"/chat", answers}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The prefix has 35 characters, so a single digit completes a UUID and gives each case a
    // conversation of its own.
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(i);
    create_conversation(id, cases[i].title);
    for (int m = 0; m < cases[i].earlier_messages; ++m) {
      ASSERT_TRUE(db->add_chat_message({0, id, "user", "earlier", "2026-01-01T00:00:00Z", {}}));
    }
    shell.clear_records();
    auto args = message("Hi");
    args.conversation_id = id;
    send(args);
    EXPECT_EQ(payloads("chat-title-updated").size(), cases[i].titled ? 1u : 0u) << i;
    EXPECT_EQ(conversation(id).conversation.title, cases[i].titled ? "Title" : cases[i].title) << i;
  }
  // The total also catches a title request made for a case that should have none, even if its
  // result was dropped.
  EXPECT_EQ(requests("/chat").size(), answers.size());
}

TEST_F(ChatTest, ToolUseDeclaresTheShellToolAndASystemMessage) {
  start_server(Json{{"/chat", {stream_answer(done_line("ok")), stream_answer(done_line("ok"))}}});
  // A name other than "New Chat" keeps the title request away, so the requests seen are those of
  // the messages alone.
  create_conversation(kConversation, "Named");
  auto args = message("List my files");
  args.tools_enabled = true;
  send(args);
  const Json request = requests("/chat").at(0);
  EXPECT_EQ(request["messages"],
            (Json{{{"role", "system"},
                   {"content", "You are a helpful assistant with access to shell commands. Use "
                               "tools when appropriate to help the user."}},
                  {{"role", "user"}, {"content", "List my files"}}}));
  // Compared as serialised text, which fixes the order of the keys as well as the wording the
  // model is given.
  EXPECT_EQ(dump_json(request["tools"]),
            R"([{"type":"function","function":{"name":"execute_command","description":"Execute a )"
            R"(shell command on the user's system. Use standard Unix commands (ls, cat, grep, )"
            R"(echo, find, etc.) for read-only operations. The command runs in a bash shell.",)"
            R"("parameters":{"type":"object","properties":{"command":{"type":"string",)"
            R"("description":"The shell command to execute"}},"required":["command"]}}}])");
  EXPECT_FALSE(request.contains("max_tokens"));
  EXPECT_FALSE(request.contains("temperature"));
}

// An answer that never finished is reported as a failure: the page stops waiting and nothing
// half-made is stored or titled.
TEST_F(ChatTest, AFailedOrUnfinishedAnswerEndsWithAnErrorAndStoresNothing) {
  struct Case {
    Json answer;
    std::vector<Json> tokens;
    std::string error;
  };
  // The first answer streams two tokens but has no done line; the second fails with an HTTP status
  // before any token, and its body becomes part of the error.
  const std::vector<Case> cases = {
      {stream_answer(token_line("Hal") + token_line("f")),
       {token_event("Hal"), token_event("f")},
       "Stream ended before the answer was complete"},
      {Json{{"status", 503}, {"body", "busy"}}, {}, "Chat failed (503 Service Unavailable): busy"},
  };
  Json answers = Json::array();
  for (const auto& c : cases) answers.push_back(c.answer);
  start_server(Json{{"/chat", answers}});
  create_conversation();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    shell.clear_records();
    send(message("Hi"));
    auto expected = cases[i].tokens;
    // Tokens already shown are not taken back; the failure follows them as the last event.
    expected.push_back(failure_event(cases[i].error));
    EXPECT_EQ(payloads("chat-token-update"), expected);
  }
  const auto stored = conversation();
  // Both rounds use the same conversation. The user's messages stay although their answers failed,
  // hence two messages, both from the user.
  ASSERT_EQ(stored.messages.size(), 2u);
  for (const auto& m : stored.messages) EXPECT_EQ(m.role, "user");
  EXPECT_EQ(stored.conversation.title, "New Chat");
  EXPECT_EQ(requests("/chat").size(), 2u) << "no title was asked for";
}

TEST_F(ChatTest, AServerThatDiesMidAnswerEndsTheStreamWithAnError) {
  // The second piece would come long after the server has ended.
  Json answer = stream_answer(token_line("Half") + done_line("Half done"));
  // Cuts the body right after the first line, so "Half" arrives complete and the done line is held
  // back for 5 s. The server is killed 1 s after it is ready, in the middle of that pause.
  answer["split_at"] = Json::array({token_line("Half").size()});
  answer["piece_delay_ms"] = 5000;
  // The exit setting stands beside the answers, so the whole script is written here and the
  // service started directly instead of through start_server.
  script.write(Json{{"answers", {{"/chat", {answer}}}},
                    {"exit_after_ready", {{"delay_ms", 1000}, {"signal", 9}}}});
  ASSERT_TRUE(service->start(shell, test::standin_config()));
  create_conversation();
  send(message("Hi"));
  const auto events = payloads("chat-token-update");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], token_event("Half"));
  EXPECT_EQ(events[1]["done"], true);
  // Only the prefix is fixed; the rest depends on how the broken connection is reported.
  EXPECT_THAT(events[1]["error"].get<std::string>(), ::testing::StartsWith("Stream error: "));
  EXPECT_EQ(events[1]["fullText"], nullptr);
  EXPECT_EQ(conversation().messages.size(), 1u);
}

TEST_F(ChatTest, PastedImagesAreSavedUnderOurOwnNames) {
  start_server(Json{{"/chat", {stream_answer(done_line("A cat."))}}});
  create_conversation(kConversation, "Named");
  auto args = message("What is this?");
  // Three accepted forms: a plain data URL, one whose label is in upper case, and bare Base64
  // without a label.
  args.images = {data_url("image/png", kPng), data_url("IMAGE/JPEG", kJpeg), base64(kPng)};
  EXPECT_TRUE(send(args).empty());

  const auto stored = conversation();
  ASSERT_TRUE(stored.messages.at(0).metadata);
  const Json metadata = Json::parse(*stored.messages[0].metadata);
  // The paths keep the order in which the images were pasted, which the index-based comparison
  // below relies on.
  const auto saved = metadata.at("imagePaths");
  ASSERT_EQ(saved.size(), 3u);
  const std::vector<std::string> extensions = {".png", ".jpg", ".png"};
  const std::vector<std::string> bytes = {kPng, kJpeg, kPng};
  for (std::size_t i = 0; i < saved.size(); ++i) {
    const std::filesystem::path path = saved[i].get<std::string>();
    EXPECT_EQ(path.parent_path(), image_folder(kConversation));
    // The file name is a UUID and the extension follows from the bytes: the third image has no
    // label and still becomes a .png.
    EXPECT_TRUE(is_lower_case_uuid(path.stem().string())) << path;
    EXPECT_EQ(path.extension(), extensions[i]);
    EXPECT_EQ(test::read_file(path), bytes[i]);
  }
  EXPECT_EQ(test::folder_names(image_folder(kConversation)).size(), 3u);
  // The server gets the strings just as they were pasted, not the paths of the saved copies.
  EXPECT_EQ(requests("/chat").at(0)["images"], Json(args.images));
}

TEST_F(ChatTest, AnEmptyImageListIsNoImage) {
  start_server(Json{{"/chat", {stream_answer(done_line("ok"))}}});
  create_conversation(kConversation, "Named");
  auto args = message("Hi");
  args.images = {};
  send(args);
  EXPECT_FALSE(requests("/chat").at(0).contains("images"));
  // Not even the parent folder is made when there is nothing to save.
  EXPECT_FALSE(std::filesystem::exists(paths.app_data_dir() / "chat-images"));
  EXPECT_EQ(conversation().messages.at(0).metadata, std::nullopt);
}

// A refused image costs the message only that image: the text is stored and answered, the image
// is neither saved nor sent, and its reason comes back.
TEST_F(ChatTest, AnImageItsChecksRefuseIsLeftOutWithItsReasonAndTheTextIsSent) {
  struct Case {
    std::string name;
    std::string image;
    std::string reason;
  };
  // Eight signature bytes plus kMaxImageBytes of filler: a recognisable PNG that is 8 bytes over
  // the limit, so size is the only ground for refusal.
  const std::string too_large = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(kMaxImageBytes, 'x');
  const std::vector<Case> cases = {
      {"png labelled jpeg", data_url("image/jpeg", kPng), "labelled image/jpeg but holds PNG data"},
      {"text as image", data_url("image/png", "just some text"), "not a PNG, JPEG, GIF or WebP image"},
      {"svg", data_url("image/svg+xml", "<svg/>"), "not a PNG, JPEG, GIF or WebP image"},
      {"broken base64", "data:image/png;base64,@@@@", "not valid Base64: invalid character at offset 0"},
      {"too large", data_url("image/png", too_large), "larger than 20 MiB"},
      {"not a data url", "file:/etc/passwd,AAAA", "not a Base64 data URL"},
  };
  // One answer per case is enough because the conversation is already named; request i therefore
  // belongs to case i.
  start_server(Json{{"/chat", Json(std::vector<Json>(cases.size(), stream_answer(done_line("ok"))))}});
  create_conversation(kConversation, "Named");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto args = message("look " + c.name);
    // The good image comes first, so the refused one is number 2: numbers follow the position in
    // the pasted list, counted from 1.
    args.images = {data_url("image/png", kPng), c.image};
    const auto left_out = send(args);
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0].number, 2u);
    EXPECT_EQ(left_out[0].reason, "Image 2 is " + c.reason);

    const auto stored = conversation();
    // Each round adds a question and its answer. In the third round, i = 2, there are 6 messages
    // and the question is at index 4.
    ASSERT_EQ(stored.messages.size(), 2 * (i + 1));
    const auto& sent = stored.messages[2 * i];
    EXPECT_EQ(sent.content, "look " + c.name);
    ASSERT_TRUE(sent.metadata);
    EXPECT_EQ(Json::parse(*sent.metadata).at("imagePaths").size(), 1u);
    // Each round saves the good image again under a new name, so the folder grows by one file and
    // the refused image adds none.
    EXPECT_EQ(test::folder_names(image_folder(kConversation)).size(), i + 1);
    EXPECT_EQ(requests("/chat").at(i)["images"], Json::array({args.images[0]}));
  }
}

TEST_F(ChatTest, AMessageWhoseOnlyImageIsRefusedIsSentAsText) {
  start_server(Json{{"/chat", {stream_answer(done_line("ok"))}}});
  create_conversation(kConversation, "Named");
  auto args = message("look");
  args.images = {data_url("image/png", "just some text")};
  const auto left_out = send(args);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].reason, "Image 1 is not a PNG, JPEG, GIF or WebP image");
  // With no image left the message is stored like a plain one, without metadata instead of with an
  // empty list of paths.
  EXPECT_EQ(conversation().messages.at(0).metadata, std::nullopt);
  EXPECT_FALSE(requests("/chat").at(0).contains("images"));
}

// Nothing of such a message would be left: an empty prompt stored and sent would stay in every
// later request of the conversation. Blank text counts as none.
TEST_F(ChatTest, AMessageOfRefusedImagesOnlyIsRefusedWholeWithTheirReasons) {
  start_server(Json{{"/chat", {stream_answer(done_line("ok"))}}});
  create_conversation(kConversation, "Named");
  for (const std::string content : {"", " \n "}) {
    auto args = message(content);
    args.images = {data_url("image/png", "just some text"), data_url("image/bmp", "BM")};
    // Both refusals are joined into one error, in the order of the images, since there is no
    // started message to carry a list of them.
    auto sent = send_chat_message(context(), args);
    ASSERT_FALSE(sent) << "content '" << content << "'";
    EXPECT_EQ(sent.error(),
              "Image 1 is not a PNG, JPEG, GIF or WebP image; Image 2 is not a PNG, JPEG, GIF or "
              "WebP image");
  }
  EXPECT_TRUE(conversation().messages.empty());
  EXPECT_TRUE(requests("/chat").empty());
  // The refusal comes before any folder is made, stored row or event, so the conversation looks as
  // if nothing had been sent.
  EXPECT_FALSE(std::filesystem::exists(image_folder(kConversation)));
  EXPECT_TRUE(shell.events(kChatTokenUpdate).empty());
}

TEST_F(ChatTest, WithImagesAConversationIdThatNamesNoFolderIsRefusedBeforeAnythingIsStored) {
  // The database accepts both ids, but neither is a lower-case UUID. No server is started, so the
  // refusal cannot depend on one.
  for (const std::string id : {"../x", "0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    create_conversation(id);
    auto args = message("look");
    args.conversation_id = id;
    args.images = {data_url("image/png", kPng)};
    auto started = send_chat_message(context(), args);
    ASSERT_FALSE(started) << id;
    EXPECT_EQ(started.error(), "Invalid conversation ID") << id;
    EXPECT_TRUE(conversation(id).messages.empty()) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(paths.app_data_dir() / "chat-images"));
  // Where "../x" would lead from inside chat-images: one level up, beside it.
  EXPECT_FALSE(std::filesystem::exists(paths.app_data_dir() / "x"));
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(ChatTest, AnIdThatNamesNoFolderNeedsNoCheckWithoutImages) {
  start_server(Json{{"/chat", {stream_answer(done_line("ok"))}}});
  create_conversation("../x", "Named");
  auto args = message("Hi");
  // Without images the id is never turned into a path, so the message is stored and answered as
  // usual.
  args.conversation_id = "../x";
  send(args);
  EXPECT_EQ(conversation("../x").messages.size(), 2u);
}

TEST_F(ChatTest, AMessageToAnUnknownConversationFailsAndLeavesNoImages) {
  // No conversation is created first. The image itself is acceptable, so the unknown conversation
  // is what makes the call fail.
  auto args = message("Hi");
  args.images = {data_url("image/png", kPng)};
  auto started = send_chat_message(context(), args);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), ::testing::StartsWith("Failed to "));
  // An image written before the failure was noticed has to be gone again, as no message would ever
  // refer to it.
  EXPECT_TRUE(test::folder_names(image_folder(kConversation)).empty());
}

}  // namespace
}  // namespace corvel::language_model
