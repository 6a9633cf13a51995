// A real GtkShell on the test's X display: fixture pages call through the bridge and report
// what they saw with the "report" command.
#include "shell/gtk_shell.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/local_files.h"
#include "shell/payload_change.h"
#include "support/temp_folder.h"

namespace corvel::shell::testing {
PageTable gui_pages();
}

namespace corvel::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<Grant> application_grants() {
  const std::vector<std::string> windows{"main", "dictation-overlay"};
  return {{"core:default", windows}, {"dialog:open", windows}, {"dialog:message", windows}};
}

ShellConfig config_for(const std::string& label, const std::string& page) {
  ShellConfig config;
  config.product_name = "Corvelion Test";
  config.identifier = "app.quillhorn.corveltest.p" + std::to_string(getpid());
  config.main_window.label = label;
  config.main_window.page = page;
  config.main_window.title = label;
  config.grants = application_grants();
  config.pages = testing::gui_pages();
  return config;
}

// Serves the shell until a report handler says the scenario is complete. Extra commands answer
// with what their function returns. A run that hangs ends with status 3 (a guard, not a check).
struct Scenario {
  std::map<std::string, std::function<Result<Json>(const Json&)>> commands;
  // Commands that answer later, through the call's reply.
  std::map<std::string, std::function<void(CommandCall&)>> answered_later;
  std::function<bool(GtkShell& shell, const std::string& name, const Json& value)> on_report;
  std::map<std::string, Json> reports;

  int run(GtkShell& shell) {
    shell.set_command_handler([this, &shell](CommandCall& call) {
      if (call.name == "report") {
        const std::string name = call.arguments.value("name", "");
        reports[name] = call.arguments.value("value", Json());
        call.reply(Json(nullptr));
        if (on_report(shell, name, reports[name])) shell.exit(0);
        return true;
      }
      if (const auto later = answered_later.find(call.name); later != answered_later.end()) {
        later->second(call);
        return true;
      }
      const auto command = commands.find(call.name);
      if (command == commands.end()) return false;
      call.reply(command->second(call.arguments));
      return true;
    });
    return shell.run([](Shell& running) -> Result<void> {
      g_timeout_add_seconds(60, [](gpointer app) {
        static_cast<Shell*>(app)->exit(3);
        return G_SOURCE_REMOVE;
      }, &running);
      return success();
    });
  }
};

class PageBridge : public ::testing::TestWithParam<const char*> {};

