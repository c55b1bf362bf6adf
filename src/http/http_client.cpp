/*
 * Runs the program's HTTP requests on libcurl's easy interface, one blocking transfer per handle,
 * inside jobs handed to the blocking pool. Each public coroutine first calls ready_request on the
 * caller's thread, then spawns a job that sets up a handle, runs it and turns the outcome into a
 * result. During the transfer curl calls back into static functions, which get a pointer to a
 * small state struct and can stop the transfer only by their return value. The real reason is
 * therefore left in that struct, and the job reads it before curl's own code. The state shared
 * between requests is the curl function table and the certificate path, which a mutex guards.
 */
#include "http/http_client.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "http/curl_calls.h"
#include "runtime/blocking.h"

namespace nolm::http {

namespace {

// Every request of the program names it and its version.
constexpr const char* kUserAgent = "Nolm/" NOLM_VERSION;

// Settings shared by all requests; the path is written by set_extra_ca_file and read on each
// caller's thread as its request starts.
struct ClientSettings {
  std::mutex lock;
  std::string extra_ca_file;  // guarded by lock
};
// The object is allocated once and never deleted, so no static destructor can take the mutex away
// from a thread that still runs while the program exits.
ClientSettings& settings() {
  static ClientSettings* s = new ClientSettings();
  return *s;
}

// Curl's progress callback: `data` points at the request's `given_up`, and a nonzero return makes
// curl stop with CURLE_ABORTED_BY_CALLBACK. The function must not be empty, so perform installs
// this only when `given_up` is set.
int check_given_up(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(data))() ? 1 : 0;
}

// Where append_body puts the answer: in `body`, or cut into `pieces`. It lives on perform's stack
// for the whole transfer, and `too_large` tells perform why the transfer stopped.
struct BodySink {
  std::string* body;
  std::size_t cap;  // 0: none
  bool too_large = false;
  std::vector<std::string>* pieces = nullptr;  // in place of `body` when set
  std::size_t piece_bytes = 0;
  // Counted only when cutting into pieces; otherwise the size of `body` is the count.
  std::size_t received = 0;
  std::optional<std::uint64_t> declared;  // the answer's Content-Length
};

// Each piece is made at its whole size once, so that it is never grown.
void append_pieces(BodySink& sink, std::string_view data) {
  // `piece_bytes` must not be 0 here, or every new piece would count as full and the loop would
  // not end; perform sets `pieces` only along with a nonzero size.
  while (!data.empty()) {
    if (sink.pieces->empty() || sink.pieces->back().size() == sink.piece_bytes) {
      sink.pieces->emplace_back();
      std::uint64_t room = sink.piece_bytes;
      // Keeps the last piece from reserving more than is left. With pieces of 4 bytes and a
      // declared length of 10, the reservations are 4, 4 and then min(4, 10 - 8) = 2. The
      // comparison comes first because the unsigned subtraction would wrap once more than the
      // declared length has arrived.
      if (sink.declared && *sink.declared > sink.received)
        room = std::min<std::uint64_t>(room, *sink.declared - sink.received);
      sink.pieces->back().reserve(room);
    }
    std::string& piece = sink.pieces->back();
    const std::size_t n = std::min(data.size(), sink.piece_bytes - piece.size());
    piece.append(data.substr(0, n));
    sink.received += n;
    data.remove_prefix(n);
  }
}

// Curl's write callback. Any return other than the number of bytes offered makes curl fail the
// transfer, which is how the cap stops it.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const std::size_t held = sink->pieces ? sink->received : sink->body->size();
  // A body of exactly the cap passes. With a cap of 10 and 8 bytes held, 2 more are taken, while 3
  // more are refused whole, with nothing of that chunk kept.
  if (sink->cap && held + size * count > sink->cap) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  if (sink->pieces) {
    append_pieces(*sink, std::string_view(data, size * count));
  } else {
    sink->body->append(data, size * count);
  }
  return size * count;
}

// What take_header fills and checks. At most one of `body` and `pieces` is set, and neither when
// no body will be collected.
struct HeaderSink {
  std::vector<std::pair<std::string, std::string>>* headers;
  std::size_t cap;  // 0: none
  bool too_large = false;
  // Made room for the declared length within the cap: a body of megabytes
  // grown by doubling is copied and faulted in again at every step.
  std::string* body = nullptr;
  BodySink* pieces = nullptr;  // told the declared length instead, when cut in pieces
};

