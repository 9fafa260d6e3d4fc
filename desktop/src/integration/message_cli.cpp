/*
 * Carries one command-line request to the running instance and prints what comes back. `run`
 * parses the arguments, reads the key from input for SET_AUTH, checks the texts and then tries the
 * socket. If no instance takes the connection, a CAPTURE starts one and asks again, while other
 * types go to the `answer_here` callback. The key must be added before `check_text`, and that
 * check must pass before the payload becomes JSON. Answers from the socket leave through `finish`,
 * which also sets the exit code.
 */
#include "integration/message_cli.hpp"

#include "core/instance_channel.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

namespace shotharbor::message_cli {

namespace {

using Json = nlohmann::json;

// A started instance opens its socket within a few seconds.
constexpr auto INSTANCE_START_WAIT = std::chrono::seconds(10);
// A socket that does not take the connection at once has no instance behind it.
constexpr auto RUNNING_INSTANCE_WAIT = std::chrono::milliseconds(0);

// The bare text: the host hands standard error to the browser as it is.
void print_error(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

int finish(const nlohmann::ordered_json& answer) {
  // An answer without "ok" counts as a failure.
  if (answer.value("ok", false)) {
    const auto data = answer.find("data");
    if (data != answer.end() && !data->is_null()) {
      // With the default handler, dump throws on text that is not UTF-8; `replace` writes a
      // substitute character instead. The indent of -1 keeps the output on one line.
      const std::string text = data->dump(-1, ' ', false, Json::error_handler_t::replace);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
    }
    return 0;
  }
  const auto error = answer.find("error");
  print_error(error != answer.end() && error->is_string() ? error->get<std::string>() : "the request failed");
  return 1;
}

namespace {

std::expected<std::string, std::string> read_all(std::FILE* in) {
  std::string input;
  std::array<char, 4096> chunk{};
  while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in)) {
    input.append(chunk.data(), got);
    // Tested after every chunk, so endless input is refused after at most 4096 bytes beyond the
    // limit. A final line feed counts towards the limit, as it is removed only later.
    if (input.size() > MAX_KEY_INPUT) return std::unexpected(std::string("The API key is too long"));
  }
  return input;
}

// Two separate times apply: `wait` is for reaching the instance, and `answer_wait` is for its
// reply once it has the request.
std::expected<Json, instance_channel::SendFailure> ask_instance(const native_messages::Payload& payload,
                                                                std::chrono::milliseconds wait) {
  auto path = instance_channel::socket_path();
  if (!path) return std::unexpected(instance_channel::SendFailure{path.error()});
  const Json request{{"type", "native-message"}, {"payload", native_messages::to_json(payload)}};
  return instance_channel::send(*path, request, wait, answer_wait(payload.type));
}

// Only a hint: a socket file can outlive its instance, so `run` still handles a connection nobody
// takes.
bool instance_listens() {
  auto path = instance_channel::socket_path();
  std::error_code ignored;
  return path && std::filesystem::exists(*path, ignored);
}

std::expected<void, std::string> start_instance() {
  std::error_code error;
  // Starts the same program file that is running now, independent of the working directory and of
  // how it was called.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return platform::spawn_detached({self.string(), {"--autostart"}});
}

}  // namespace

std::expected<native_messages::Payload, std::string> parse_arguments(const std::vector<std::string>& args) {
  // Maps each option to the payload member it fills, so the loop below needs no branch per option.
  static const std::array<std::pair<std::string_view, std::optional<std::string> native_messages::Payload::*>, 3>
      NAMES{{{"--type", &native_messages::Payload::captureType},
             {"--api-base", &native_messages::Payload::apiBase},
             {"--web-base", &native_messages::Payload::webBase}}};
  // args[0] is the program's path, so the shortest valid call has three entries.
  if (args.size() < 3 || args[1] != "--message") {
    return std::unexpected(std::string("usage: shotharbor-desktop --message TYPE [--name value]..."));
  }
  native_messages::Payload payload{.type = args[2]};
  // Names and values come in pairs from index 3. For "--type" at 3 its value is at 4 and the next
  // name at 5. Because values are never looked up as names, "--type --api-base" sets the type to
  // "--api-base".
  for (std::size_t i = 3; i < args.size(); i += 2) {
    const auto name = std::ranges::find(NAMES, std::string_view(args[i]), [](const auto& entry) { return entry.first; });
    if (name == NAMES.end()) return std::unexpected(fmt::format("unknown argument {}", args[i]));
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", args[i]));
    auto& field = payload.*(name->second);
    // Tests whether the optional is set, not whether its text is empty, so an empty first value
    // still makes a second one fail.
    if (field) return std::unexpected(fmt::format("{} is given twice", args[i]));
    field = args[i + 1];
  }
  return payload;
}

std::expected<void, std::string> check_text(const native_messages::Payload& payload) {
  // JSON carries text only: a byte that is not UTF-8 would be replaced (a
  // key stored that is not the one given) or make the writer throw.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"The message type", nullptr}, {"--type", &payload.captureType}, {"--api-base", &payload.apiBase},
      {"--web-base", &payload.webBase}, {"The API key", &payload.apiKey}};
  for (const auto& [name, field] : fields) {
    // The null entry stands for `type`, which is a plain string and has no optional to point to.
    // Options that were not given are skipped.
    const std::string* text = field == nullptr ? &payload.type : (*field ? &**field : nullptr);
    if (text != nullptr && !utf8::is_valid(*text)) return std::unexpected(fmt::format("{} is not valid UTF-8", name));
  }
  return {};
}

