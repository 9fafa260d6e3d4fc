#pragma once
// What the system or a second launch asks us to open: links of our own
// scheme, and local files given as file URLs or plain paths.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::opened_urls {

// A file URL as a local path: scheme `file`, no host or "localhost", each
// path segment percent-decoded. Any other URL gives nothing, whatever its
// path: a link of another scheme must never name a file to upload.
std::optional<std::string> file_url_to_path(std::string_view url);

// The launch arguments that ask for something to be opened, as URLs: every
// argument that is not a switch; plain paths become absolute file URLs.
std::vector<std::string> urls_from_arguments(const std::vector<std::string>& args, std::string_view cwd);

// What a second launch prints when handing `urls` over stopped with `error`
// after the instance confirmed the first `taken`, and took the `unsure`
// after them without answering: the error alone when it had none of them,
// else how many it took and, one per line, the files and links that may
// still be opened and those to open again.
std::string hand_over_failure_text(const std::vector<std::string>& urls, std::size_t taken, std::size_t unsure,
                                   std::string_view error);

}  // namespace shotharbor::opened_urls