// Changes only A to Z, whatever the locale, and leaves other bytes as they are, so header names,
// schemes and hosts compare the same everywhere.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Line ends are cut only at the back, since curl hands over each header line with its CR LF still
// on it. The result is a view into `text` and lasts no longer than it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// One header line at a time; a status line begins another answer's headers
// (an interim 100 Continue), so only the last answer's are kept.
size_t take_header(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<HeaderSink*>(out);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    sink->headers->clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  // The empty line that ends the headers has no colon and is passed over here; returning less than
  // the full size would end the transfer.
  if (colon == std::string_view::npos) return size * count;
  std::string name = lower_ascii(trim_blanks(line.substr(0, colon)));
  std::string_view value = trim_blanks(line.substr(colon + 1));
  // Without a cap the declared length is ignored, so a number sent by the server never decides how
  // much memory is reserved; with one, the reservation is at most the cap.
  if (name == "content-length" && sink->cap) {
    uint64_t declared = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    // The whole value must be a number: "12a" stops at the "a" and is not used as a length here.
    // The header is still kept, and append_body still enforces the cap on what arrives.
    if (ec == std::errc() && end == value.data() + value.size()) {
      if (declared > sink->cap) {
        sink->too_large = true;
        return 0;  // ends the transfer before the body
      }
      if (sink->pieces) {
        sink->pieces->declared = declared;
      } else if (sink->body) {
        sink->body->reserve(declared);
      }
    }
  }
  sink->headers->emplace_back(std::move(name), std::string(value));
  return size * count;
}

// State of a streamed answer: the caller's chunk function, and the error it gave, which perform
// returns in place of curl's write error.
struct StreamTarget {
  const HttpChunk* chunk;
  std::optional<std::string> error;
};

size_t stream_body(char* data, size_t size, size_t count, void* out) {
  auto* target = static_cast<StreamTarget*>(out);
  auto taken = (*target->chunk)(std::string_view(data, size * count));
  if (taken) return size * count;
  target->error = std::move(taken.error());
  return 0;  // curl ends the transfer
}

// Reading position in a request body that comes from a function. `at` is how much of `piece` curl
// has taken, and it never passes the piece's size.
struct BodyPieces {
  const std::function<Result<std::string>()>* source;
  std::string piece;
  std::size_t at = 0;
  bool ended = false;
  std::optional<std::string> error;
};

// Curl's read callback: copies out the rest of the current piece and asks the source for another
// only when that one is used up. A 10-byte piece read through a 4-byte buffer goes out as 4, 4 and
// 2 bytes over three calls. Both `piece` and `at` start empty, so the first call fetches the first
// piece.
size_t read_body(char* out, size_t size, size_t count, void* in) {
  auto* pieces = static_cast<BodyPieces*>(in);
  while (pieces->at == pieces->piece.size() && !pieces->ended) {
    auto next = (*pieces->source)();
    if (!next) {
      pieces->error = std::move(next.error());
      return CURL_READFUNC_ABORT;
    }
    pieces->piece = std::move(*next);
    pieces->at = 0;
    // After its empty piece the source is not called again; n is then 0, which curl takes as the
    // end of the body.
    if (pieces->piece.empty()) pieces->ended = true;
  }
  const size_t n = std::min(size * count, pieces->piece.size() - pieces->at);
  std::memcpy(out, pieces->piece.data() + pieces->at, n);
  pieces->at += n;
  return n;
}

// For failures without a special kind; the status stays 0, as when no answer came.
std::unexpected<HttpFailure> failed(std::string text) {
  return std::unexpected(HttpFailure{{.text = std::move(text)}});
}

