/*
 * Drives a PulseAudio server for the tests through command-line tools and reads back what they
 * print. `run` starts a program, collects its output and records a test failure when it goes
 * wrong; the device, playback and conversion helpers are built on it. VirtualDevices remembers the
 * modules it loads and unloads them when it is destroyed. ServerAddress swaps the PULSE_SERVER
 * variable for its own lifetime, which affects the whole process.
 */
#include "recorder/pulse_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <cstring>
#include <sstream>
#include <thread>

#include "runtime/child.h"

namespace corvel::recorder::testing {

namespace {

// A read interrupted by a signal is tried again; end of file and other errors both end the loop
// with the text gathered so far.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// Double quotes are stripped along with blanks, so ` "x"` gives `x`; text made of nothing else
// gives an empty string.
std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\"");
  const auto last = text.find_last_not_of(" \t\"");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The value after `key` on a line such as "\tSource: 3" or "\t\tapplication.name = \"x\"".
std::optional<std::string> value_of(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  // The key must be the first thing on the line after its indent. "\tSource: 3" matches "Source:"
  // and gives "3", while a line with other words before the key gives none.
  if (at == std::string::npos || line.find_first_not_of("\t ") != at) return std::nullopt;
  return trim(line.substr(at + key.size()));
}

// The first two fields of each line are the index and the name; the rest of the line is ignored.
std::map<std::string, std::string> source_names_by_index() {
  std::map<std::string, std::string> names;
  std::istringstream lines(run("pactl", {"list", "short", "sources"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    names[index] = name;
  }
  return names;
}

}  // namespace

ServerAddress::ServerAddress(const char* address) {
  // Copied before setenv, which may invalidate the text getenv returned.
  if (const char* saved = std::getenv("PULSE_SERVER")) saved_ = saved;
  ::setenv("PULSE_SERVER", address, 1);
}

ServerAddress::~ServerAddress() {
  if (saved_) {
    ::setenv("PULSE_SERVER", saved_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

std::string run(const std::string& program, const std::vector<std::string>& arguments) {
  runtime::ChildOptions options;
  // The child's error messages go straight to the test's own output and stay out of the returned
  // text.
  options.stderr_mode = runtime::Stdio::inherit;
  auto child = runtime::Child::spawn(program, arguments, options);
  if (!child.ok()) {
    ADD_FAILURE() << program << ": " << child.error();
    return "";
  }
  // Read to the end before waiting: a child that fills the pipe would otherwise block on writing
  // and never exit.
  const std::string output = read_all(child->stdout_fd());
  auto status = child->wait();
  // A bad exit marks the test as failed but does not stop it; the output is still returned.
  if (!status.ok() || status->code() != 0) {
    ADD_FAILURE() << program << " " << ::testing::PrintToString(arguments) << " ended with "
                  << (status.ok() ? status->text() : status.error());
  }
  return output;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is looked at, so it runs at least once. The limit is
  // checked only between tries and does not interrupt a slow condition.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string unique_name(std::string_view what) {
  static std::atomic<int> counter{0};
  // The process id keeps names of test programs running at once apart, the counter those within
  // one process: "plugged" may become "test4711_plugged0".
  return "test" + std::to_string(::getpid()) + "_" + std::string(what) + std::to_string(counter++);
}

VirtualDevices::~VirtualDevices() {
  // In reverse order, so a source is removed before the sink whose monitor it reads.
  for (auto module = modules_.rbegin(); module != modules_.rend(); ++module) {
    run("pactl", {"unload-module", std::to_string(*module)});
  }
}

// Builds a microphone from a null sink and a source that reads the sink's monitor: what is played
// to the sink is what the microphone hears.
VirtualDevices::Microphone VirtualDevices::add_microphone(const std::string& description,
                                                          const std::string& format, const std::string& source) {
  Microphone microphone;
  microphone.sink = unique_name("sink");
  microphone.source = source;
  std::vector<std::string> sink_arguments{"sink_name=" + microphone.sink};
  // The inner quotes keep a description with spaces together as one property value.
  std::vector<std::string> source_arguments{"source_name=" + microphone.source,
                                            "master=" + microphone.sink + ".monitor",
                                            "source_properties='device.description=\"" + description + "\"'"};
  std::istringstream formats(format);
  // Each word of the format goes to both modules, so sink and source are asked for the same one.
  for (std::string word; formats >> word;) {
    sink_arguments.push_back(word);
    source_arguments.push_back(word);
  }
  // The sink comes first, because the source names its monitor as master.
  load("module-null-sink", sink_arguments);
  microphone.source_module = load("module-remap-source", source_arguments);
  return microphone;
}

std::uint32_t VirtualDevices::load(const std::string& module, const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"load-module", module};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::string index = run("pactl", command);
  // pactl prints the index of the new module. If the output holds no number, std::stoul throws and
  // nothing is recorded.
  modules_.push_back(static_cast<std::uint32_t>(std::stoul(index)));
  return modules_.back();
}

void VirtualDevices::unload(std::uint32_t module) {
  run("pactl", {"unload-module", std::to_string(module)});
  // Forgotten here so that the destructor does not unload it a second time.
  std::erase(modules_, module);
}

// Reads the listing as blocks that each begin with a "Source Output #" line. Fields fill the
// current block, and a block is kept only if its process id is this process's, so streams of other
// programs are left out.
std::vector<RecordStream> own_record_streams() {
  const auto names = source_names_by_index();
  const std::string own_pid = std::to_string(::getpid());
  std::vector<RecordStream> streams;
  std::optional<RecordStream> current;
  bool own = false;
  auto close_block = [&] {
    if (current && own) streams.push_back(*current);
    current.reset();
    own = false;
  };
  std::istringstream lines(run("pactl", {"list", "source-outputs"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Source Output #")) {
      close_block();
      current.emplace();
    } else if (!current) {
      // Lines before the first header belong to no stream.
      continue;
    } else if (auto source = value_of(line, "Source:")) {
      // A source missing from the name table is reported by its index instead.
      current->source = names.count(*source) ? names.at(*source) : *source;
    } else if (auto spec = value_of(line, "Sample Specification:")) {
      current->sample_spec = *spec;
    } else if (auto application = value_of(line, "application.name =")) {
      current->application = *application;
    } else if (auto pid = value_of(line, "application.process.id =")) {
      own = *pid == own_pid;
    }
  }
  // The last block has no header after it to close it.
  close_block();
  return streams;
}

// Returns only once paplay has ended, because `run` waits for it.
void play(const std::filesystem::path& file, const std::string& sink) {
  run("paplay", {"--device=" + sink, file.string()});
}

std::filesystem::path speak(const std::string& text, const std::filesystem::path& folder) {
  const auto file = folder / (unique_name("speech") + ".wav");
  run("espeak-ng", {"-w", file.string(), text});
  return file;
}

std::vector<std::int16_t> pcm16k_of(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto raw = folder / (unique_name("reference") + ".raw");
  // Converts to raw 16 kHz mono samples of 16 bits, with no header, so the file's bytes can be
  // copied straight into the vector.
  run("sox", {file.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // Two bytes make one sample and an odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace corvel::recorder::testing
