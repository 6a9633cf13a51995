/*
 * Tests the media server over real loopback connections, from well-formed requests to ones that
 * are slow, oversized or broken. The server gives out addresses made of its origin, a token and a
 * percent-encoded path; a request has to match the token and the host, and its file has to pass
 * the predicate, before bytes or ranges are sent. Ordinary requests go through an HTTP client,
 * while RawConnection sends partial heads and leaves answers unread. The tests of load hold such
 * connections open and check that a normal request still gets its answer in time. Several depend
 * on timing: their pauses must stay in proportion to the server's limits.
 */
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "shell/local_files.h"
#include "support/temp_folder.h"

namespace corvel::shell {
namespace {

namespace fs = std::filesystem;

// The pattern repeats every 251 bytes, which shares no factor with the usual power-of-two block
// sizes, so a slice from a wrong offset shows up. Byte 256 is 5 and not 0, and byte 1000 is 247.
std::string numbered_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Starts a server of its own for each test, with one file inside the admitted folder and one
// outside it. The port is the server's choice, so tests read it back and never assume one.
class MediaServerOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    audio = folder.write("audio/take 1 (ü).wav", content);
    outside = folder.write("other/secret.wav", "secret");
    Result<std::unique_ptr<MediaServer>> started = MediaServer::start(
        [root = folder.path() / "audio"](const fs::path& path) { return path_is_within(path, root); });
    // A fatal failure in SetUp skips the test body, so tests may use `server` and `client` without
    // checking them.
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }

  // The request path of an address made by the server.
  std::string path_of(const std::string& address) const {
    // The client already knows host and port and wants the rest. The origin ends before the slash,
    // so what remains starts with "/" and the token.
    return address.substr(server->origin().size());
  }