TEST_P(PageBridge, InvokeResolvesRejectsWithPlainTextAndEventsReachListeners) {
  GtkShell shell(config_for(GetParam(), "bridge.html"));
  const Json payload = {{"flag", true}, {"list", {1, false, nullptr}}, {"text", "a \"b\" \\ ü"}};
  Scenario scenario;
  scenario.commands["echo"] = [](const Json& arguments) -> Result<Json> { return arguments; };
  scenario.commands["failing"] = [](const Json&) -> Result<Json> { return fail("Failed to do it: \"quoted\" ü"); };
  scenario.on_report = [&](GtkShell& running, const std::string& name, const Json&) {
    if (name == "listening") {
      running.emit("stopped-event", Json(nullptr));
      running.emit("ping", payload);
    }
    return name == "event";
  };
  ASSERT_EQ(scenario.run(shell), 0);

  EXPECT_EQ(scenario.reports["resolved"], Json({{"value", {{"text", "a \"quoted\" ü"}, {"list", {1, true, nullptr}}}}}));
  EXPECT_EQ(scenario.reports["long reply"], Json({{"same", true}, {"length", 504000}}));
  EXPECT_EQ(scenario.reports["rejected"], Json({{"isError", true}, {"message", "Failed to do it: \"quoted\" ü"}}));
  EXPECT_EQ(scenario.reports["unknown"]["message"], "Command no_such_command not found");
  EXPECT_EQ(scenario.reports["event"], payload);
  EXPECT_FALSE(scenario.reports.contains("unlistened event arrived"));
  const Json& addresses = scenario.reports["file addresses"];
  EXPECT_THAT(addresses["audio"].get<std::string>(), StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(addresses["audio"].get<std::string>(), HasSubstr("/%2Ftmp%2Fa%20b%2F%C3%BC.wav"));
  EXPECT_EQ(addresses["image"], "corvel-file://localhost/%2Ftmp%2Fa%20b%2F%C3%BC.png");
}

INSTANTIATE_TEST_SUITE_P(GrantedWindows, PageBridge, ::testing::Values("main", "dictation-overlay"),
                         [](const auto& info) { return std::string(info.param) == "main" ? "Main" : "Overlay"; });

// A worker emits a burst of events and then answers a command: the page has all of them, in
// order, when the answer comes, though the shell hands events over a few at a time.
TEST(PageBridge, EventsEmittedBeforeAnAnswerReachThePageBeforeIt) {
  GtkShell shell(config_for("main", "order.html"));
  std::vector<std::jthread> workers;
  Scenario scenario;
  scenario.answered_later["emit_then_answer"] = [&](CommandCall& call) {
    workers.emplace_back([&shell, reply = call.reply] {
      for (int n = 0; n < 5; ++n) shell.emit("tick", Json{{"n", n}});
      reply(Json("answered"));
    });
  };
  scenario.on_report = [](GtkShell&, const std::string& name, const Json&) { return name == "order"; };
  ASSERT_EQ(scenario.run(shell), 0);
  workers.clear();
  EXPECT_EQ(scenario.reports["order"], Json({{"seen", {0, 1, 2, 3, 4}}, {"answer", "answered"}}));
}

// Updates that carry a long transcript again reach the page whole, however the shell cut them:
// a text redone at its end, one that grows past what the page holds as its end, lists that grow
// and shrink, members that change kind, also where the page reads an update only after later ones
// came. After the last the page meets a change of a payload it never got, as a lost delivery would
// leave it, and asks for the last one again, which comes whole.
TEST(PageBridge, EachUpdateReachesThePageWholeAndALostOneIsSentAgain) {
  GtkShell shell(config_for("main", "updates.html"));
  const Json segment = {{"text", " zwei 😀"}, {"start", 1.5}, {"speaker", nullptr}};
  std::vector<Json> updates = {
      {{"text", "eins 😀"}, {"is_final", false}, {"segments", {{{"text", "eins 😀"}, {"start", 0}}}}},
      {{"text", "eins 😀 zwei 😀"}, {"is_final", false}, {"segments", {{{"text", "eins 😀"}, {"start", 0}}, segment}}},
      {{"text", "eins 😀 zwei 😀 drei"}, {"is_final", true}, {"segments", nullptr}},
      {{"text", "eins 😀 zwei"}, {"segments", {{{"text", "eins 😀"}, {"start", 0}}}}},
  };
  std::string text = "eins 😀 zwei";
  for (int i = 0; i < 24; ++i) {
    text += std::string(i % 3 == 0 ? " ü" : " ") + std::string(500, static_cast<char>('a' + i));
    if (i % 4 == 3) text.resize(text.size() - 700);  // the end redone shorter than the text before
    updates.push_back({{"text", text}, {"segments", {{{"text", "eins 😀"}, {"start", 0}}, {{"text", std::to_string(i)}}}}});
  }
  updates.back()["then"] = "lose track";
  Scenario scenario;
  scenario.on_report = [&](GtkShell& running, const std::string& name, const Json&) {
    if (name == "listening") {
      for (const Json& update : updates) running.emit("update", update);
    }
    return name == "update " + std::to_string(updates.size() + 1);
  };
  ASSERT_EQ(scenario.run(shell), 0);
  // What the page reads of a text from a place on, and how much of it and of the segment list the
  // bridge says is as before, agree with the payload; all but the first and the one sent again
  // came as changes.
  const auto received = [&](std::size_t number) { return scenario.reports["update " + std::to_string(number)]; };
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(received(i + 1)["payload"], updates[i]) << "update " << i + 1;
    EXPECT_EQ(received(i + 1)["consistent"], true) << "update " << i + 1;
    if (i > 0) {
      EXPECT_GT(received(i + 1)["unchanged"].get<int>(), 0) << "update " << i + 1;
    }
    // The series' lists keep their first segment: each is rebuilt from the one before, which the
    // bridge says of a list read while it is the latest, right after the one before it.
    const bool read_late = (i + 1) % 4 == 2 || (i + 1) % 4 == 3;
    if (i > 4) {
      EXPECT_EQ(received(i + 1)["items"], read_late ? 0 : 1) << "update " << i + 1;
    }
  }
  EXPECT_EQ(received(updates.size() + 1)["payload"], updates.back());
  EXPECT_EQ(received(updates.size() + 1)["unchanged"], 0);
}