// One whole request on the calling thread, callbacks included, which is why they can be given
// pointers to locals here. With `stream` the body goes to the caller's function and
// `response.body` stays empty; without it the body is collected in `response`.
HttpResult<HttpResponse> perform(const HttpRequest& request, const std::string& ca_file,
                                 StreamTarget* stream = nullptr) {
  // ready_request has already loaded the table on the caller's thread, so here it is only looked
  // up, or the same loading error is returned.
  auto loaded = curl_calls();
  if (!loaded) return failed(with_cause("could not start an HTTP request", loaded.error()));
  const CurlCalls& api = **loaded;
  CURL* curl = api.curl_easy_init();
  if (!curl) return failed(std::string("could not start an HTTP request"));
  HttpResponse response;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = api.curl_slist_append(headers, h.c_str());
  // Curl writes its detailed message here, so the array must outlive the transfer. It starts
  // zeroed so that an empty first byte means curl left no message.
  char error[CURL_ERROR_SIZE] = {};
  api.curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Replaces only the method word that is sent; how curl treats the bodies is set by the options
  // further down.
  api.curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // A HEAD answer declares a length it never sends.
  if (request.method == "HEAD") api.curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Curl can speak other protocols too, such as FILE and FTP; a URL with one of those schemes
  // fails instead of being fetched.
  api.curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not be sound with several
  // transfers on different threads.
  api.curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // HTTP/2 is offered over TLS only; plain http URLs use HTTP/1.1.
  api.curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  api.curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  api.curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  BodySink sink{&response.body, request.max_body};
  if (request.piece_bytes) {
    sink.pieces = &response.pieces;
    sink.piece_bytes = request.piece_bytes;
  }
  HeaderSink header_sink{&response.headers, request.max_body};
  // A streamed answer is not collected and a HEAD answer has no body, so neither has room made for
  // its declared length.
  if (!stream && request.method != "HEAD") {
    if (sink.pieces) {
      header_sink.pieces = &sink;
    } else {
      header_sink.body = &response.body;
    }
  }
  api.curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  api.curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_sink);
  if (stream) {
    // Makes curl fail at a status of 400 or above before handing over any body. It is set only for
    // streams; a collected answer is returned whatever its status.
    api.curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_body);
    api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, stream);
  } else {
    api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  }
  if (headers) api.curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  BodyPieces pieces{&request.body_source, {}};
  if (request.body_source) {
    // Makes curl send a body taken from the read callback; the method word set above still goes
    // out in place of POST.
    api.curl_easy_setopt(curl, CURLOPT_POST, 1L);
    api.curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    api.curl_easy_setopt(curl, CURLOPT_READDATA, &pieces);
    api.curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body_size));
  } else if (request.body) {
    // Curl keeps this pointer and does not copy the bytes, so `request` must stay unchanged until
    // the transfer ends. The explicit size lets the body hold zero bytes.
    api.curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    api.curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  if (request.basic_auth) {
    api.curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    api.curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    api.curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  if (!ca_file.empty()) api.curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (request.given_up) {
    // Curl calls the progress function only once this is switched off; it is on by default.
    api.curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api.curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_given_up);
    api.curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.given_up);
  }
  CURLcode code = api.curl_easy_perform(curl);
  // Must come before the cleanup, which destroys the handle the status is read from. It is read
  // after a failure too, since a too_large failure carries the status.
  api.curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // Curl uses the caller's list during the transfer without copying it, so it is freed only now; a
  // null list is accepted.
  api.curl_slist_free_all(headers);
  api.curl_easy_cleanup(curl);
  // The stored reasons are checked before `code`: a callback that stops the transfer shows up
  // there only as a general write or abort error, whose text would hide the real cause.
  if (sink.too_large || header_sink.too_large)
    return std::unexpected(HttpFailure{
        {.kind = HttpFailureKind::too_large, .text = answer_too_large(request.max_body)},
        response.status});
  if (stream && stream->error) return failed(*stream->error);
  if (pieces.error) return failed(*pieces.error);
  if (code == CURLE_HTTP_RETURNED_ERROR) return failed("HTTP " + status_text(response.status));
  // read_body's abort gives this same code, so its error has to be checked above, or a failed body
  // source could be reported as a request given up.
  if (code == CURLE_ABORTED_BY_CALLBACK && request.given_up)
    return failed(std::string("the request was given up"));
  if (code != CURLE_OK) {
    std::string text(error[0] ? error : api.curl_easy_strerror(code));
    // These codes mean that no connection was made, to the host or to a proxy; other failures,
    // such as a timeout, do not get the connect kind.
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
        code == CURLE_COULDNT_CONNECT)
      return std::unexpected(
          HttpFailure{{.kind = HttpFailureKind::connect, .text = std::move(text)}, 0});
    return failed(std::move(text));
  }
  return response;
}

