// Text from bytes in a declared charset: the media type's charset parameter and the decoding to
// UTF-8 that browsers apply to a body (WHATWG Encoding Standard labels).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The charset parameter of a media type "type/subtype; name=value; ..." (a quoted value
// unquoted); none when the text does not parse as a media type or has no charset.
std::optional<std::string> media_type_charset(std::string_view content_type);

// The bytes as UTF-8: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides first, else the
// encoding the label names, else UTF-8; what cannot be decoded becomes U+FFFD.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset_label);

}  // namespace velmora
