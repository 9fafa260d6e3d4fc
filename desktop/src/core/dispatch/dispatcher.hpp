#pragma once
// The page's named commands: exact name lookup, argument decoding by key, and
// running each command on the main thread or as a task, with one reply.

#include "core/dispatch/args.hpp"
#include "core/app_handle.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shotharbor::commands {

// How a call ends: the page's promise resolves with the value or rejects with
// the text, unchanged.
using Outcome = std::expected<Json, std::string>;
using Reply = std::function<void(Outcome)>;

// Main: done on the main thread before the call returns (short work only).
// Task: done on a task runtime thread (blocking work: tools, the network).
// Async: begun on the main thread without waiting there; the work answers
// later, from any thread (requests handed to an owner that takes them in
// order, such as the recording's).
enum class Runs { Main, Task, Async };

struct Command {
  std::string name;
  Runs runs;
  // Decodes the arguments and does the work; the first bad argument ends the
  // call before the work runs.
  std::function<Outcome(const Json& args, AppHandle& app)> run;
  // For Runs::Async, in place of `run`: decodes and begins the work, which
  // answers through the reply exactly once.
  std::function<void(const Json& args, AppHandle& app, Reply reply)> begin;
};

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle& app) : app_(app) {}

  void add(Command command);

  // False when `name` is no command: the reply is untouched and the caller
  // rejects the call itself. Otherwise the reply is answered exactly once,
  // with an error text when the work throws: before returning for
  // main-thread commands, later and on the main thread for tasks and async
  // work. Work that lets go of its answer unused (dropped unrun at quit, or
  // cut short by a throw) is answered from the thread that let go, so
  // `reply` must be callable from any thread.
  bool dispatch(std::string_view name, Json args, Reply reply);

  std::size_t size() const { return commands_.size(); }
  bool contains(std::string_view name) const { return commands_.contains(std::string(name)); }

 private:
  AppHandle& app_;
  std::unordered_map<std::string, Command> commands_;
};

namespace detail {

inline Outcome to_outcome(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Json(nullptr);
}

template <class T>
Outcome to_outcome(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Json(std::move(*result));
}

template <class... A, std::size_t... I>
std::expected<std::tuple<A...>, std::string> decode_all(const ArgReader& reader,
                                                        const std::array<std::string_view, sizeof...(A)>& keys,
                                                        std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> slots;
  std::optional<std::string> error;
  (
      [&] {
        if (error) return;
        auto value = ArgDecoder<A>::decode(reader, keys[I]);
        if (value) {
          std::get<I>(slots) = std::move(*value);
        } else {
          error = std::move(value.error());
        }
      }(),
      ...);
  if (error) return std::unexpected(std::move(*error));
  return std::tuple<A...>{std::move(*std::get<I>(slots))...};
}

}  // namespace detail

// Builds a table entry from a plain function
//   std::expected<R, std::string> work(AppHandle&, A1, A2, ...)
// whose parameters are decoded from the keys given, in that order.
template <class R, class... A>
Command command(std::string name, Runs runs, std::expected<R, std::string> (*work)(AppHandle&, A...),
                std::array<std::string_view, sizeof...(A)> keys = {}) {
  return Command{name, runs, [name, work, keys](const Json& args, AppHandle& app) -> Outcome {
                   ArgReader reader(name, args);
                   auto decoded = detail::decode_all<std::decay_t<A>...>(reader, keys, std::index_sequence_for<A...>{});
                   if (!decoded) return std::unexpected(std::move(decoded.error()));
                   return detail::to_outcome(std::apply(
                       [&](auto&&... values) { return work(app, std::forward<decltype(values)>(values)...); },
                       std::move(*decoded)));
                 }};
}

// The same for work that answers later:
//   void work(AppHandle&, std::function<void(std::expected<R, std::string>)>, A1, A2, ...)
template <class R, class... A>
Command async_command(std::string name,
                      void (*work)(AppHandle&, std::function<void(std::expected<R, std::string>)>, A...),
                      std::array<std::string_view, sizeof...(A)> keys = {}) {
  return Command{name, Runs::Async, nullptr, [name, work, keys](const Json& args, AppHandle& app, Reply reply) {
                   ArgReader reader(name, args);
                   auto decoded = detail::decode_all<std::decay_t<A>...>(reader, keys, std::index_sequence_for<A...>{});
                   if (!decoded) {
                     reply(std::unexpected(std::move(decoded.error())));
                     return;
                   }
                   std::function<void(std::expected<R, std::string>)> answer =
                       [reply = std::move(reply)](std::expected<R, std::string> result) {
                         reply(detail::to_outcome(std::move(result)));
                       };
                   std::apply([&](auto&&... values) { work(app, std::move(answer), std::forward<decltype(values)>(values)...); },
                              std::move(*decoded));
                 }};
}

// The text the page receives for a name that is no command.
std::string unknown_command(std::string_view name);

}  // namespace shotharbor::commands