// The trust store as OpenSSL reads it elsewhere in the program (the machine
// link): SSL_CERT_FILE in place of the bundle when it is set; curl itself
// would ignore it.
std::string current_ca_file() {
  ClientSettings& s = settings();
  {
    // The path is copied out under the lock, since set_extra_ca_file may replace the string from
    // another thread. A path set there wins over SSL_CERT_FILE.
    std::lock_guard guard(s.lock);
    if (!s.extra_ca_file.empty()) return s.extra_ca_file;
  }
  const char* file = std::getenv("SSL_CERT_FILE");
  return file ? std::string(file) : std::string();
}

// What a request takes from the caller's thread before it goes to the pool,
// libcurl included: loaded on the pool's thread, a request queued just before
// the program ended set OpenSSL up while exit() was tearing it down, and the
// process crashed on its way out.
std::string ready_request() {
  (void)curl_calls();
  return current_ca_file();
}

}  // namespace

// The job refers to `request` and `ca_file` in this coroutine's frame, so the frame must last
// until the job has finished. An error of the pool itself is returned as an ordinary failure.
asio::awaitable<HttpResult<HttpResponse>> http_send(HttpRequest request) {
  std::string ca_file = ready_request();
  auto done =
      co_await runtime::spawn_blocking([&request, &ca_file] { return perform(request, ca_file); });
  if (!done) co_return failed(std::move(done).error());
  co_return std::move(*done);
}

asio::awaitable<Result<long>> http_stream(HttpRequest request, HttpChunk chunk) {
  std::string ca_file = ready_request();
  StreamTarget target{&chunk, std::nullopt};
  auto done_or = co_await runtime::spawn_blocking(
      [&request, &ca_file, &target] { return perform(request, ca_file, &target); });
  // Two results are nested: the first step unwraps the pool's outcome, the second that of perform.
  auto done_job = CO_TRY(std::move(done_or));
  auto done = CO_TRY(std::move(done_job));
  co_return done.status;
}

// Names are compared exactly, so a name with capitals finds nothing. The view points into this
// response's headers and must not outlive them.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<UrlParts> url_parts(std::string_view url) {
  auto loaded = curl_calls();
  if (!loaded) return std::nullopt;
  const CurlCalls& api = **loaded;
  CURLU* parsed = api.curl_url();
  if (!parsed) return std::nullopt;
  std::optional<UrlParts> out;
  const std::string text(url);
  // The flag lets through schemes that curl cannot transfer, such as "wss".
  if (api.curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (api.curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        api.curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = UrlParts{lower_ascii(scheme), lower_ascii(host)};
    }
    // Both pointers start as null, so they can be freed here even when one of the lookups failed
    // or was not reached.
    api.curl_free(scheme);
    api.curl_free(host);
  }
  api.curl_url_cleanup(parsed);
  return out;
}

