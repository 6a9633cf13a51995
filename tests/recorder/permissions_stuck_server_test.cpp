// The permission checks against an audio server that accepts the connection and then says
// nothing: they run on the page's main thread, so they must answer within their own limit.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "permissions/permissions.h"
#include "runtime/unique_fd.h"
#include "support/temp_folder.h"

namespace corvel::permissions {
namespace {

using namespace std::chrono_literals;

// A listening socket whose connections are accepted by the kernel and never read.
class SilentAudioServer {
 public:
  SilentAudioServer() : path_(folder_.path() / "native") {
    socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(socket_.get(), 16) == 0;
    const char* previous = std::getenv("PULSE_SERVER");
    if (previous) previous_ = previous;
    ::setenv("PULSE_SERVER", ("unix:" + path_.string()).c_str(), 1);
  }
  ~SilentAudioServer() {
    if (previous_) {
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  bool bound() const { return bound_; }

 private:
  test::TempFolder folder_;
  std::filesystem::path path_;
  runtime::UniqueFd socket_;
  bool bound_ = false;
  std::optional<std::string> previous_;
};

// Runs `check` on its own thread; none when it has not answered within a generous while (the
// stuck call is left behind: it holds nothing the rest of the run needs).
template <class T>
std::optional<T> answer_of(std::function<T()> check) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  std::thread([promise, check] { promise->set_value(check()); }).detach();
  if (answer.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

TEST(PermissionsOnAStuckAudioServer, EachCheckAnswersDeniedWithinItsLimit) {
  SilentAudioServer server;
  ASSERT_TRUE(server.bound());
  const auto microphone = answer_of<std::string>(check_microphone);
  ASSERT_TRUE(microphone.has_value()) << "check_microphone is still waiting";
  EXPECT_EQ(*microphone, "denied");
  const auto all = answer_of<std::string>([] { return check_all_permissions().microphone; });
  ASSERT_TRUE(all.has_value()) << "check_all_permissions is still waiting";
  EXPECT_EQ(*all, "denied");
  const auto screen = answer_of<bool>(screen_recording_allowed);
  ASSERT_TRUE(screen.has_value()) << "screen_recording_allowed is still waiting";
  EXPECT_FALSE(*screen);
}

}  // namespace
}  // namespace corvel::permissions