  const std::string content = numbered_bytes(100'000);
  // Declared before the server and the client and so destroyed after them: the files' owner
  // outlives whatever may still be reading them.
  test::TempFolder folder;
  fs::path audio, outside;
  std::unique_ptr<MediaServer> server;
  std::unique_ptr<httplib::Client> client;
};

// The absolute path travels as a single segment after the token, its own slashes encoded, which is
// why "%2F" follows the token's slash. The name with a space, parentheses and an umlaut must
// survive the way there and back.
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

// Both ends of a range are inclusive, so "bytes=0-1" is two bytes. A suffix counts from the end:
// the last 10 of 100000 are 99990 to 99999. An end past the file is cut to its last byte, so
// 99000-200000 gives 1000 bytes.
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

// The last byte is number 99999, so a range from 100000 on has nothing to give. Compare an end
// past the file, which is merely cut.
TEST_F(MediaServerOverLoopback, RangePastTheEndIs416WithTheSize) {
  auto response = client->Get(path_of(server->address_for(audio)), {{"Range", "bytes=100000-"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 416);
  EXPECT_EQ(response->get_header_value("Content-Range"), "bytes */100000");
}

TEST_F(MediaServerOverLoopback, RefusesWhatTheTokenHostOrAllowListDoNotAdmit) {
  const std::string encoded_audio = percent_encode(audio.string());
  const std::string token = server->token();
  // As long as the real token but different from its first character on, so the refusal cannot
  // come from the length. The case after it, one character short, covers the length.
  const std::string wrong_token = std::string(token.size(), token[0] == 'a' ? 'b' : 'a');
  struct Case {
    std::string path;
    httplib::Headers headers;
    // A wrong or absent token gives 404. With the right token, a foreign host or a path outside
    // the folder gives 403, while a missing file inside the folder gives 404.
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
    // "secret" is the whole content of the file outside, so finding it in an answer would mean
    // that the file was read.
    EXPECT_EQ(response->body.find("secret"), std::string::npos);
  }
}

// Both servers are alive at once, so their ports have to differ too. An unset predicate does not
// keep a server from starting.
TEST_F(MediaServerOverLoopback, EachRunHasItsOwnToken) {
  Result<std::unique_ptr<MediaServer>> other = MediaServer::start({});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(server->token().size(), 32u);
  EXPECT_NE((*other)->token(), server->token());
  EXPECT_NE((*other)->port(), server->port());
}

// A raw connection, for requests no client library would send.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With these limits a silent server makes a send or a read fail after 10 seconds, so a test
    // ends with a failed check where it would otherwise hang.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The object owns its descriptor. Lists of connections hold them by unique_ptr, since a growing
  // vector would otherwise copy them and each copy's end would close the same descriptor.
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // True means that the system took all the bytes, not that the server read them. MSG_NOSIGNAL
  // turns a write to a closed connection into a false result; the signal raised otherwise would
  // end the test process.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything up to the end of the answer's headers ("" when the server answered nothing).
  std::string answer_head() {
    // Read a byte at a time so that nothing of the body is taken along: a later receive() starts
    // exactly at the body's first byte. If the connection ends or stays silent too long, the part
    // received so far is returned.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head;
  }
  // Waits up to `limit` for the server to close the connection; what it sent meanwhile is kept.
  bool closed_within(std::chrono::milliseconds limit, std::string& answered) {
    // False means that the time ran out or that bytes came, at most 4096 for one call, so a caller
    // draining a long answer has to call again. An orderly end (0) and a reset (negative) both
    // count as closed.
    pollfd polled{fd_, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t read = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (read > 0) answered.append(buffer, static_cast<std::size_t>(read));
    return read <= 0;
  }
  // Reads up to `at_most` bytes: how many arrived, 0 once the server closed, -1 when nothing
  // came within `limit`.
  long receive(std::size_t at_most, std::chrono::milliseconds limit) {
    // A failed read, such as after a reset, gives -1 as well, so callers should treat any result
    // that is not positive as the end.
    pollfd polled{fd_, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(limit.count())) <= 0) return -1;
    std::vector<char> buffer(at_most);
    return ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Each case announces a body, and the refusal must come from the head alone. The answer has to
// close the connection, since the body bytes still on their way would otherwise be taken for the
// next request.
TEST_F(MediaServerOverLoopback, RefusesABodyBeforeReadingIt) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string path = path_of(server->address_for(audio));
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"POST, large body, wrong Host",
       "POST " + path + " HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 300000000\r\n\r\n"},
      {"POST, right Host", "POST " + path + " HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n"},
      {"GET, large Content-Length", "GET " + path + " HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n"},
      {"GET, chunked body", "GET " + path + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"},
      {"PUT", "PUT " + path + " HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    // Only the start of the body is ever sent: an answer means the rest was not waited for.
    ASSERT_TRUE(connection.send(c.head + std::string(64 * 1024, 'x')));
    // A server that waited for the announced 300000000 bytes would send nothing here, and the read
    // limit would leave the head empty.
    const std::string head = connection.answer_head();
    ASSERT_FALSE(head.empty());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 4")) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
}

// Forty clients each send a header line every 200 ms, for up to 10 seconds, and never finish their
// heads. The normal request has to be answered within its 4 seconds, so it cannot be waiting for
// them to end.
TEST_F(MediaServerOverLoopback, SlowConnectionsDoNotHoldUpANormalRequest) {
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back([&, port = server->port()] {
      RawConnection connection(port);
      connection.send("GET / HTTP/1.1\r\n");
      for (int header = 0; header < 50 && !done; ++header) {
        if (!connection.send("X-Slow-" + std::to_string(header) + ": 1\r\n")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // Gives the slow connections time to be established first; otherwise the normal request could
  // slip in ahead of them and prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client->set_read_timeout(4, 0);
  auto response = client->Get(path_of(server->address_for(audio)));
  // Set before the joins, so the slow clients stop at their next header. The checks that may
  // return early come after the joins, because a thread still joinable at that point would end the
  // process.
  done = true;
  for (auto& thread : slow) thread.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, content);
}

TEST_F(MediaServerOverLoopback, AHeadTrickledPastTheDeadlineIsCutWhileOthersAreServed) {
  // A byte a second never leaves the connection silent for long, so only an overall limit for
  // the head ends it.
  std::atomic<bool> closed{false};
  std::string answered;
  std::thread trickler([&, port = server->port()] {
    RawConnection connection(port);
    // 44 bytes without the closing blank line, one about each second: the head stays incomplete
    // however long the client goes on, and the attempt would take some 44 seconds if nothing cut
    // it.
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(20, 'a');
    for (char c : head) {
      // The wait for a close doubles as the pause between two bytes. A failed send counts as
      // closed too, as the server may have gone between two rounds.
      if (!connection.send(std::string(1, c)) ||
          connection.closed_within(std::chrono::milliseconds(1000), answered)) {
        closed = true;
        return;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  client->set_read_timeout(4, 0);
  auto response = client->Get(path_of(server->address_for(audio)));
  // The join comes before `answered` is read, as the string is written by that thread without a
  // lock. It stays empty: the server closes such a connection without sending an answer.
  trickler.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answered, "");
}

// Here the test holds all the connections and a single feeder keeps them busy, so hundreds of them
// need no threads of their own. The number is varied to cover different degrees of crowding.
TEST_F(MediaServerOverLoopback, MoreSlowConnectionsThanItHoldsDoNotHoldUpANormalRequest) {
  for (int count : {100, 300}) {
    SCOPED_TRACE(count);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < count; ++i) {
      slow.push_back(std::make_unique<RawConnection>(server->port()));
      slow.back()->send("GET / HTTP/1.1\r\n");
    }
    std::atomic<bool> done{false};
    std::thread feeder([&] {
      for (int header = 0; !done; ++header) {
        // The result is ignored on purpose: the server may drop any of these to make room, and the
        // feeder just goes on with the rest.
        for (auto& connection : slow) connection->send("X-Slow-" + std::to_string(header) + ": 1\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    client->set_read_timeout(4, 0);
    auto response = client->Get(path_of(server->address_for(audio)));
    done = true;
    // The feeder walks through `slow` and must have ended before the list is destroyed at the end
    // of this round.
    feeder.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, content);
  }
}

// Each case breaks one rule and expects the status line for that rule, followed by a close. The
// final normal request shows that the refusals did not harm the server.
TEST_F(MediaServerOverLoopback, RefusesHeadsItCannotReadOrThatBreakItsCaps) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string path = path_of(server->address_for(audio));
  // 200 fields of 8 to 10 bytes, under 2 KB together and so far smaller than the single 9000-byte
  // field: it is their number that gets refused, not their size.
  std::string many_fields;
  for (int i = 0; i < 200; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"a request line too long", "GET " + path + "/" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"an oversized field", "GET " + path + " HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"too many fields", "GET " + path + " HTTP/1.1\r\n" + host + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"not HTTP", "garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"space before a colon", "GET " + path + " HTTP/1.1\r\nHost : 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a second Host", "GET " + path + " HTTP/1.1\r\n" + host + "Host: attacker.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"another method", "DELETE " + path + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.request));
    const std::string head = connection.answer_head();
    EXPECT_TRUE(head.starts_with(c.status_line)) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
  auto response = client->Get(path);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

// The three ranges cover a whole answer, a partial one and a refused one: 200, 206 and 416.
// Content-Length must be what GET would send, although no body follows.
TEST_F(MediaServerOverLoopback, HeadAnswersWhatGetWouldWithoutTheBody) {
  const std::string path = path_of(server->address_for(audio));
  for (const char* range : {"", "bytes=10-19", "bytes=100000-"}) {
    SCOPED_TRACE(range);
    httplib::Headers headers;
    // The empty string stands for a request without a Range header, which is not the same as an
    // empty Range.
    if (*range != '\0') headers.emplace("Range", range);
    auto get = client->Get(path, headers);
    auto head = client->Head(path, headers);
    ASSERT_TRUE(get);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, get->status);
    EXPECT_EQ(head->body, "");
    // A header that is absent reads as an empty string on both sides, so the comparison also
    // catches one that just one of the two sends.
    for (const char* name : {"Accept-Ranges", "Content-Length", "Content-Range", "Content-Type"}) {
      EXPECT_EQ(head->get_header_value(name), get->get_header_value(name)) << name;
    }
  }
}

// The client asks for 64 MiB and reads nothing, so the server's writes come to a halt once the
// socket buffers are full. Others must be served meanwhile, and after its send limit the server
// must give the connection up.
TEST_F(MediaServerOverLoopback, AClientThatStopsReadingIsDroppedAndHoldsUpNobody) {
  const fs::path long_recording = folder.write("audio/long.wav", "");
  fs::resize_file(long_recording, std::uintmax_t{64} << 20);  // sparse: far more than the socket buffers
  RawConnection stalled(server->port());
  ASSERT_TRUE(stalled.send("GET " + path_of(server->address_for(long_recording)) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server->port()) + "\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  client->set_read_timeout(4, 0);
  auto response = client->Get(path_of(server->address_for(audio)));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);

  // Read at last, the stalled answer ends early: the server gave it up.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  // The 7 seconds without reading must outlast the server's default send limit. What is drained
  // now is what the buffers still held, followed by the close.
  std::string answered;
  std::size_t total = 0;
  bool closed = false;
  // Bounds the draining as a whole, since a server that kept sending would keep the loop supplied
  // with bytes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    closed = stalled.closed_within(std::chrono::milliseconds(2000), answered);
    total += answered.size();
    answered.clear();
  }
  EXPECT_TRUE(closed);
  // A complete answer would be 64 MiB and its head, so a smaller total means that it was cut
  // short.
  EXPECT_LT(total, std::size_t{64} << 20);
}

// Each holds an answer it does not read; the one place left is a normal request's.
TEST(MediaServerHouse, ClientsHoldingAnswersUnreadLeaveTheLastPlaceToANormalRequest) {
  test::TempFolder folder;
  const fs::path audio = folder.write("audio/short.wav", numbered_bytes(10'000));
  const fs::path long_recording = folder.write("audio/long.wav", "");
  fs::resize_file(long_recording, std::uintmax_t{64} << 20);  // far more than the socket buffers
  ConnectionLimits limits;
  limits.send_stall = std::chrono::minutes(2);  // the holders stay for the whole test
  auto started = MediaServer::start(
      [root = folder.path() / "audio"](const fs::path& path) { return path_is_within(path, root); }, limits);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto& server = *started;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string target = server->address_for(long_recording).substr(server->origin().size());
  std::vector<std::unique_ptr<RawConnection>> holders;
  // Takes one place fewer than the server has: with a maximum of 3 it would open 2. Adding to `i`
  // avoids subtracting from an unsigned maximum, which would wrap around at 0.
  for (std::size_t i = 0; i + 1 < limits.max_connections; ++i) {
    holders.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(holders.back()->send("GET " + target + " HTTP/1.1\r\n" + host + "\r\n"));
  }
  // Once each has its answer's head, all of them are being answered.
  for (auto& holder : holders) ASSERT_TRUE(holder->answer_head().starts_with("HTTP/1.1 200")) << holders.size();

  // Repeated with a new client each time, so the one free place must also become available again
  // after a request has used it.
  for (int request = 0; request < 3; ++request) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(10, 0);
    auto response = client.Get(server->address_for(audio).substr(server->origin().size()));
    ASSERT_TRUE(response) << "request " << request << ": " << httplib::to_string(response.error());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), 10'000u);
  }
}

// Under a flood the loop accepts newcomers as soon as it has read what its last poll reported; a
// head that arrived meanwhile must be read before its connection is pushed out for a newcomer.
// Two requests hold the loop in the file check while the test arranges, in turn, a newcomer
// waiting and the normal request's head arriving just before that newcomer is accepted.
TEST(MediaServerHouse, AHeadThatArrivedIsReadBeforeItsConnectionIsPushedOut) {
  test::TempFolder folder;
  const fs::path audio = folder.write("audio/short.wav", numbered_bytes(10'000));
  for (const char* gate : {"gate1.wav", "gate2.wav"}) {
    // The gate files are this large so that their answers, which nobody reads, stay unfinished.
    // Both connections thereby keep their places, and the normal one is left as the candidate to
    // be pushed out.
    fs::resize_file(folder.write(std::string("audio/") + gate, ""), std::uintmax_t{64} << 20);
  }
  // Holds the server's loop inside the predicate: `entered` tells the test that the loop has
  // arrived and `released` lets it go on. A path can be checked more than once, so `passed` lets
  // the first check alone stop here; setting a promise twice would throw.
  struct Gate {
    std::atomic<bool> passed{false};
    std::promise<void> entered, released;
  } gates[2];
  ConnectionLimits limits;
  // Room for exactly the normal connection and the two gate connections, so the newcomer, the
  // fourth, forces the server to choose one to drop. The long limits below keep timeouts from
  // making that choice.
  limits.max_connections = 3;
  limits.head_deadline = limits.head_silence = limits.send_stall = std::chrono::minutes(2);
  auto started = MediaServer::start(
      [&, root = folder.path() / "audio"](const fs::path& path) {
        for (int i = 0; i < 2; ++i) {
          if (path.filename() == "gate" + std::to_string(i + 1) + ".wav" && !gates[i].passed.exchange(true)) {
            gates[i].entered.set_value();
            // The wait is bounded so that a test which returns early, without releasing the gate,
            // does not leave the server's thread stuck when the server is stopped.
            gates[i].released.get_future().wait_for(std::chrono::seconds(30));
          }
        }
        return path_is_within(path, root);
      },
      limits);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto& server = *started;
  const auto request = [&](const fs::path& file) {
    return "GET " + server->address_for(file).substr(server->origin().size()) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
  };
  // To be called once for each gate, since a promise gives out its future a single time.
  const auto wait_entered = [&](Gate& gate) {
    return gate.entered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  // The normal request's connection first, so that it is the oldest one still reading a head.
  RawConnection normal(server->port());
  RawConnection first(server->port());
  RawConnection second(server->port());
  // Lets the loop accept all three connections while it is idle, so that their ages are settled
  // before the first gate holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(first.send(request(folder.path() / "audio/gate1.wav")));
  ASSERT_TRUE(wait_entered(gates[0]));
  // While the loop checks the first file: the second head and a newcomer, for one poll.
  ASSERT_TRUE(second.send(request(folder.path() / "audio/gate2.wav")));
  // The connection is completed by the system's listen queue even though the loop is held, and it
  // waits there to be accepted.
  RawConnection newcomer(server->port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gates[0].released.set_value();
  // Entering the second gate proves that the poll which reported the second head has already taken
  // place, so the normal head sent next cannot have been part of it.
  ASSERT_TRUE(wait_entered(gates[1]));
  // While the loop checks the second file, after that poll: the normal head.
  ASSERT_TRUE(normal.send(request(audio)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gates[1].released.set_value();
  // Had the loop accepted the newcomer on the strength of that older poll, the normal connection
  // would have been dropped with its request unread and this head would be empty.
  EXPECT_TRUE(normal.answer_head().starts_with("HTTP/1.1 200"));
}

// A reader far slower than the socket buffers fill, which yet never pauses as long as the send
// limit: the whole answer arrives. Scaled from 100 KB/s against 5 s to 400 KB/s against 2 s; the
// buffers (about 4 MiB) would take over 3 s to empty before the next write.
TEST(MediaServerHouse, ASlowButSteadyReaderGetsTheWholeAnswer) {
  test::TempFolder folder;
  const fs::path recording = folder.write("audio/long.wav", "");
  constexpr std::uintmax_t kSize = std::uintmax_t{8} << 20;
  fs::resize_file(recording, kSize);
  ConnectionLimits limits;
  limits.send_stall = std::chrono::milliseconds(2000);
  auto started = MediaServer::start(
      [root = folder.path() / "audio"](const fs::path& path) { return path_is_within(path, root); }, limits);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto& server = *started;
  RawConnection reader(server->port());
  ASSERT_TRUE(reader.send("GET " + server->address_for(recording).substr(server->origin().size()) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n"));
  ASSERT_TRUE(reader.answer_head().starts_with("HTTP/1.1 200"));
  std::uintmax_t received = 0;
  // 16 KiB every 40 ms is about 400 KB/s, so the 8 MiB take 512 full reads and some 20 seconds,
  // far beyond the 2-second limit. That limit must therefore count the time without progress, not
  // the whole answer. The loop also ends on a close or a silence, which leaves `received` short.
  for (long got; received < kSize && (got = reader.receive(16 * 1024, std::chrono::seconds(30))) > 0;) {
    received += static_cast<std::uintmax_t>(got);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_EQ(received, kSize);
}

// A range that cannot be understood, runs backwards or uses another unit is ignored, and the file
// is sent whole with 200. A well-formed range past the end, in contrast, gets 416.
TEST_F(MediaServerOverLoopback, AMalformedRangeIsAnsweredWhole) {
  for (const char* range : {"bytes=abc", "bytes=5-2", "items=0-1"}) {
    auto response = client->Get(path_of(server->address_for(audio)), {{"Range", range}});
    ASSERT_TRUE(response) << range;
    EXPECT_EQ(response->status, 200) << range;
    EXPECT_EQ(response->body, content) << range;
  }
}

// Passing the predicate is not enough. Opening a pipe that has no writer can block, so it must be
// refused quickly, and a file exchanged after its check must not be followed to its new target.
TEST(MediaServerFiles, AFifoOrAPathSwappedAfterTheCheckIsNotServed) {
  test::TempFolder folder;
  const fs::path audio = folder.write("audio/take.wav", "audio");
  const fs::path secret = folder.write("other/secret.wav", "secret");
  const fs::path fifo = folder.path() / "audio" / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path root = folder.path() / "audio";
  // Zero leaves the swap off, so the request for the pipe passes through the predicate without
  // using up the count. It is atomic because the predicate runs on the server's side while the
  // test sets it.
  std::atomic<int> checks_until_swap{0};
  // The last check of the path swaps the file for a link to a file outside, as a racing local
  // user would between the check and the open.
  auto started = MediaServer::start([&](const fs::path& path) {
    // Judged before the swap, so the predicate still reports the path as admitted; the refusal has
    // to come from how the server opens the file.
    const bool inside = path_is_within(path, root);
    if (checks_until_swap > 0 && --checks_until_swap == 0) {
      fs::remove(audio);
      fs::create_symlink(secret, audio);
    }
    return inside;
  });
  ASSERT_TRUE(started.ok());
  httplib::Client client("127.0.0.1", (*started)->port());
  client.set_read_timeout(4, 0);
  auto pipe = client.Get((*started)->address_for(fifo).substr((*started)->origin().size()));
  // With a server stuck on opening the pipe, the client's 4 seconds would run out and there would
  // be no response at all.
  ASSERT_TRUE(pipe);
  EXPECT_GE(pipe->status, 400);

  checks_until_swap = 2;  // the nearly resolved path, then the resolved one
  auto swapped = client.Get((*started)->address_for(audio).substr((*started)->origin().size()));
  ASSERT_TRUE(swapped);
  EXPECT_GE(swapped->status, 400);
  EXPECT_EQ(swapped->body.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace corvel::shell
