// HTTP status codes as text: the standard reason phrases and the "<code> <phrase>" form that
// failure messages show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// The standard reason phrase of a status code ("Unauthorized" for 401), or an empty view when
// the code has none.
std::string_view reason_phrase(uint16_t status);

// "401 Unauthorized"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_line_text(uint16_t status);

}  // namespace velmora
