#include "core/instance_channel.hpp"

#include "core/task_runtime.hpp"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace shotharbor::instance_channel {
namespace {

namespace fs = std::filesystem;

// The connections are served on the fixture's runtime, which outlives the
// servers of each test.
class InstanceChannel : public testing::Test {
 protected:
  asio::any_io_executor runtime() { return tasks_.executor(); }
  asio::any_io_executor blocking() { return tasks_.blocking_executor(); }

 private:
  TaskRuntime tasks_;
};

fs::path fresh_socket_path() {
  static int counter = 0;
  auto folder = fs::temp_directory_path() / ("channel-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  fs::create_directories(folder);
  return folder / "instance.sock";
}

TEST_F(InstanceChannel, RequestReachesTheInstanceAndItsAnswerComesBack) {
  const auto path = fresh_socket_path();
  std::atomic<int> calls = 0;
  auto server = Server::start(path, runtime(), [&](const nlohmann::json& request) {
    ++calls;
    return nlohmann::json{{"ok", true}, {"echo", request}};
  });
  ASSERT_TRUE(server.has_value()) << server.error();
  nlohmann::json request{{"type", "open"}, {"urls", {"file:///tmp/a b.png"}}};
  auto reply = send(path, request, std::chrono::seconds(2));
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ((*reply)["echo"], request);

  // A second server on the same socket is refused while the first answers.
  auto second = Server::start(path, runtime(), [](const nlohmann::json&) { return nlohmann::json::object(); });
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(calls, 1);
}

// Thousands of files selected in a file manager: more than one request may
// carry, and none may be lost.
TEST_F(InstanceChannel, PathsPastTheRequestLimitAreAllHandedOver) {
  const auto path = fresh_socket_path();
  std::mutex mutex;
  std::vector<std::string> received;
  auto server = Server::start(path, runtime(), [&](const nlohmann::json& request) {
    std::lock_guard lock(mutex);
    for (const auto& url : request.at("urls")) received.push_back(url.get<std::string>());
    return nlohmann::json{{"ok", true}};
  });
  ASSERT_TRUE(server.has_value()) << server.error();
  std::vector<std::string> urls;
  std::size_t total = 0;
  // Quotes and a backslash grow as JSON writes them.
  for (int i = 0; total < 3 * 1024 * 1024; ++i) {
    urls.push_back("file:///home/user/Pictures/\"shots\"\\" + std::string(200, 'x') + std::to_string(i) + ".png");
    total += urls.back().size();
  }
  auto handed = send_open(path, urls, std::chrono::seconds(5));
  ASSERT_TRUE(handed.has_value()) << handed.error().text;
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, urls);
}

// An instance played by hand: each connection in turn gets the next of
// `answers` ("ok", "refuse", or "drop": read the request, close without an
// answer); after the last one it stops listening.
class ScriptedInstance {
 public:
  ScriptedInstance(const fs::path& path, std::vector<std::string> answers) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string& answer = answers[i];
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) break;
        std::string line;
        char buffer[65536];
        ssize_t got;
        while (line.find('\n') == std::string::npos && (got = read(fd, buffer, sizeof buffer)) > 0) {
          line.append(buffer, static_cast<std::size_t>(got));
        }
        // Gone before the last answer leaves, so the next request finds no one.
        if (i + 1 == answers.size()) close(std::exchange(listener_, -1));
        const std::string reply = answer == "ok"       ? R"({"ok":true})" "\n"
                                  : answer == "refuse" ? R"({"ok":false,"error":"the running instance is busy"})" "\n"
                                                       : "";
        if (!reply.empty()) {
          EXPECT_EQ(write(fd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        }
        close(fd);
      }
      if (listener_ >= 0) close(listener_);
    });
  }
  ~ScriptedInstance() { thread_.join(); }

 private:
  int listener_ = -1;
  std::thread thread_;
};

