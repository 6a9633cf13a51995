#include "shell/media_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "shell/local_files.h"
#include "support/temp_folder.h"

namespace corvel::shell {
namespace {

namespace fs = std::filesystem;

std::string numbered_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class MediaServerOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    audio = folder.write("audio/take 1 (ü).wav", content);
    outside = folder.write("other/secret.wav", "secret");
    Result<std::unique_ptr<MediaServer>> started = MediaServer::start(
        [root = folder.path() / "audio"](const fs::path& path) { return path_is_within(path, root); });
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }

  // The request path of an address made by the server.
  std::string path_of(const std::string& address) const {
    return address.substr(server->origin().size());
  }

  const std::string content = numbered_bytes(100'000);
  test::TempFolder folder;
  fs::path audio, outside;
  std::unique_ptr<MediaServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(MediaServerOverLoopback, ServesAnAdmittedFileWhole) {
  const std::string address = server->address_for(audio);
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:" + std::to_string(server->port()) + "/" +
                                  server->token() + "/%2F"));
  auto response = client->Get(path_of(address));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, content);
  EXPECT_EQ(response->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(response->get_header_value("Accept-Ranges"), "bytes");
}

TEST_F(MediaServerOverLoopback, AnswersRangesWithTheirBytes) {
  struct Case {
    const char* range;
    std::size_t first, last;
  } cases[] = {
      {"bytes=0-1", 0, 1},
      {"bytes=1000-", 1000, 99'999},
      {"bytes=-10", 99'990, 99'999},
      {"bytes=99000-200000", 99'000, 99'999},
      {"bytes=70000-70000", 70'000, 70'000},
  };
  const std::string path = path_of(server->address_for(audio));
  for (const Case& c : cases) {
    auto response = client->Get(path, {{"Range", c.range}});
    ASSERT_TRUE(response) << c.range;
    EXPECT_EQ(response->status, 206) << c.range;
    EXPECT_EQ(response->get_header_value("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/100000") << c.range;
    EXPECT_EQ(response->get_header_value("Content-Length"), std::to_string(c.last - c.first + 1));
    EXPECT_EQ(response->body, content.substr(c.first, c.last - c.first + 1)) << c.range;
  }
}

TEST_F(MediaServerOverLoopback, RangePastTheEndIs416WithTheSize) {
  auto response = client->Get(path_of(server->address_for(audio)), {{"Range", "bytes=100000-"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 416);
  EXPECT_EQ(response->get_header_value("Content-Range"), "bytes */100000");
}

TEST_F(MediaServerOverLoopback, RefusesWhatTheTokenHostOrAllowListDoNotAdmit) {
  const std::string encoded_audio = percent_encode(audio.string());
  const std::string token = server->token();
  const std::string wrong_token = std::string(token.size(), token[0] == 'a' ? 'b' : 'a');
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/" + wrong_token + "/" + encoded_audio, {}, 404},
      {"/" + token.substr(1) + "/" + encoded_audio, {}, 404},
      {"/" + encoded_audio, {}, 404},
      {"/" + token + "/" + encoded_audio, {{"Host", "localhost:" + std::to_string(server->port())}}, 403},
      {"/" + token + "/" + encoded_audio, {{"Host", "attacker.example"}}, 403},
      {"/" + token + "/" + percent_encode(outside.string()), {}, 403},
      {"/" + token + "/" + percent_encode((folder.path() / "audio/../other/secret.wav").string()), {}, 403},
      {"/" + token + "/" + percent_encode((folder.path() / "audio/none.wav").string()), {}, 404},
      {"/" + token + "/" + percent_encode("/etc/passwd"), {}, 403},
  };
  for (const Case& c : cases) {
    auto response = client->Get(c.path, c.headers);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body.find("secret"), std::string::npos);
  }
}

TEST_F(MediaServerOverLoopback, EachRunHasItsOwnToken) {
  Result<std::unique_ptr<MediaServer>> other = MediaServer::start({});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(server->token().size(), 32u);
  EXPECT_NE((*other)->token(), server->token());
  EXPECT_NE((*other)->port(), server->port());
}

}  // namespace
}  // namespace corvel::shell
