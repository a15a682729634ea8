// Content types of served assets: a sniffer of leading bytes (file signatures and HTML tags) and the
// table by the text after a path's last ".".
#pragma once

#include <optional>
#include <string_view>

namespace velmora::desktop {

// The type the leading bytes declare, or none when no signature is recognised.
std::optional<std::string_view> sniff_content_type(std::string_view bytes);

// The type for the text after the path's last "." (the whole path when it has none); "text/html"
// for anything the table does not name.
std::string_view content_type_for_path(std::string_view path);

}  // namespace velmora::desktop