// A producer's stream of changes reaches the page as the whole payloads it stands for: as
// changes while the page holds the stream's update before, whole after another run's update or
// a plain emission came in between, and whole again when the page lost track of it.
TEST(PageBridge, AStreamsChangesReachThePageAsItsWholePayloads) {
  GtkShell shell(config_for("main", "updates.html"));
  struct Step {
    std::uint64_t stream;  // 0: a plain emission of `whole`
    PayloadChange change;
    Json whole;
    bool as_change;  // the page keeps part of the payload before
  };
  std::vector<Step> steps;
  std::string text;
  Json segments = Json::array();
  const auto grow = [&](std::size_t cut, const std::string& rest, std::size_t kept_items, const Json& items, bool as_change) {
    text = text.substr(0, cut) + rest;
    Json list = Json::array();
    for (std::size_t i = 0; i < kept_items; ++i) list.push_back(segments[i]);
    std::vector<std::string> texts;
    for (const Json& item : items) {
      list.push_back(item);
      texts.push_back(dump_json(item));
    }
    segments = list;
    PayloadChange change;
    change.text("text", cut, rest).value("isDone", false).list("segments", kept_items, texts);
    steps.push_back({1, change, {{"text", text}, {"isDone", false}, {"segments", segments}}, as_change});
  };
  grow(0, "eins 😀", 0, Json::array({{{"text", "eins 😀"}, {"start", 0}}}), false);
  for (int i = 0; i < 12; ++i) {
    const std::string piece = std::string(i % 3 == 0 ? " ü" : " ") + std::string(300, static_cast<char>('a' + i));
    // Now and then the window redoes the last segment.
    const bool redo = i % 4 == 3;
    const std::size_t kept = redo ? segments.size() - 1 : segments.size();
    grow(redo ? text.size() - 150 : text.size(), piece, kept, Json::array({{{"text", piece}, {"start", i + 1}}}), true);
    if (i == 5) {
      PayloadChange other;
      other.text("text", 0, "another file").value("isDone", false).list("segments", 0, {});
      steps.push_back({2, other, {{"text", "another file"}, {"isDone", false}, {"segments", Json::array()}}, false});
    }
    if (i == 8) steps.push_back({0, {}, {{"text", "plain"}, {"isDone", true}}, false});
    // The step after another source's update reaches the page whole.
    if (i == 6 || i == 9) steps[steps.size() - 1].as_change = false;
  }
  steps.back().change.value("then", "lose track");
  steps.back().whole["then"] = "lose track";
  Scenario scenario;
  scenario.on_report = [&](GtkShell& running, const std::string& name, const Json&) {
    if (name == "listening") {
      for (const Step& step : steps) {
        if (step.stream == 0) {
          running.emit("update", step.whole);
        } else {
          running.emit_change(step.stream, "update", step.change);
        }
      }
      running.end_stream(2, "update");
    }
    return name == "update " + std::to_string(steps.size() + 1);
  };
  ASSERT_EQ(scenario.run(shell), 0);
  const auto received = [&](std::size_t number) { return scenario.reports["update " + std::to_string(number)]; };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(received(i + 1)["payload"], steps[i].whole) << "update " << i + 1;
    EXPECT_EQ(received(i + 1)["consistent"], true) << "update " << i + 1;
    EXPECT_EQ(received(i + 1)["unchanged"].get<int>() > 0, steps[i].as_change) << "update " << i + 1;
  }
  // Lost track of: the stream's last payload again, whole.
  EXPECT_EQ(received(steps.size() + 1)["payload"], steps.back().whole);
  EXPECT_EQ(received(steps.size() + 1)["unchanged"], 0);
}

TEST(PageBridge, FrameworkOperationsAreRefusedForAWindowWithoutGrant) {
  GtkShell shell(config_for("acknowledgements", "plain.html"));
  Scenario scenario;
  scenario.on_report = [](GtkShell&, const std::string& name, const Json&) { return name == "refused"; };
  ASSERT_EQ(scenario.run(shell), 0);
  const Json& refused = scenario.reports["refused"];
  EXPECT_EQ(refused["listen"]["message"],
            "plugin:event|listen not allowed on window 'acknowledgements': no grant of core:default");
  EXPECT_EQ(refused["dialog"]["message"],
            "plugin:dialog|message not allowed on window 'acknowledgements': no grant of dialog:message");
}