// A hand-over that stops partway says how far it got: what the instance
// confirmed, and what it took without answering (it may be opening those).
TEST_F(InstanceChannel, AHandOverThatStopsPartwaySaysHowFarItGot) {
  std::vector<std::string> urls;
  for (std::size_t total = 0; total < 5 * 1024 * 1024 / 2; total += urls.back().size()) {
    urls.push_back("file:///home/user/Pictures/" + std::string(200, 'x') + std::to_string(urls.size()) + ".png");
  }
  std::vector<std::size_t> batches;
  for (const auto& request : open_requests(urls)) batches.push_back(request["urls"].size());
  ASSERT_EQ(batches.size(), 3u);
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::size_t taken;
    std::size_t unsure;
    std::string text;
  };
  const Case cases[] = {
      {"refused", {"ok", "refuse"}, batches[0], 0, "the running instance is busy"},
      {"taken unanswered", {"ok", "drop"}, batches[0], batches[1],
       "the running instance did not answer: connection closed"},
      {"gone", {"ok", "ok"}, batches[0] + batches[1], 0, "the running instance does not answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = fresh_socket_path();
    std::expected<void, OpenFailure> handed;
    {
      ScriptedInstance instance(path, c.answers);
      handed = send_open(path, urls, std::chrono::milliseconds(300));
    }
    ASSERT_FALSE(handed);
    EXPECT_TRUE(handed.error().text.starts_with(c.text)) << handed.error().text;
    EXPECT_EQ(handed.error().taken, c.taken);
    EXPECT_EQ(handed.error().unsure, c.unsure);
  }
}

TEST_F(InstanceChannel, SocketLeftByADeadInstanceIsReplaced) {
  const auto path = fresh_socket_path();
  {
    // Bound and closed without unlinking: what a crash leaves behind.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  auto server = Server::start(path, runtime(), [](const nlohmann::json&) { return nlohmann::json{{"ok", true}}; });
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_TRUE(send(path, {{"type", "present"}}, std::chrono::seconds(2)).has_value());
}

TEST_F(InstanceChannel, ASenderWaitsForAnInstanceThatIsStillStarting) {
  const auto path = fresh_socket_path();
  std::unique_ptr<Server> server;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server = std::move(*Server::start(path, runtime(), [](const nlohmann::json&) {
      return nlohmann::json{{"ok", true}};
    }));
  });
  auto reply = send(path, {{"type", "present"}}, std::chrono::seconds(5));
  late.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ((*reply)["ok"], true);
}

TEST_F(InstanceChannel, NoInstanceIsAnErrorAfterTheWait) {
  auto reply = send(fresh_socket_path(), {{"type", "present"}}, std::chrono::milliseconds(200));
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().text.find("does not answer"), std::string::npos) << reply.error().text;
  EXPECT_FALSE(reply.error().connected);
}