namespace {

// State of one http_get_stream transfer across all its redirects. The callbacks need `api` and
// `curl` to ask for the status midway, so perform_get fills them in before the transfer starts.
// `head_seen` later decides whether a failure counts as interrupted or unreachable.
struct GetStream {
  const HttpHead* head;
  const HttpChunk* chunk;
  const CurlCalls* api = nullptr;
  CURL* curl = nullptr;
  bool head_seen = false;
  bool location = false;  // in the head being read
  std::optional<std::string> refused;
};

// Called for each header line; an empty line ends one answer's head. A
// redirect that curl follows is not the final answer.
size_t stream_header(char* data, size_t size, size_t count, void* out) {
  auto* stream = static_cast<GetStream*>(out);
  std::string_view line(data, size * count);
  // Forgets the previous answer's Location, so that a redirect before it does not mark the final
  // answer as a redirect too.
  if (line.starts_with("HTTP/")) stream->location = false;
  if (line.size() > 9 && (line.starts_with("Location:") || line.starts_with("location:")))
    stream->location = true;
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  stream->api->curl_easy_getinfo(stream->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 && status != 0) return size * count;  // 1xx
  // Needs both a 3xx status and a Location: a 302 with one is skipped and the next answer is
  // judged, while a 304 without one is final and goes to `head`.
  if (status >= 300 && status < 400 && stream->location) return size * count;
  stream->head_seen = true;
  // An error from `head` is kept in `refused`, and returning 0 stops curl before any body is read.
  if (auto taken = (*stream->head)(status); !taken) {
    stream->refused = std::move(taken.error());
    return 0;
  }
  return size * count;
}

// Hands on each part of the body as curl delivers it; an error from `chunk` is kept and ends the
// transfer.
size_t stream_get_body(char* data, size_t size, size_t count, void* out) {
  auto* stream = static_cast<GetStream*>(out);
  if (auto taken = (*stream->chunk)(std::string_view(data, size * count)); !taken) {
    stream->refused = std::move(taken.error());
    return 0;
  }
  return size * count;
}

// Here curl follows the redirects itself, within one transfer, and stream_header picks out the
// final answer. A status such as 404 is no failure here; it is for `head` to judge.
std::expected<void, StreamFailure> perform_get(const std::string& url, const std::string& ca_file,
                                               GetStream& stream) {
  using Kind = StreamFailure::Kind;
  auto loaded = curl_calls();
  if (!loaded) {
    return std::unexpected(StreamFailure{
        Kind::unreachable, with_cause("could not start an HTTP request", loaded.error())});
  }
  const CurlCalls& api = **loaded;
  CURL* curl = api.curl_easy_init();
  if (!curl)
    return std::unexpected(StreamFailure{Kind::unreachable, "could not start an HTTP request"});
  stream.api = &api;
  stream.curl = curl;
  char error[CURL_ERROR_SIZE] = {};
  api.curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  api.curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a protocol list of their own, whose default also allows FTP.
  api.curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  api.curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  api.curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  api.curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  api.curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  api.curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, stream_header);
  api.curl_easy_setopt(curl, CURLOPT_HEADERDATA, &stream);
  api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_get_body);
  api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stream);
  if (!ca_file.empty()) api.curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode code = api.curl_easy_perform(curl);
  api.curl_easy_cleanup(curl);
  // Comes first because curl reports a callback's refusal as its own write error.
  if (stream.refused) return std::unexpected(StreamFailure{Kind::refused, *stream.refused});
  if (code == CURLE_OK) return {};
  std::string text = error[0] ? error : api.curl_easy_strerror(code);
  // Once the final head was seen, a failure means that the body broke off. Too many redirects
  // count as unreachable, as no final head ever came.
  return std::unexpected(
      StreamFailure{stream.head_seen ? Kind::interrupted : Kind::unreachable, std::move(text)});
}

}  // namespace

// `head` and `chunk` run on the pool's thread, through pointers into this coroutine's frame. If
// the pool itself fails, the result is unreachable with the pool's error.
asio::awaitable<std::expected<void, StreamFailure>> http_get_stream(std::string url, HttpHead head,
                                                                    HttpChunk chunk) {
  std::string ca_file = ready_request();
  GetStream stream{&head, &chunk};
  auto job = [&url, &ca_file, &stream] { return perform_get(url, ca_file, stream); };
  auto done = co_await runtime::spawn_blocking(std::move(job));
  if (!done)
    co_return std::unexpected(StreamFailure{StreamFailure::Kind::unreachable, done.error()});
  co_return std::move(*done);
}

