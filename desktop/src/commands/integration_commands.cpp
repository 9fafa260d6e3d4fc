// The browser extension: its setup from the onboarding, and the host
// manifests of the settings view.

#include "commands/registry.hpp"
#include "integration/extension_setup.hpp"
#include "integration/native_messages.hpp"
#include "integration/native_messaging_installer.hpp"

namespace shotharbor::commands {

// The payload as an object of three keys, or an array of the three values in
// that order. The onboarding page sends the three keys at the top level of
// the arguments instead of under `payload`; both are read.
template <>
struct ArgDecoder<extension_setup::Payload> {
  // Brings the accepted shapes into one object, `fields`, then decodes the three values from it in
  // order. The first value that fails ends the decoding with its own error.
  static std::expected<extension_setup::Payload, std::string> decode(const ArgReader& reader, std::string_view key) {
    static constexpr std::array<std::string_view, 3> FIELDS{"browserIds", "installNativeMessaging", "openStorePages"};
    Json fields = Json::object();
    if (const Json* value = reader.find(key)) {
      // The length must match exactly: [["a"], true, false] becomes browserIds ["a"],
      // installNativeMessaging true and openStorePages false, while an array of two values is
      // refused as invalid.
      if (value->is_array() && value->size() == FIELDS.size()) {
        for (std::size_t i = 0; i < FIELDS.size(); ++i) fields[std::string(FIELDS[i])] = (*value)[i];
      } else if (value->is_object()) {
        fields = *value;
      } else {
        return std::unexpected(reader.invalid(key, "an object or an array of three values", *value));
      }
    } else if (reader.find(FIELDS[0]) != nullptr) {
      // The presence of browserIds alone selects this form. The other two keys are copied only if
      // they were sent, so an absent one is left for the bool decoder below to judge.
      for (auto field : FIELDS) {
        if (const Json* value = reader.find(field)) fields[std::string(field)] = *value;
      }
    } else {
      return std::unexpected(reader.missing(key));
    }
    // The inner reader keeps the outer command's name, so an error about a single field is still
    // reported under the command the page called.
    const ArgReader inner(reader.command(), fields);
    auto ids = ArgDecoder<std::vector<std::string>>::decode(inner, FIELDS[0]);
    if (!ids) return std::unexpected(ids.error());
    auto install = ArgDecoder<bool>::decode(inner, FIELDS[1]);
    if (!install) return std::unexpected(install.error());
    auto open = ArgDecoder<bool>::decode(inner, FIELDS[2]);
    if (!open) return std::unexpected(open.error());
    return extension_setup::Payload{std::move(*ids), *install, *open};
  }
};

// Must stay above the registration below: a specialization has to be declared before the first use
// that would instantiate the general template.
template <>
struct ArgDecoder<native_messages::Payload> {
  static std::expected<native_messages::Payload, std::string> decode(const ArgReader& reader, std::string_view key) {
    const Json* value = reader.find(key);
    if (value == nullptr) return std::unexpected(reader.missing(key));
    // The error text of read_payload is passed on as the description of what was expected, so the
    // page learns which rule the value broke.
    auto payload = native_messages::read_payload(*value);
    if (!payload) return std::unexpected(reader.invalid(key, payload.error(), *value));
    return payload;
  }
};

namespace {

std::expected<nlohmann::ordered_json, std::string> handle_native_message(AppHandle& app,
                                                                         native_messages::Payload payload) {
  return native_messages::handle_native_message(app, payload);
}

std::expected<Json, std::string> get_browser_extension_setup(AppHandle&) {
  return extension_setup::snapshot(browsers::Machine::process());
}

std::expected<void, std::string> apply_browser_extension_setup(AppHandle&, extension_setup::Payload payload) {
  const auto machine = browsers::Machine::process();
  // The callback holds `machine` by reference, so it is valid only until this function returns and
  // must not be kept for later. Setup and store pages thereby work from the same machine
  // description.
  return extension_setup::apply_setup(payload, machine, [&machine](std::string_view id, std::string_view url) {
    extension_setup::open_store_page(machine, id, url);
  });
}

std::expected<Json, std::string> get_native_messaging_status(AppHandle&) {
  return native_messaging_installer::to_json(native_messaging_installer::read_status());
}

std::expected<Json, std::string> install_native_messaging_hosts(AppHandle&) {
  return native_messaging_installer::to_json(native_messaging_installer::install_all());
}

}  // namespace

void register_integration_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("get_browser_extension_setup", Runs::Main, get_browser_extension_setup));
  dispatcher.add(
      command("apply_browser_extension_setup", Runs::Main, apply_browser_extension_setup, {"payload"}));
  dispatcher.add(command("get_native_messaging_status", Runs::Main, get_native_messaging_status));
  dispatcher.add(command("install_native_messaging_hosts", Runs::Main, install_native_messaging_hosts));
  // Unlike the four commands above, this one runs on the task runtime, so the handler must not
  // assume it is on the main thread.
  dispatcher.add(command("handle_native_message", Runs::Task, handle_native_message, {"payload"}));
}

}  // namespace shotharbor::commands