// Two seconds of a 440 Hz tone, 16 kHz mono 16-bit PCM.
std::string tone_wav() {
  constexpr std::uint32_t kRate = 16000, kSamples = 2 * kRate;
  std::string data;
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / kRate));
    data.append(reinterpret_cast<const char*>(&sample), 2);
  }
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  return "RIFF" + u32(36 + data.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(kRate) + u32(kRate * 2) +
         u16(2) + u16(16) + "data" + u32(data.size()) + data;
}

TEST(MediaThroughTheShell, AudioElementPlaysAndSeeksAnAdmittedWav) {
  test::TempFolder folder;
  const std::filesystem::path wav = folder.write("audio/tone (1).wav", tone_wav());
  ShellConfig config = config_for("main", "audio.html");
  config.local_file_allowed = [root = folder.path() / "audio"](const std::filesystem::path& path) {
    return path_is_within(path, root);
  };
  GtkShell shell(std::move(config));
  Scenario scenario;
  scenario.commands["wav_path"] = [&](const Json&) -> Result<Json> { return Json(wav.string()); };
  scenario.on_report = [](GtkShell&, const std::string& name, const Json&) {
    return name == "audio" || name == "audio error";
  };
  ASSERT_EQ(scenario.run(shell), 0);
  ASSERT_FALSE(scenario.reports.contains("audio error")) << scenario.reports["audio error"];
  const Json& audio = scenario.reports["audio"];
  EXPECT_GT(audio["played"].get<double>(), 0.1);
  EXPECT_NEAR(audio["duration"].get<double>(), 2.0, 0.01);
  EXPECT_NEAR(audio["seekableEnd"].get<double>(), 2.0, 0.01);
  EXPECT_GE(audio["afterSeek"].get<double>(), 1.5);
}

void write_png(const std::filesystem::path& file, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

TEST(ImagesThroughTheShell, AdmittedImageShowsAndOthersAreRefused) {
  test::TempFolder folder;
  const std::filesystem::path admitted = folder.path() / "chat-images/pasted 1.png";
  const std::filesystem::path refused = folder.path() / "elsewhere/secret.png";
  write_png(admitted, 7, 5);
  write_png(refused, 3, 3);
  // A valid image followed by a hole up to one byte over the limit: decodable, but too large.
  const std::filesystem::path oversized = folder.path() / "chat-images/huge.png";
  write_png(oversized, 4, 4);
  std::filesystem::resize_file(oversized, kLocalFileLimit + 1);
  ShellConfig config = config_for("main", "image.html");
  config.local_file_allowed = [root = folder.path() / "chat-images"](const std::filesystem::path& path) {
    return path_is_within(path, root);
  };
  GtkShell shell(std::move(config));
  Scenario scenario;
  scenario.commands["image_paths"] = [&](const Json&) -> Result<Json> {
    return Json{{"admitted", admitted.string()}, {"refused", refused.string()},
                {"oversized", oversized.string()}};
  };
  scenario.on_report = [](GtkShell&, const std::string& name, const Json&) { return name == "images"; };
  ASSERT_EQ(scenario.run(shell), 0);
  EXPECT_EQ(scenario.reports["images"]["admitted"], (Json{{"width", 7}, {"height", 5}}));
  EXPECT_EQ(scenario.reports["images"]["refused"], (Json{{"error", true}}));
  EXPECT_EQ(scenario.reports["images"]["oversized"], (Json{{"error", true}}));
}

TEST(Navigation, LeavingTheApplicationOriginAndUnlistedFetchesAreRefused) {
  httplib::Server outside;
  std::atomic<int> requests{0};
  outside.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("outside", "text/html");
  });
  const int port = outside.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { outside.listen_after_bind(); });

  GtkShell shell(config_for("main", "navigate.html"));
  Scenario scenario;
  scenario.commands["outside_address"] = [port](const Json&) -> Result<Json> {
    return Json("http://127.0.0.1:" + std::to_string(port));
  };
  scenario.on_report = [](GtkShell&, const std::string& name, const Json&) { return name == "still here"; };
  const int status = scenario.run(shell);
  while (!outside.is_running()) std::this_thread::yield();
  outside.stop();
  serving.join();

  ASSERT_EQ(status, 0);
  EXPECT_EQ(scenario.reports["fetch"], "TypeError");
  EXPECT_EQ(scenario.reports["still here"], "corvel://localhost/navigate.html");
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
}  // namespace corvel::shell
