// The HTTP client on libcurl, opened at the first request (base/curl_library.h). Every client owns a
// pool of transfer handles (each with its own connection cache, reused across requests) and shares DNS
// and TLS sessions among them; a request borrows a handle and drives it itself, so no lock is held
// while it waits on the network.
#include "base/http_client.h"

#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <exception>
#include <mutex>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/curl_library.h"
#include "base/files.h"
#include "base/http_status.h"
#include "base/json_record.h"
#include "base/os_error.h"

namespace velmora {
namespace {


// CR, LF or NUL in a value would let it end the header early and smuggle in others.
bool is_safe_header_value(std::string_view value) {
  // The length is given by hand because the literal holds a NUL: without the 3, the view would end
  // after CR and LF and a NUL in the value would pass.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Strips spaces and tabs from both ends only: " a b\t" becomes "a b". A value of nothing but
// blanks becomes empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string for_url(std::string_view url) { return " for url (" + url_for_display(url) + ")"; }

// For failures before the final reply's head is there; body_error is for those after it.
// Exchange::failure picks between the two.
Error sending_error(std::string_view url, Error cause) {
  return std::move(cause).context("error sending request" + for_url(url));
}

Error body_error(std::string_view url, Error cause) {
  return std::move(cause).context("error reading response body" + for_url(url));
}

// One transfer handle with the multi handle that drives it; the multi handle holds the
// connection cache, so connections survive from one request to the next on this slot.
struct Slot {
  // Held by reference, so the loaded library must outlive every slot; the destructor still calls
  // into it.
  const CurlLibrary& curl;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  explicit Slot(const CurlLibrary& library) : curl(library) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    // Either handle may be null when acquire() got only one of the two. By now stream() has taken
    // the easy handle out of the multi handle.
    if (easy) curl.easy_cleanup(easy);
    if (multi) curl.multi_cleanup(multi);
  }
};

// The codes for which a Location header means another hop follows. Other 3xx replies, such as 304,
// count as final.
bool is_followed_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  // Null until ready() has succeeded, and set together with `share`, so code past ready() may use
  // both without checking.
  const CurlLibrary* curl = nullptr;
  // Set only when the library did not load. A failed share set-up leaves this empty and is
  // recognised by `share` still being null.
  std::optional<Error> load_failure;
  CURLSH* share = nullptr;
  std::once_flag ready_once;
  // One mutex for each kind of shared data, indexed by the kind libcurl passes in, so a DNS lookup
  // does not wait for a TLS session store.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  // Guards `idle_slots` only. A borrowed slot belongs to its request alone and needs no lock.
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Slot>> idle_slots;

  ~Impl() {
    idle_slots.clear();  // handles first: the share may only go once nothing uses it
    if (share) curl->share_cleanup(share);
  }

  // The library and the shared DNS and TLS-session caches, set up by the first request of any thread.
  // A failure stays: every request of this client fails with it.
  Status ready() {
    // Threads that arrive during the set-up wait here, and what the winner wrote is visible to
    // them afterwards. The members are therefore read below without a lock.
    std::call_once(ready_once, [this] {
      auto library = options.curl_library_file.empty() ? curl_library()
                                                       : load_curl_library(options.curl_library_file.c_str());
      if (!library.ok()) {
        load_failure = std::move(library).error();
        return;
      }
      const CurlLibrary& lib = **library;
      CURLSH* made = lib.share_init();
      if (!made) return;
      if (lib.share_setopt(made, CURLSHOPT_LOCKFUNC, &Impl::lock_share) != CURLSHE_OK ||
          lib.share_setopt(made, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share) != CURLSHE_OK ||
          lib.share_setopt(made, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
          lib.share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
          lib.share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        lib.share_cleanup(made);
        return;
      }
      // Published only after every option took effect; a half-configured share is cleaned up above
      // and never seen by a request.
      curl = &lib;
      share = made;
    });
    if (load_failure) return *load_failure;
    if (!share) return Error("could not set up the shared caches");
    return ok_status();
  }

  // The access kind is ignored, so readers take the mutex exclusively too. `user` is the Impl
  // itself, which stays at one address when the HttpClient is moved because it sits behind a
  // unique_ptr.
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  // Takes the slot returned last, whose connections are the likeliest to be still open. With none
  // idle it makes a new one outside the lock, so the pool grows to the highest number of
  // simultaneous requests.
  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle_slots.empty()) {
        auto slot = std::move(idle_slots.back());
        idle_slots.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>(*curl);
    slot->easy = curl->easy_init();
    slot->multi = curl->multi_init();
    // Dropping the slot here frees whichever handle was made.
    if (!slot->easy || !slot->multi) return nullptr;
    return slot;
  }

