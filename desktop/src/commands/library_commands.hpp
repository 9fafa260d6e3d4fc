#pragma once
// The library commands' parts that tests drive directly: the save path with
// its reachability probe passed in, and the item page's address.

#include "core/app_handle.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shotharbor::commands::library {

// Answers whether the network is there; the commands pass the real probe.
using OnlineProbe = std::function<bool()>;

// Saves a link (or a text) as a new item; when the service cannot be reached
// and `online` says the network is down, queues it instead and succeeds.
std::expected<void, std::string> save_link(AppHandle& app, const std::string& url, const std::string& title,
                                           const OnlineProbe& online);
std::expected<void, std::string> save_text(AppHandle& app, const std::string& content, const std::string& title,
                                           const OnlineProbe& online);

// "{web_base}/dashboard/library/item/{id}", the id percent-encoded as one
// path segment so it can never reach another page of the site.
std::string item_page_url(std::string_view web_base, std::string_view item_id);

}  // namespace shotharbor::commands::library