// A connection to `path` that sends nothing; -1 when it was not taken.
int idle_connection(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Expects the instance to end each connection within `wait`; closes them.
void expect_ended_by_instance(const std::vector<int>& connections, std::chrono::milliseconds wait) {
  for (int fd : connections) {
    pollfd poller{fd, POLLIN, 0};
    char byte;
    EXPECT_TRUE(poll(&poller, 1, static_cast<int>(wait.count())) == 1 && read(fd, &byte, 1) <= 0);
    close(fd);
  }
}

// A server answering ok, with `count` idle connections to it.
std::pair<std::unique_ptr<Server>, std::vector<int>> server_with_idle_connections(asio::any_io_executor runtime,
                                                                                  const fs::path& path, int count) {
  auto server = Server::start(path, std::move(runtime), [](const nlohmann::json&) {
    return nlohmann::json{{"ok", true}};
  });
  EXPECT_TRUE(server.has_value()) << server.error();
  std::vector<int> idle;
  for (int i = 0; i < count; ++i) idle.push_back(idle_connection(path));
  EXPECT_EQ(std::ranges::count(idle, -1), 0) << "not every connection was taken";
  return {server ? std::move(*server) : nullptr, idle};
}

TEST_F(InstanceChannel, IdleConnectionsDoNotHoldUpARequestAndAreEndedSoon) {
  const auto path = fresh_socket_path();
  auto [server, idle] = server_with_idle_connections(runtime(), path, 50);
  auto reply = send(path, {{"type", "present"}}, std::chrono::seconds(2));
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ((*reply)["ok"], true);
  expect_ended_by_instance(idle, std::chrono::seconds(10));
}

TEST_F(InstanceChannel, ARequestThatWaitsHoldsUpNoOther) {
  const auto path = fresh_socket_path();
  std::atomic<bool> release = false;
  auto server = Server::start(path, runtime(), [&](const nlohmann::json& request) {
    // The first request waits as a capture waits for the user.
    while (request.value("type", "") == "wait" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nlohmann::json{{"ok", true}, {"type", request.value("type", "")}};
  });
  ASSERT_TRUE(server.has_value()) << server.error();
  std::thread waiting([&] { (void)send(path, {{"type", "wait"}}, std::chrono::seconds(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto reply = send(path, {{"type", "status"}}, std::chrono::seconds(2), std::chrono::seconds(1));
  release = true;
  waiting.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ((*reply)["type"], "status");
}

// Requests that wait (captures waiting for the user) are answered on the
// blocking pool: however many wait, the runtime's timers still run.
TEST_F(InstanceChannel, WaitingRequestsLeaveTheRuntimeItsThreads) {
  const auto path = fresh_socket_path();
  std::atomic<bool> release = false;
  std::atomic<std::size_t> waiting = 0;
  auto server = Server::start(path, runtime(), blocking(), [&](const nlohmann::json&) {
    ++waiting;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nlohmann::json{{"ok", true}};
  });
  ASSERT_TRUE(server.has_value()) << server.error();
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < TaskRuntime::CONTROL_THREADS + 1; ++i) {
    senders.emplace_back([&] { (void)send(path, {{"type", "wait"}}, std::chrono::seconds(30)); });
  }
  std::promise<void> fired;
  asio::steady_timer timer(runtime(), std::chrono::milliseconds(10));
  timer.async_wait([&](const std::error_code&) { fired.set_value(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waiting < TaskRuntime::CONTROL_THREADS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release = true;
  for (auto& sender : senders) sender.join();
}

TEST_F(InstanceChannel, AKeyGivenTwiceIsNotARequest) {
  const auto path = fresh_socket_path();
  std::atomic<int> calls = 0;
  auto server = Server::start(path, runtime(), [&](const nlohmann::json&) {
    ++calls;
    return nlohmann::json{{"ok", true}};
  });
  ASSERT_TRUE(server.has_value()) << server.error();
  int fd = idle_connection(path);
  ASSERT_GE(fd, 0);
  const std::string line = R"({"type":"present","type":"open"})" "\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  pollfd poller{fd, POLLIN, 0};
  char answer[256] = {};
  ASSERT_EQ(poll(&poller, 1, 5000), 1);
  EXPECT_GT(read(fd, answer, sizeof answer - 1), 0);
  close(fd);
  EXPECT_NE(std::string(answer).find("not a JSON object"), std::string::npos) << answer;
  EXPECT_EQ(calls, 0);
}

TEST_F(InstanceChannel, StoppingEndsOpenConnections) {
  const auto path = fresh_socket_path();
  auto [server, idle] = server_with_idle_connections(runtime(), path, 3);
  server.reset();
  expect_ended_by_instance(idle, std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(InstanceChannel, GarbageGetsAnErrorNotACrash) {
  const auto path = fresh_socket_path();
  auto server = Server::start(path, runtime(), [](const nlohmann::json&) { return nlohmann::json{{"ok", true}}; });
  ASSERT_TRUE(server.has_value());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const char junk[] = "not json\n";
  ASSERT_EQ(write(fd, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
  char buffer[256] = {};
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  ASSERT_GT(got, 0);
  EXPECT_EQ(nlohmann::json::parse(std::string(buffer, static_cast<size_t>(got)))["ok"], false);
}

}  // namespace
}  // namespace shotharbor::instance_channel