  void release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(pool_mutex);
    idle_slots.push_back(std::move(slot));
  }
};

namespace {

// Everything one exchange tracks while libcurl calls back into it.
struct Exchange {
  // Keeps references only, so the request, sink and limits must outlive the exchange; stream()
  // holds it on its own stack for that long.
  Exchange(const HttpRequest& r, const HttpBodySink& s, const HttpStreamLimits& l, const CurlLibrary& c, CURL* e)
      : request(r), sink(s), limits(l), curl(c), easy(e) {}

  const HttpRequest& request;
  const HttpBodySink& sink;
  const HttpStreamLimits& limits;
  const CurlLibrary& curl;
  CURL* easy;

  // Stays 0 until a status line with a readable code arrives, and 0 counts as not final.
  uint16_t status = 0;
  bool address_refused = false;  // the address filter turned a connection down
  std::vector<HttpHeader> fields;
  bool in_head = false;        // a status line arrived, its blank line not yet
  bool head_complete = false;  // the latest head ended with its blank line
  bool head_delivered = false;
  HttpResponseHead delivered;
  uint64_t body_bytes = 0;
  // Once set, it ends the loop in stream() and takes precedence over whatever error libcurl
  // reports.
  std::optional<Error> stop;  // why we stopped the exchange ourselves
  // Moved forward by received header and body bytes and by request bytes taken from the source;
  // the idle time-out is measured from here.
  std::chrono::system_clock::time_point last_byte;

  // The request's URL as the caller wrote it, or libcurl's after a redirect.
  std::string current_url() const {
    // The count decides, because libcurl's effective URL may be spelled differently from the
    // caller's even when no redirect took place.
    long redirects = 0;
    curl.easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects == 0) return request.url;
    char* effective = nullptr;
    curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? std::string(effective) : request.url;
  }

  // True once the head of the reply that ends the exchange has arrived whole.
  bool final_head_arrived() const {
    if (head_delivered) return true;
    // An interim reply such as 100 is not final, nor is a 302 with Location. A 404 is, and so is a
    // 302 without Location, since there is nowhere to go.
    if (!head_complete || status < 200) return false;
    bool has_location = std::any_of(fields.begin(), fields.end(),
                                    [](const HttpHeader& h) { return ascii_iequals(h.name, "location"); });
    return !(is_followed_redirect(status) && has_location);
  }

  // The same cause reads as a sending error before the final head and as a body error after it, so
  // the text tells how far the exchange got.
  Error failure(Error cause) const {
    return final_head_arrived() ? body_error(current_url(), std::move(cause))
                                : sending_error(current_url(), std::move(cause));
  }

  bool deliver_head() {
    // Set before anything can fail, so the head is handed out at most once and errors raised below
    // are worded as body errors.
    head_delivered = true;
    delivered.status = status;
    delivered.headers = HttpHeaders();
    for (auto& field : fields) delivered.headers.add(field.name, field.value);
    delivered.url = current_url();
    // Refuses an oversized body by its declared length, before the sink sees the head. A HEAD
    // reply is exempt: its Content-Length describes a body that is not sent.
    if (limits.max_body_bytes && request.method != "HEAD") {
      if (auto length = delivered.headers.find("content-length")) {
        uint64_t declared = 0;
        try {
          declared = std::stoull(std::string(*length));
        } catch (const std::exception&) {
          // An unreadable length counts as undeclared; on_body still enforces the limit on the
          // bytes that really arrive.
          declared = 0;
        }
        if (declared > *limits.max_body_bytes) {
          stop = too_large();
          return false;
        }
      }
    }
    if (sink.on_head) {
      Status accepted = sink.on_head(delivered);
      if (!accepted.ok()) {
        stop = std::move(accepted).error();
        return false;
      }
    }
    return true;
  }

