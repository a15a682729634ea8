// The shell's two URI schemes: the page protocol, answered by the program, and the asset protocol,
// which streams files of the allowed scope from disk while the page reads them.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>

#include "platform/gtk/gtk_shell_inner.h"

namespace velmora::platform {

namespace {

void finish_with_status(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                        std::string body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(g_quark_from_static_string("velmora-shell"), 1, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* inner = static_cast<GtkShell::Inner*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!inner->options.serve_page) return fail_request(request, "no pages are served");
  Result<PageResource> page = Error("no page");
  try {
    page = inner->options.serve_page(uri ? uri : "");
  } catch (const std::exception& e) {
    page = Error(e.what());
  }
  if (!page.ok()) return fail_request(request, page.error().message());
  finish_with_status(request, 200, page->content_type, std::move(page->body));
}

// A file of the asset protocol: found by its canonical path, which the scope must allow. Only the
// first bytes are read here, to tell its type; WebKit reads the rest from the stream as it needs it.
void serve_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* inner = static_cast<GtkShell::Inner*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto refuse = [&](int status, const char* text) { finish_with_status(request, status, "text/plain", text); };
  auto decoded = asset_request_path(uri ? uri : "", inner->asset_origin());
  if (!decoded) return refuse(403, "forbidden");

  // The scope is asked before the file's existence, so that pages learn nothing of files outside it.
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::path(*decoded), ec);
  if (ec) return refuse(403, "forbidden");
  bool allowed = false;
  if (inner->options.asset_allowed)
    guarded("the asset scope", [&] { allowed = inner->options.asset_allowed(canonical); });
  if (!allowed) return refuse(403, "forbidden");

  // The canonical path has no links left; one that appears now is not followed.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return refuse(404, "not found");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(404, "not found");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char head[4096];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) {
    ::close(fd);
    return refuse(500, "unreadable");
  }
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(canonical.c_str(), reinterpret_cast<const guchar*>(head),
                                     static_cast<gsize>(n), &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  const std::string content_type = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);

  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);  // owns fd from here
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(st.st_size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace velmora::platform
