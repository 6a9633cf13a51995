/*
 * Answers web view requests for two custom schemes. Registration ties each scheme to a static
 * callback that gets the object back through its user data. Page requests are looked up in the
 * embedded table, decompressed in memory and sent with the policy if they are HTML; file requests
 * are resolved through the predicate and streamed from disk. Every path through a callback
 * finishes its request exactly once, with either content or a short error text.
 */
#include "shell/page_scheme.h"

#include <libsoup/soup.h>

#include "shell/gobject_ptr.h"
#include "shell/local_files.h"
#include "shell/mime_types.h"

namespace corvel::shell {
namespace {

std::string decoded(const char* path) {
  gchar* text = g_uri_unescape_string(path, nullptr);
  // GLib also returns null for an escaped NUL, so "%00" stays as raw text and cannot cut the path
  // short.
  if (!text) return path;  // a broken escape names no file; the raw text will not match either
  std::string result(text);
  g_free(text);
  return result;
}

// Common end of the in-memory answers. The stream takes its own reference to the bytes, so callers
// drop theirs as soon as this returns. A null policy means no policy header.
void finish(WebKitURISchemeRequest* request, GBytes* bytes, std::string_view mime_type, int status,
            const char* reason, const char* policy) {
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime_type).c_str());
  if (policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason) {
  // The bytes are not copied and may be read after this function returns, so reason must be a
  // literal or live as long as one.
  GBytes* bytes = g_bytes_new_static(reason, std::char_traits<char>::length(reason));
  finish(request, bytes, "text/plain", status, reason, nullptr);
  g_bytes_unref(bytes);
}

void finish_string(WebKitURISchemeRequest* request, std::string bytes, std::string_view mime_type,
                   const char* policy) {
  // The string moves to the heap because the web view may read it after the callback has returned.
  // GBytes owns it from here and deletes it with its last reference; the data pointer is taken
  // after the move, as a short string's characters change address with it.
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  finish(request, data, mime_type, 200, "OK", policy);
  g_bytes_unref(data);
}

}  // namespace

bool is_own_page(std::string_view uri) {
  return uri.starts_with(std::string(kPageOrigin) + "/");
}

std::string page_address(std::string_view page) {
  std::string address = std::string(kPageOrigin) + "/";
  // One leading slash is dropped, so "index.html" and "/index.html" give the same address.
  address += page.starts_with("/") ? page.substr(1) : page;
  return address;
}

PageScheme::PageScheme(PageTable pages, std::string policy, LocalFilePredicate allowed)
    : pages_(pages), policy_(std::move(policy)), allowed_(std::move(allowed)) {}

void PageScheme::register_on(WebKitWebContext* context) {
  // The context gets a bare pointer and no destroy function, so this object must stay alive and at
  // the same address for as long as requests can arrive.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page, this, nullptr);
  webkit_web_context_register_uri_scheme(context, kFileScheme, serve_file, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  // Both schemes are marked secure, but CORS is enabled for the pages' scheme alone.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
}

void PageScheme::serve_page(WebKitURISchemeRequest* request, gpointer self) {
  auto* scheme = static_cast<PageScheme*>(self);
  if (!is_own_page(webkit_uri_scheme_request_get_uri(request))) return finish_text(request, 404, "Not Found");
  const PageFile* file = scheme->pages_.resolve(decoded(webkit_uri_scheme_request_get_path(request)));
  // Seldom reached: resolve falls back to "/index.html", so an unknown path gets that page with
  // status 200, and null means the table lacks even that.
  if (!file) return finish_text(request, 404, "Not Found");
  // Decompressed anew for each request; a damaged entry gives 500 and leaves other pages
  // unaffected.
  Result<std::string> bytes = decompress(*file);
  if (!bytes) return finish_text(request, 500, "Internal Server Error");
  const bool html = file->mime_type == "text/html";
  finish_string(request, std::move(*bytes), file->mime_type, html ? scheme->policy_.c_str() : nullptr);
}

void PageScheme::serve_file(WebKitURISchemeRequest* request, gpointer self) {
  auto* scheme = static_cast<PageScheme*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(std::string(kFileOrigin) + "/")) return finish_text(request, 404, "Not Found");
  // "/%2Fhome%2Fa.png": one segment holding the encoded absolute path.
  const std::string path = decoded(webkit_uri_scheme_request_get_path(request) + 1);
  // decoded turned "%2Fhome%2Fa.png" into "/home/a.png". A segment without the encoded slash gives
  // a relative path, which is refused with 403.
  const LocalFile local = resolve_local_file(path, scheme->allowed_);
  if (local.status == LocalFile::Status::NotAllowed) return finish_text(request, 403, "Forbidden");
  if (local.status == LocalFile::Status::NotFound) return finish_text(request, 404, "Not Found");
  // Streamed, not read here: the web view pulls the bytes through GIO's asynchronous reads, off
  // the main thread, so a large file neither freezes the window nor sits in memory whole.
  auto file = adopt(g_file_new_for_path(local.path.c_str()));
  auto stream = adopt(g_file_read(file.get(), nullptr, nullptr));
  // The file can vanish or be unreadable after it was resolved; errors are not told apart, so both
  // give 404.
  if (!stream) return finish_text(request, 404, "Not Found");
  // Asked of the open stream, so the size belongs to the file being sent and not to one that has
  // since taken its name.
  auto info = adopt(g_file_input_stream_query_info(stream.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                   nullptr, nullptr));
  if (!info) return finish_text(request, 404, "Not Found");
  const goffset size = g_file_info_get_size(info.get());
  // A file of exactly 268435456 bytes is still served; one byte more gives 413.
  if (size < 0 || static_cast<std::uintmax_t>(size) > kLocalFileLimit) {
    return finish_text(request, 413, "Content Too Large");
  }
  auto response = adopt(webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(
      response.get(), std::string(mime_type_for(local.path.filename().string())).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace corvel::shell