  Error too_large() const {
    return body_error(current_url(),
                      Error("response body is larger than " + std::to_string(*limits.max_body_bytes) + " bytes"));
  }

  // Called once per header line, for every head of the exchange: interim replies, redirects and
  // the final one. `in_head` and `head_complete` track the position within the current head.
  void on_header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      if (head_delivered) return;
      size_t pos = line.find(' ');
      uint16_t code = 0;
      if (pos != std::string_view::npos) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        // Reads at most three digits: "HTTP/1.1 404 Not Found" goes 4, 40, 404. A line without a
        // code leaves 0.
        for (int i = 0; i < 3 && pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])); ++i, ++pos)
          code = static_cast<uint16_t>(code * 10 + (line[pos] - '0'));
      }
      status = code;
      // Each status line starts over, so fields of a redirect or interim reply never mix with
      // those of the final one.
      fields.clear();
      in_head = true;
      head_complete = false;
      return;
    }
    if (!in_head) return;  // trailers after the body
    if (line.empty()) {
      in_head = false;
      head_complete = true;
      // The result can be ignored: a refusal sets `stop`, which header_callback checks before it
      // returns.
      if (final_head_arrived() && !head_delivered) deliver_head();
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation of the previous field
      if (!fields.empty()) {
        fields.back().value += ' ';
        fields.back().value += trim_blanks(line);
      }
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    fields.push_back({std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  }

  bool on_body(std::string_view data) {
    // Body bytes mean this reply was not followed further, so a head held back as a redirect is
    // delivered now; the sink gets the head before any data.
    if (!head_delivered && !deliver_head()) return false;
    // Checked before the sink is called: with a limit of 10 and 8 bytes taken, a block of 4 is
    // refused whole and the sink keeps its 8.
    if (limits.max_body_bytes && body_bytes + data.size() > *limits.max_body_bytes) {
      stop = too_large();
      return false;
    }
    body_bytes += data.size();
    if (sink.on_data) {
      Status taken = sink.on_data(data);
      if (!taken.ok()) {
        stop = std::move(taken).error();
        return false;
      }
    }
    return true;
  }
};

// Opens each connection's socket only when the request's filter allows the address.
curl_socket_t open_socket_callback(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  // Runs for each address libcurl tries, after name resolution, so the filter judges the actual
  // address rather than the host name.
  auto& ex = *static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !address) return CURL_SOCKET_BAD;
  try {
    if (!ex.request.may_connect(address->addr)) {
      // Only remembered, not a stop: libcurl may go on to another address of the host that is
      // allowed. stream() uses the flag when no head came in the end.
      ex.address_refused = true;
      return CURL_SOCKET_BAD;
    }
  } catch (const std::exception&) {
    // A filter that throws counts as a refusal.
    ex.address_refused = true;
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec is set as the socket is made, so a program started by another thread at that
  // moment does not inherit it.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Runs the request's check on each connection before its first byte; a refusal aborts the transfer.
int before_send_callback(void* user, char* peer_ip, char*, int peer_port, int) {
  auto& ex = *static_cast<Exchange*>(user);
  try {
    Status allowed = ex.request.before_send(peer_ip ? peer_ip : "", static_cast<uint16_t>(peer_port));
    if (allowed.ok()) return CURL_PREREQFUNC_OK;
    ex.stop = std::move(allowed).error();
  } catch (const std::exception& e) {
    // An exception refuses the connection like a failed check does; both paths end in the abort
    // below.
    ex.stop = ex.failure(Error(e.what()));
  }
  return CURL_PREREQFUNC_ABORT;
}

// libcurl is C: nothing may unwind through it, so the callbacks turn exceptions into a stop.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  size_t length = size * count;
  try {
    ex.last_byte = clock().now();
    ex.on_header_line(std::string_view(data, length));
  } catch (const std::exception& e) {
    ex.stop = ex.failure(Error(e.what()));
  }
  // Any count other than `length` makes libcurl fail the transfer; the real reason waits in
  // `stop`.
  return ex.stop ? 0 : length;
}

// Pulls the next piece of the request body from its source. Returning 0 tells libcurl that the
// body has ended.
size_t read_callback(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  try {
    auto taken = ex.request.body_source->read(buffer, size * count);
    if (!taken.ok()) {
      ex.stop = std::move(taken).error();
      return CURL_READFUNC_ABORT;
    }
    // The empty read at the end moved no data, so it does not push back the idle time-out.
    if (*taken > 0) ex.last_byte = clock().now();
    // Never reports more than the buffer holds, whatever the source claims.
    return std::min(*taken, size * count);
  } catch (const std::exception& e) {
    ex.stop = ex.failure(Error(e.what()));
    return CURL_READFUNC_ABORT;
  }
}

size_t body_callback(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  size_t length = size * count;
  try {
    ex.last_byte = clock().now();
    // A 0 for a non-empty block aborts the transfer; on_body has set `stop` by then.
    if (!ex.on_body(std::string_view(data, length))) return 0;
  } catch (const std::exception& e) {
    ex.stop = ex.failure(Error(e.what()));
    return 0;
  }
  return length;
}

// Carries the library pointer because the free function is reached through the loaded library and
// not linked.
struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
  // Duplicates are kept as separate entries in order of arrival, which find() and find_all() rely
  // on.
  entries_.push_back({std::move(name), std::move(value)});
}

