/*
 * Sends HTTP requests with libcurl, on a thread where blocking is allowed, while the calling
 * coroutine waits. http_send gathers the body in memory up to a cap, and http_stream hands it
 * piece by piece to a callback; both go through perform(). The CA file is shared state: it is
 * copied under the lock before a request starts, so set_extra_ca_file affects later requests and
 * leaves running ones alone.
 */
#include "harness/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "runtime/blocking.h"

namespace nolm::harness {

namespace {

struct ClientSettings {
  std::mutex lock;
  std::string extra_ca_file;  // guarded by lock
};
// Allocated on first use and not deleted, so the lock stays valid for a request still running
// while the process exits.
ClientSettings& settings() {
  static ClientSettings* s = new ClientSettings();
  return *s;
}

// call_once makes concurrent first requests wait until curl's global setup has finished.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl reports a refused chunk as a plain write error; too_large records that the cap was the
// cause.
struct BodySink {
  std::string* body;
  std::size_t cap;  // 0: none
  bool too_large = false;
};

// With a cap of 100 and 90 bytes held, a chunk of 20 is refused whole, while a chunk of 10 still
// fits.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  if (sink->cap && sink->body->size() + size * count > sink->cap) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, size * count);
  return size * count;
}

struct StreamTarget {
  const HttpChunk* chunk;
  std::optional<std::string> error;
};

// Runs the callback on the thread that runs perform(), and keeps its error because curl can't
// carry it.
size_t stream_body(char* data, size_t size, size_t count, void* out) {
  auto* target = static_cast<StreamTarget*>(out);
  auto taken = (*target->chunk)(std::string_view(data, size * count));
  if (taken) return size * count;
  target->error = std::move(taken.error());
  return 0;  // curl ends the transfer
}

Result<HttpResponse> perform(const HttpRequest& request, const std::string& ca_file,
                             StreamTarget* stream = nullptr) {
  init_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("could not start an HTTP request"));
  HttpResponse response;
  curl_slist* headers = nullptr;
  // curl copies the header strings, but the list itself must stay alive until the transfer ends.
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // Starts zeroed, so error[0] later tells whether curl wrote a message.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, streams included; 0 means no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  BodySink sink{&response.body, request.max_body};
  if (stream) {
    // Makes a status of 400 or more fail instead of feeding the error page to the callback. The
    // buffered path returns such an answer as a normal response. max_body isn't applied to
    // streams.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, stream);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    // curl doesn't copy the body, so request must outlive the transfer. The explicit size lets it
    // hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  if (request.basic_auth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode code = curl_easy_perform(curl);
  // Must come before the cleanup, which frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The cap and callback errors go first, since curl's own code would show both as a write error.
  if (sink.too_large) return std::unexpected(answer_too_large(request.max_body));
  if (stream && stream->error) return std::unexpected(*stream->error);
  if (code == CURLE_HTTP_RETURNED_ERROR)
    return std::unexpected("HTTP " + status_text(response.status));
  if (code != CURLE_OK) {
    return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(code)));
  }
  return response;
}

std::string current_ca_file() {
  ClientSettings& s = settings();
  std::lock_guard guard(s.lock);
  return s.extra_ca_file;
}

}  // namespace

// The lambda may borrow request and ca_file because the suspended coroutine keeps them alive.
asio::awaitable<Result<HttpResponse>> http_send(HttpRequest request) {
  std::string ca_file = current_ca_file();
  auto done =
      co_await runtime::spawn_blocking([&request, &ca_file] { return perform(request, ca_file); });
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*done);
}

asio::awaitable<Result<long>> http_stream(HttpRequest request, HttpChunk chunk) {
  std::string ca_file = current_ca_file();
  StreamTarget target{&chunk, std::nullopt};
  auto done = co_await runtime::spawn_blocking(
      [&request, &ca_file, &target] { return perform(request, ca_file, &target); });
  // The outer result comes from spawn_blocking, the inner one from perform().
  if (!done) co_return std::unexpected(done.error());
  if (!*done) co_return std::unexpected(done->error());
  co_return (*done)->status;
}

std::string answer_too_large(std::size_t max_body) {
  return "the answer is larger than " + std::to_string(max_body) + " bytes";
}

std::string status_text(long status) {
  struct Reason {
    long code;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  std::string out = std::to_string(status);
  // A status outside the table comes back as the bare number, such as "418".
  for (const auto& r : kReasons) {
    if (r.code == status) return out + " " + r.text;
  }
  return out;
}

void set_extra_ca_file(std::string path) {
  ClientSettings& s = settings();
  std::lock_guard guard(s.lock);
  s.extra_ca_file = std::move(path);
}

}  // namespace nolm::harness