std::expected<std::string, std::string> key_from_input(std::string_view input) {
  // Only one line feed goes: "abc\n" becomes "abc", but "abc\r\n" leaves a carriage return, which
  // is refused below.
  if (input.ends_with('\n')) input.remove_suffix(1);
  // Taken as unsigned char, so the bytes of non-ASCII UTF-8 text, 0x80 and up, are not negative
  // and do not fall below 0x20.
  if (std::ranges::any_of(input, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::unexpected(std::string("The API key holds control characters"));
  }
  return std::string(input);
}

std::chrono::milliseconds answer_wait(std::string_view type) {
  // The host waits 10 s, 60 s and 10 min.
  if (type == "SET_AUTH") return std::chrono::seconds(50);
  if (type == "CAPTURE") return std::chrono::minutes(9);
  // The margins below the host's waits are 2 s here, 10 s for SET_AUTH and 1 min for CAPTURE.
  return std::chrono::seconds(8);
}

int run(const std::vector<std::string>& args, const AnswerHere& answer_here, std::FILE* in) {
  auto payload = parse_arguments(args);
  if (!payload) {
    print_error(payload.error());
    return 1;
  }
  // Input is read for this type alone; any other request would otherwise block on a standard input
  // that its caller keeps open.
  if (payload->type == "SET_AUTH") {
    auto input = read_all(in);
    auto key = input ? key_from_input(*input) : std::unexpected(input.error());
    if (!key) {
      print_error(key.error());
      return 1;
    }
    payload->apiKey = std::move(*key);
  }
  if (auto checked = check_text(*payload); !checked) {
    print_error(checked.error());
    return 1;
  }
  if (instance_listens()) {
    auto answer = ask_instance(*payload, RUNNING_INSTANCE_WAIT);
    if (answer) return finish(*answer);
    // Once the instance has the request it may be storing the key or taking
    // the screenshot: answering here as well would do it twice.
    if (answer.error().connected) {
      print_error(answer.error().text);
      return 1;
    }
    // Nobody took the connection: the instance is gone, answer here.
  }
  // A capture needs a running instance, so it is the one type that starts one. The longer wait
  // gives the new process time to open its socket.
  if (payload->type == "CAPTURE") {
    if (auto started = start_instance(); !started) {
      print_error("Could not start ShotHarbor: " + started.error());
      return 1;
    }
    auto answer = ask_instance(*payload, INSTANCE_START_WAIT);
    if (!answer) {
      // If the connection was made, the instance did start and its own error is shown; the prefix
      // is for the case where it was never reached.
      print_error(answer.error().connected ? answer.error().text : "ShotHarbor did not start: " + answer.error().text);
      return 1;
    }
    return finish(*answer);
  }
  return answer_here(*payload);
}

}  // namespace shotharbor::message_cli