// The first match wins, compared without regard to case. The view points into this object and is
// void once the headers change or go away.
std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& entry : entries_)
    if (ascii_iequals(entry.name, name)) return std::string_view(entry.value);
  return std::nullopt;
}

// For fields that may repeat, such as Set-Cookie; an empty list when there is none. The views have
// the same lifetime as those of find().
std::vector<std::string_view> HttpHeaders::find_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& entry : entries_)
    if (ascii_iequals(entry.name, name)) values.emplace_back(entry.value);
  return values;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type, as its
// unique_ptr requires.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// Touches neither libcurl nor the network, so a library that cannot be loaded shows up at the
// first request and not here.
Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  // libcurl's global set-up (TLS library and its configuration) waits for the first request.
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  return HttpClient(std::move(impl));
}

// Checks the request, borrows a slot, sets every option anew, then drives the transfer on the
// calling thread until it ends or something stops it. The sink is called from within, so the
// request, sink and limits need to live only until the return.
Result<HttpStreamResult> HttpClient::stream(const HttpRequest& request, const HttpBodySink& sink,
                                            const HttpStreamLimits& limits) const {
  // Method and headers are checked before ready(), so a malformed request fails without loading
  // the library. Both go onto the wire as text, where a stray character would change the request's
  // shape.
  if (!is_http_token(request.method)) return Error("invalid HTTP method").context("builder error" + for_url(request.url));
  for (const auto& header : request.headers) {
    if (!is_http_token(header.name)) return Error("invalid HTTP header name").context("builder error" + for_url(request.url));
    if (!is_safe_header_value(header.value))
      return Error("invalid value for HTTP header `" + header.name + "`").context("builder error" + for_url(request.url));
  }

  if (Status ready = impl_->ready(); !ready.ok()) return std::move(ready).error().context("builder error" + for_url(request.url));
  const CurlLibrary& curl = *impl_->curl;
  std::unique_ptr<Slot> slot = impl_->acquire();
  if (!slot) return sending_error(request.url, Error("could not create a transfer handle"));
  // Returns the slot to the pool on every path out. It is declared after `slot` and so destroyed
  // before it, while the slot is still there to be moved.
  struct ReturnSlot {
    Impl* impl;
    std::unique_ptr<Slot>& slot;
    ~ReturnSlot() { impl->release(std::move(slot)); }
  } return_slot{impl_.get(), slot};

  CURL* easy = slot->easy;
  curl.easy_reset(easy);  // keeps the handle's connections, drops every option of the last request
  // libcurl writes here during the transfer, so it lives in this frame. It starts empty so that
  // the end can tell whether a text was written.
  char error_text[CURL_ERROR_SIZE] = {0};
  Exchange ex{request, sink, limits, curl, easy};

  std::unique_ptr<curl_slist, SlistDeleter> header_list(nullptr, SlistDeleter{&curl});
  auto append_header = [&](const std::string& line) {
    // On failure the old list is untouched and still owned. On success the returned head covers
    // the whole list, so the old pointer is released first; a plain reset would free entries still
    // in use.
    curl_slist* grown = curl.slist_append(header_list.get(), line.c_str());
    if (!grown) return false;
    header_list.release();
    header_list.reset(grown);
    return true;
  };
  bool headers_built = true;
  for (const auto& header : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    headers_built &= append_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  const bool has_body = request.body || request.body_source;
  // A name with nothing after the colon removes libcurl's own header. Otherwise a body sent
  // through the POST options would be labelled as a web form although the caller named no type.
  if (has_body && !request.headers.contains("content-type")) headers_built &= append_header("Content-Type:");
  // Removes "Expect: 100-continue", with which libcurl would hold back a larger body while waiting
  // for the server's go-ahead.
  if (!request.headers.contains("expect")) headers_built &= append_header("Expect:");
  if (!headers_built) return sending_error(request.url, Error("out of memory"));

  curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keeps a proxy's answer to CONNECT away from header_callback, which would take it for a reply
  // from the server.
  curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_callback);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &body_callback);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  if (limits.receive_buffer_bytes)
    curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(*limits.receive_buffer_bytes));
  // libcurl keeps the pointer and does not copy the list, so `header_list` must live until the
  // transfer is over.
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  // The request's own time-out wins over the client's. It is raised to at least 1 because libcurl
  // reads 0 as no limit at all.
  if (auto timeout = request.timeout ? request.timeout : impl_->options.timeout) {
    curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout->count())));
  }
  // Again at least 1: a 0 would select libcurl's default connect time-out.
  if (request.connect_timeout) {
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, request.connect_timeout->count())));
  }
  if (request.may_connect) {
    curl.easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket_callback);
    curl.easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
    // A pooled connection was opened without this filter: never reuse one, never leave one behind.
    curl.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl.easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  // Also needs a connection of its own, so that the check sees the peer of one opened for this
  // request.
  if (request.before_send) {
    curl.easy_setopt(easy, CURLOPT_PREREQFUNCTION, &before_send_callback);
    curl.easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
    curl.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl.easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  const std::string& method = request.method;
  // A HEAD reply never carries a body, so libcurl must not wait for one; a body given with HEAD has
  // no meaning to the server and is not sent.
  if (method == "HEAD") {
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.body_source) {
    curl.easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl.easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
    curl.easy_setopt(easy, CURLOPT_READFUNCTION, &read_callback);
    curl.easy_setopt(easy, CURLOPT_READDATA, &ex);
    // Upload mode already sends PUT; any other method has to be named.
    if (method != "PUT") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body) {
    // The explicit size lets a body contain NUL bytes. The data is not copied, so the request's
    // body must stay unchanged until stream() returns.
    curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    // Plain POST lets libcurl turn it into GET on 301/302/303, as browsers do.
    if (method != "POST") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    // An empty body of known size, so that libcurl sends a length of 0 and does not look for data
    // to read.
    curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl.easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLM* multi = slot->multi;
  // Starts the idle time-out now, so a server that never answers runs into it too.
  ex.last_byte = clock().now();
  const auto started = ex.last_byte;
  if (CURLMcode added = curl.multi_add_handle(multi, easy); added != CURLM_OK)
    return sending_error(request.url, Error(curl.multi_strerror(added)));

  CURLcode result = CURLE_OK;
  CURLMcode multi_failure = CURLM_OK;
  bool done = false;
  // Each round lets libcurl work, looks for the end, checks the stop conditions and then waits.
  // The callbacks run inside multi_perform, on this thread.
  while (!done) {
    int running = 0;
    multi_failure = curl.multi_perform(multi, &running);
    if (multi_failure != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(multi, &queued)) {
      // This multi handle drives a single transfer, so a done message can only be about this one.
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    // Comes before the cancel and time-out checks, so a transfer that has just finished is not
    // reported as cancelled or late.
    if (done || ex.stop) break;
    if (limits.cancelled && limits.cancelled->load()) {
      ex.stop = ex.failure(Error("cancelled"));
      break;
    }
    // Setting the cancel flag does not wake the wait below, so with a flag the wait is at most 100
    // ms and a cancel is noticed about that soon.
    int wait_ms = limits.cancelled ? 100 : 1000;
    if (limits.idle_timeout) {
      auto idle = clock().now() - ex.last_byte;
      if (idle >= *limits.idle_timeout) {
        ex.stop = ex.failure(Error("no data received for " + std::to_string(limits.idle_timeout->count()) + " ms"));
        break;
      }
      // Waits no longer than the idle time left: with a limit of 5000 ms and 4950 gone, 50 ms.
      // Rounding up and the floor of 1 keep the last fraction of a millisecond from becoming a
      // busy loop.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits.idle_timeout - idle).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 1, wait_ms));
    }
    // Limits the exchange as a whole, however steadily data flows, and tells the sink before the
    // error is made.
    if (limits.whole_timeout) {
      if (clock().now() - started >= *limits.whole_timeout) {
        if (sink.on_time_out) sink.on_time_out();
        ex.stop = ex.failure(Error("Operation timed out after " + std::to_string(limits.whole_timeout->count()) +
                                   " milliseconds"));
        break;
      }
      // Looked at often enough that a clock moved by hand is noticed soon.
      wait_ms = std::min(wait_ms, 100);
    }
    if (sink.on_quiet) {
      // Quiet means libcurl has nothing at hand and the socket brings nothing for a moment.
      long due = -1;
      // A due time of 0 means libcurl wants to run again at once, so the loop goes back to
      // multi_perform.
      if (curl.multi_timeout(multi, &due) == CURLM_OK && due == 0) continue;
      curl_socket_t socket = CURL_SOCKET_BAD;
      if (curl.easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD) {
        struct pollfd incoming = {socket, POLLIN, 0};
        // Any result but 0, whether data or an error, goes back to libcurl first. The wait of at
        // most 1 ms bridges short gaps between packets.
        if (::poll(&incoming, 1, std::min(wait_ms, 1)) != 0) continue;
      }
      // May be called again on each quiet round, not just once per pause; a failure from it ends
      // the exchange with that error.
      if (Status told = sink.on_quiet(); !told.ok()) {
        ex.stop = std::move(told).error();
        break;
      }
    }
    // Returns early on socket activity and on libcurl's own timers (such as the time-out).
    multi_failure = curl.multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (multi_failure != CURLM_OK) break;
  }
  std::string url_at_end = ex.current_url();
  // Must happen on every way out of the loop: it drops a transfer stopped midway and frees the
  // handle to be added again by the slot's next request.
  curl.multi_remove_handle(multi, easy);

  // Our own reason comes first, because a callback that aborts also makes libcurl report a general
  // error that would hide it.
  if (ex.stop) return std::move(*ex.stop);
  if (multi_failure != CURLM_OK) return ex.failure(Error(curl.multi_strerror(multi_failure)));
  // Without this, a filtered address would read as an ordinary connection failure.
  if (ex.address_refused && !ex.head_delivered)
    return sending_error(url_at_end, Error("connection to this address is not allowed"));
  // Covers the time-outs libcurl keeps itself, the connect time-out included; the whole-exchange
  // limit above has already told the sink and returned.
  if (result == CURLE_OPERATION_TIMEDOUT && sink.on_time_out) sink.on_time_out();
  // The buffer's text is the more specific one; the general text for the code is used when libcurl
  // wrote none.
  if (result != CURLE_OK) return ex.failure(Error(error_text[0] ? error_text : curl.easy_strerror(result)));
  if (!ex.head_delivered) {
    if (!ex.head_complete) return sending_error(url_at_end, Error("no reply received"));
    // The transfer ended well while a head was still held back, as with a redirect that was not
    // followed and had no body; it is handed over now.
    if (!ex.deliver_head()) return std::move(*ex.stop);
  }
  return HttpStreamResult{std::move(ex.delivered), ex.body_bytes};
}

// Runs stream() with a sink that gathers the body in memory. An error status such as 404 is still
// a success here; error_for_status turns it into an error.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  HttpResponse response;
  HttpBodySink sink;
  sink.on_data = [&response](std::string_view data) {
    response.body.append(data);
    return ok_status();
  };
  auto streamed = stream(request, sink);
  if (!streamed.ok()) return std::move(streamed).error();
  response.status = streamed->head.status;
  response.headers = std::move(streamed->head.headers);
  response.url = std::move(streamed->head.url);
  return response;
}

// The check sees the head before any byte is written, so a refusal leaves the file untouched. A
// later failure can leave part of the body in it. The descriptor stays open and remains the
// caller's.
Result<HttpStreamResult> HttpClient::download_to_fd(const HttpRequest& request, int fd, const HttpStreamLimits& limits,
                                                    std::function<Status(const HttpResponseHead&)> check_head) const {
  HttpBodySink sink;
  sink.on_head = std::move(check_head);
  sink.on_data = [fd](std::string_view data) -> Status {
    return write_all(fd, data).context("write response body");
  };
  return stream(request, sink, limits);
}

bool is_private_network_address(const struct sockaddr& address) {
  auto private_v4 = [](uint32_t a) {
    auto in = [a](uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) ||   // "this network", 0.0.0.0
           in(0x0A000000, 8) ||   // 10/8
           in(0x64400000, 10) ||  // 100.64/10, shared address space
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local
           in(0xAC100000, 12) ||  // 172.16/12
           in(0xC0A80000, 16) ||  // 192.168/16
           in(0xE0000000, 4) ||   // multicast
           in(0xF0000000, 4);     // reserved and broadcast
  };
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    // The ranges are written in host order, so the address is converted from network order first.
    return private_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address.sa_family != AF_INET6) return true;  // nothing else is a public internet address
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
    uint32_t a = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    return private_v4(a);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) ||
         (b[0] & 0xFE) == 0xFC ||                  // unique-local fc00::/7
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // link-local fe80::/10
         (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ||  // site-local fec0::/10
         b[0] == 0xFF;                               // multicast
}