// The digits are checked first, so "-5", "1e3", "++5" and a lone "+" all give none; the one
// leading plus is removed because from_chars does not accept it. A number past 64 bits, from
// 18446744073709551616 on, is caught by from_chars as out of range.
std::optional<std::uint64_t> content_length_value(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

namespace {

// State of a single request within http_fetch, made anew for each redirect so that no header,
// length or count carries over. The callbacks keep `received` from passing `total`, which lets the
// subtractions of the two go without a check for wrapping.
struct Fetch {
  const FetchHead* head;
  const HttpChunk* chunk;
  const CurlCalls* api = nullptr;
  CURL* curl = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;  // of the answer being read
  std::optional<std::string> location;                       // of the answer being read
  std::optional<std::string> redirect;  // the answer was a redirect to follow there
  bool head_seen = false;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  bool complete = false;  // the declared length came whole; the rest is not read
  std::optional<std::string> refused;
};

// Collects the header lines of one answer and decides at the empty line: an interim answer is
// passed over, a redirect ends the transfer, and anything else goes to `head` with its headers.
size_t fetch_header(char* data, size_t size, size_t count, void* out) {
  auto* fetch = static_cast<Fetch*>(out);
  std::string_view line(data, size * count);
  // A new status line drops what an interim answer sent, so `head` sees only the final answer's
  // headers.
  if (line.starts_with("HTTP/")) {
    fetch->headers.clear();
    fetch->location.reset();
    return size * count;
  }
  if (line != "\r\n" && line != "\n") {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name = lower_ascii(trim_blanks(line.substr(0, colon)));
    std::string value(trim_blanks(line.substr(colon + 1)));
    if (name == "location") fetch->location = value;
    fetch->headers.emplace_back(std::move(name), std::move(value));
    return size * count;
  }
  long status = 0;
  fetch->api->curl_easy_getinfo(fetch->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 && status != 0) return size * count;  // 1xx
  if (status >= 300 && status < 400 && fetch->location) {
    // Followed by a request of its own: with the length not framing the
    // body, reading a redirect's body would wait for the server to close.
    fetch->redirect = fetch->location;
    return 0;
  }
  fetch->head_seen = true;
  // With several Content-Length headers the last one decides, even when it is malformed: "10"
  // followed by "abc" leaves no total.
  for (const auto& [name, value] : fetch->headers) {
    if (name == "content-length") fetch->total = content_length_value(value);
  }
  if (auto taken = (*fetch->head)(status, fetch->headers); !taken) {
    fetch->refused = std::move(taken.error());
    return 0;
  }
  return size * count;
}

// Passes the body on and cuts it at the declared length, which curl was told to ignore. With a
// total of 10 and 8 bytes received, a piece of 5 is cut to 2, `chunk` gets those 2, and the
// transfer ends as complete. Without a total, everything goes through until the transfer ends.
size_t fetch_body(char* data, size_t size, size_t count, void* out) {
  auto* fetch = static_cast<Fetch*>(out);
  std::string_view piece(data, size * count);
  if (fetch->complete) return 0;
  if (fetch->total && piece.size() > *fetch->total - fetch->received)
    piece = piece.substr(0, static_cast<size_t>(*fetch->total - fetch->received));
  fetch->received += piece.size();
  if (!piece.empty()) {
    if (auto taken = (*fetch->chunk)(piece); !taken) {
      fetch->refused = std::move(taken.error());
      return 0;
    }
  }
  if (fetch->total && fetch->received == *fetch->total) {
    // A server that keeps the connection open would otherwise be waited for.
    fetch->complete = true;
    return 0;
  }
  return size * count;
}

// `location` against `base`, when the result's scheme is one of `allowed`
// (a comma-separated list).
std::optional<std::string> redirect_target(const std::string& base, const std::string& location,
                                           std::string_view allowed) {
  auto loaded = curl_calls();
  if (!loaded) return std::nullopt;
  const CurlCalls& api = **loaded;
  CURLU* url = api.curl_url();
  if (!url) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  char* scheme = nullptr;
  if (api.curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      api.curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      api.curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK &&
      api.curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    const std::string got = lower_ascii(scheme);
    // Walks the list entry by entry; "http,https" is tried as "http" and then "https", the last
    // entry being the one without a comma after it. Entries must match exactly, so a blank after a
    // comma would make that entry match nothing.
    for (std::string_view rest = allowed;;) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == got) out = std::string(text);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  api.curl_free(text);
  api.curl_free(scheme);
  api.curl_url_cleanup(url);
  return out;
}

// Makes one request and follows nothing: a redirect is a success with `fetch.redirect` set, for
// perform_fetch to act on.
Result<> perform_fetch_once(const FetchRequest& request, const std::string& url,
                            const std::string& ca_file, Fetch& fetch) {
  auto loaded = curl_calls();
  if (!loaded)
    return std::unexpected(with_cause("could not start an HTTP request", loaded.error()));
  const CurlCalls& api = **loaded;
  CURL* curl = api.curl_easy_init();
  if (!curl) return std::unexpected(std::string("could not start an HTTP request"));
  fetch.api = &api;
  fetch.curl = curl;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = api.curl_slist_append(headers, h.c_str());
  char error[CURL_ERROR_SIZE] = {};
  api.curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Applies to each hop, so a scheme listed in `redirect_protocols` must also be one of these to
  // be fetched.
  api.curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  api.curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  api.curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // The length is read here, strictly; curl would take "1e3" as 1 and fail on "-5".
  api.curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  api.curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, fetch_header);
  api.curl_easy_setopt(curl, CURLOPT_HEADERDATA, &fetch);
  api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, fetch_body);
  api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
  if (headers) api.curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!ca_file.empty()) api.curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode code = api.curl_easy_perform(curl);
  api.curl_slist_free_all(headers);
  api.curl_easy_cleanup(curl);
  // In these three cases fetch_header or fetch_body stopped curl on purpose, so `code` holds a
  // write error even for a complete download and must not be looked at before them.
  if (fetch.refused) return std::unexpected(*fetch.refused);
  if (fetch.redirect) return {};
  if (fetch.complete) return {};
  if (code != CURLE_OK)
    return std::unexpected(std::string(error[0] ? error : api.curl_easy_strerror(code)));
  // With the length ignored, curl takes an early close as a normal end, so a short body has to be
  // caught here. With 100 bytes declared and 60 received, the error names 40 remaining.
  if (fetch.total && fetch.received < *fetch.total)
    return std::unexpected("transfer closed with " + std::to_string(*fetch.total - fetch.received) +
                           " bytes remaining to read");
  return {};
}

