// Text forms of the core's states, and the version comparison of the update check.
#include "core/src/runtime/core_state.h"

#include <charconv>
#include <vector>

namespace velmora::core {

// Turns the two state enums into fixed strings and decides whether an offered version differs from
// the running one. For the latter, version_differs first rejects blank text through is_blank, then
// has version_numbers reduce both texts to lists of numbers and compares those. The functions
// share no state.
const char* sync_state_name(SyncState state) {
  switch (state) {
    case SyncState::Idle: return "idle";
    case SyncState::Syncing: return "syncing";
    case SyncState::Paused: return "paused";
    case SyncState::Error: return "error";
  }
  return "idle";
}

const char* auth_state_name(AuthState state) {
  switch (state) {
    case AuthState::MissingLogin: return "missing_login";
    case AuthState::RegisteringDevice: return "registering_device";
    case AuthState::SessionValid: return "session_valid";
    case AuthState::SessionExpired: return "session_expired";
    case AuthState::Error: return "error";
  }
  // Reached only by a value outside the enum, which reads as an error here but as "idle" for the
  // sync state.
  return "error";
}

namespace {

// Unicode white space, as UTF-8 sequences.
bool starts_with_unicode_space(std::string_view s, size_t& len) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces) {
    if (s.substr(0, sp.size()) == sp) {
      len = sp.size();
      return true;
    }
  }
  return false;
}

bool is_blank(std::string_view s) {
  while (!s.empty()) {
    size_t len = 0;
    if (!starts_with_unicode_space(s, len)) return false;
    s.remove_prefix(len);
  }
  return true;
}

// Runs of ASCII digits read as unsigned 64-bit numbers; runs that overflow are dropped.
std::vector<uint64_t> version_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + j, value);
    // On overflow from_chars reports an error and the run adds no element, so later numbers move
    // up one place.
    if (ec == std::errc()) out.push_back(value);
    i = j;
  }
  return out;
}

}  // namespace

bool version_differs(std::string_view latest, std::string_view current) {
  if (is_blank(latest)) return false;
  auto l = version_numbers(latest);
  // Text without a usable number, such as "latest", announces no difference.
  if (l.empty()) return false;
  // Lists must match in length and order: "v1.02" equals "1.2" as {1, 2}, but "1.2.0" differs from
  // "1.2". This is no ordering, so a lower `latest` also counts as different.
  return l != version_numbers(current);
}

}  // namespace velmora::core