std::string url_without_credentials(std::string_view url) {
  std::string text(url);
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  size_t authority_start = scheme_end + 3;
  size_t authority_end = text.find_first_of("/?#", authority_start);
  if (authority_end == std::string::npos) authority_end = text.size();
  std::string_view authority(text.data() + authority_start, authority_end - authority_start);
  size_t at = authority.rfind('@');
  // `authority` points into `text`, so it must not be used after this erase.
  if (at != std::string_view::npos) text.erase(authority_start, at + 1);
  return text;
}

// Also cuts from the first "?" on, since a query may carry keys. Without one, find gives npos and
// the whole URL is kept.
std::string url_for_display(std::string_view url) {
  return url_without_credentials(url.substr(0, url.find('?')));
}

// Only 400 to 599 are errors; a 304 or any other code outside that range passes as success.
Status error_for_status(uint16_t status, std::string_view url) {
  if (status >= 400 && status <= 499)
    return Error("HTTP status client error (" + status_line_text(status) + ")" + for_url(url));
  if (status >= 500 && status <= 599)
    return Error("HTTP status server error (" + status_line_text(status) + ")" + for_url(url));
  return ok_status();
}

Result<nlohmann::json> decode_json_body(const HttpResponse& response) {
  // The nesting is checked on the raw text before the parser builds anything from it.
  if (Status nesting = check_json_nesting(response.body); !nesting.ok())
    return std::move(nesting).error().context("error decoding response body" + for_url(response.url));
  try {
    // The parser reports bad input, an empty body included, by throwing; the catch turns that into
    // an Error like the rest of the client returns.
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("error decoding response body" + for_url(response.url));
  }
}

}  // namespace velmora