// Repeats single requests until one ends without a redirect. `head` and `chunk` are called only
// for that last answer, as a redirect stops before either.
Result<> perform_fetch(const FetchRequest& request, const std::string& ca_file,
                       const FetchHead& head, const HttpChunk& chunk) {
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    Fetch fetch{&head, &chunk};
    TRY(perform_fetch_once(request, url, ca_file, fetch));
    if (!fetch.redirect) return {};
    // Hops count from 0, so ten redirects are followed with eleven requests, and a redirect in the
    // eleventh answer is the error.
    if (hop == 10) return std::unexpected(std::string("Maximum (10) redirects followed"));
    auto next = redirect_target(url, *fetch.redirect, request.redirect_protocols);
    if (!next) return std::unexpected("refused to follow the redirect to " + *fetch.redirect);
    // The next location is resolved against this new address, not against the one first asked for.
    url = std::move(*next);
  }
}

}  // namespace

// The job borrows all its arguments from this coroutine's frame, and both callbacks run on the
// pool's thread.
asio::awaitable<Result<>> http_fetch(FetchRequest request, FetchHead head, HttpChunk chunk) {
  std::string ca_file = ready_request();
  auto job = [&request, &ca_file, &head, &chunk] {
    return perform_fetch(request, ca_file, head, chunk);
  };
  auto done_or = co_await runtime::spawn_blocking(std::move(job));
  auto done = CO_TRY(std::move(done_or));
  co_return std::move(done);
}

// Names the cap and not the answer's size, which may be unknown because the transfer is stopped as
// soon as the cap is passed.
std::string answer_too_large(std::size_t max_body) {
  return "the answer is larger than " + std::to_string(max_body) + " bytes";
}

// Looks the phrase up by number instead of taking the server's: take_header drops the status line,
// and HTTP/2 sends no phrase at all.
std::string status_text(long status) {
  struct Reason {
    long code;
    const char* text;
  };
  // The phrases of the IANA status code registry, and 418's of RFC 2324.
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(status);
  for (const auto& r : kReasons) {
    if (r.code == status) return out + " " + r.text;
  }
  return out + " <unknown status code>";
}

// Follows the same order as the requests do, so with no path set it answers SSL_CERT_FILE when
// that is present.
std::string extra_ca_file() { return current_ca_file(); }

// Counts for requests started afterwards; one already started keeps the copy it took. An empty
// path goes back to SSL_CERT_FILE or the system store.
void set_extra_ca_file(std::string path) {
  ClientSettings& s = settings();
  std::lock_guard guard(s.lock);
  s.extra_ca_file = std::move(path);
}

}  // namespace nolm::http
