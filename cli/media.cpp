/*
 * Files videos and screenshots for a session's chat and uploads files to a web service through
 * curl. For the chat, add_chat_file resolves the path, sends a request and prints the path it gets
 * back. For uploads, run_upload settles the token, the address and the time limits once, then
 * takes the files one by one through upload_one: size check, curl run, and upload_outcome, which
 * turns the reply into a markdown line or an error. curl_arguments and upload_outcome depend on
 * each other, as the first makes curl append the status line that the second cuts off.
 */
#include "cli/media.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <CLI/CLI.hpp>

#include "base/os_error.h"
#include "base/unicode.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/process.h"
#include "cli/wire.h"
#include "json/codec.h"
#include "json/utf8.h"
#include "json/writer.h"

// POSIX leaves this declaration to the program. run_curl passes it on so that curl sees the same
// environment, its proxy settings for instance.
extern char** environ;

namespace nolm::cli {

namespace p = protocol;

namespace {

// Sizes printed as "MB" are counted in these units of 1048576 bytes.
constexpr uint64_t kMiB = 1048576;
// Used when NOLM_UPLOAD_URL is unset, blank or not valid UTF-8.
constexpr std::string_view kUploadService = "https://uploads.nolm.dev";

std::string lossy(std::string_view bytes) {
  std::string text;
  json::assign_valid_utf8(text, bytes);
  return text;
}

// The value of an environment variable that is set, valid UTF-8 and not
// blank, trimmed.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  // The whole value is checked before trimming, so one invalid byte anywhere makes the variable
  // count as unset.
  for (size_t i = 0; i < text.size();) {
    auto step = json::utf8_step(text, i);
    if (!step.valid) return std::nullopt;
    i += step.length;
  }
  std::string trimmed(trim_white_space(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Trailing slashes are dropped first, so "/tmp/shot.png/" gives "shot.png". A path of "/" alone
// gives an empty name.
std::string file_name_of(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The name's extension: after its last dot, unless that dot leads the name.
std::optional<std::string> extension_of(const std::string& name) {
  // Without this test the second dot would count as the start of an empty extension.
  if (name == "..") return std::nullopt;
  // "shot.tar.gz" gives "gz", ".png" gives nothing, and "shot." gives an extension that is present
  // but empty.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The counterpart of extension_of, with the same exceptions: "shot.tar.gz" gives "shot.tar", while
// ".png" and ".." stay whole.
std::string stem_of(const std::string& name) {
  if (name == "..") return name;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Returns null when the body is not an object or lacks the key. If a key occurs twice, the last
// one wins. The pointer leads into body and is good only while body lives.
const json::Value* member(const json::Value& body, std::string_view key) {
  if (body.kind() != json::Value::Kind::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [name, value] : body.members())
    if (name == key) found = &value;
  return found;
}

// A member of another type counts as missing, so callers need no type checks of their own.
std::optional<std::string> text_member(const json::Value& body, std::string_view key) {
  const json::Value* value = member(body, key);
  if (!value || value->kind() != json::Value::Kind::String) return std::nullopt;
  return value->as_string();
}

// Tries the environment first and gh second. A token it returns is never empty.
Result<std::string> find_github_token() {
  if (auto token = env_text("GITHUB_TOKEN")) return std::move(*token);
  // gh takes a set GITHUB_TOKEN over its own sign-in, a blank one too; here
  // it counts as unset, so gh must not see it.
  ::unsetenv("GITHUB_TOKEN");
  Captured gh = run_captured({"gh", "auth", "token"});
  if (!gh.started) {
    return std::unexpected(
        std::string("no GitHub token: set GITHUB_TOKEN, or install gh and run `gh auth login`"));
  }
  // Trimming removes the line break that ends gh's output and that check_token would refuse. The
  // trimmed view refers to a temporary, so it is copied into token within this statement.
  std::string token(trim_white_space(lossy(gh.out)));
  if (gh.exit_code != 0 || token.empty()) {
    return std::unexpected(
        std::string("no GitHub token: run `gh auth login`, or set GITHUB_TOKEN"));
  }
  return token;
}

// The token goes inside a quoted value of curl's configuration, which reads
// its own escapes: a quote, a backslash or a line break there would add
// options of the token's making. The message does not show the token.
Result<void> check_token(std::string_view token) {
  // Bytes 0x20 to 0x7e pass, apart from the quote and the backslash. An empty token would pass
  // too; find_github_token rules that out.
  for (unsigned char c : token) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      return std::unexpected(std::string(
          "the GitHub token holds a quote, a backslash, a line break or a byte outside printable "
          "ASCII, which no GitHub token does; check GITHUB_TOKEN or `gh auth token`"));
    }
  }
  return {};
}

// The service's address, with one "/" at its end. The token travels with
// every file, so only HTTPS is taken.
Result<std::string> upload_address() {
  std::string address = env_text("NOLM_UPLOAD_URL").value_or(std::string(kUploadService));
  std::string scheme = address.substr(0, 8);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "https://") {
    return std::unexpected(
        "NOLM_UPLOAD_URL must be an https:// address, as the GitHub token goes with every file: " +
        address);
  }
  while (address.ends_with('/')) address.pop_back();
  return address + "/";
}

// After a finished run, status holds curl's exit code, or 128 plus the signal that ended it. An
// HTTP error is no failure here: its code is in the last line of out.
struct CurlRun {
  int status = -1;
  std::string out, err;
};

// Loops because write may take only part of the bytes. Sets error only on failure, so the caller
// has to start it at 0.
void write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// curl with its configuration on standard input and both outputs read
// until it ends.
Result<CurlRun> run_curl(const std::vector<std::string>& argv, const std::string& config) {
  int in[2], out[2], err_pipe[2];
  // Close-on-exec keeps the parent's ends out of curl. If curl inherited in[1], it would hold its
  // own input open and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(os_error_text(e));
  }
  // These pointers lead into argv's strings, which must stay alive and unchanged until the spawn.
  // The null at the end is how the list's length is found.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2 stay
  // open in curl while the originals close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  // Returns the error number instead of setting errno. The parent then closes its copies of curl's
  // ends whatever the outcome; with out[1] or err_pipe[1] still open here, the read loop below
  // would never reach end of file.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err_pipe[0]);
    return std::unexpected(std::string("curl is missing; install it and try again"));
  }
  // One line, well under a pipe's buffer, so the write cannot wait on curl.
  int write_error = 0;
  struct sigaction ignore {
  }, previous{};
  // If curl quits before reading its configuration, the write would raise SIGPIPE and end this
  // process; ignored, it fails with EPIPE instead. This happens after the spawn because an ignored
  // signal stays ignored across exec, and curl should not inherit that. The previous handling
  // returns right after the write.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  write_all(in[1], config, write_error);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(in[1]);
  CurlRun run;
  // Both outputs are polled together. Reading one to its end first could hang: curl would block on
  // the other once that pipe was full. The entries of sinks match these by index.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file. A hang-up alone does not close the pipe, since data may still be
      // waiting in it, so reading goes on until read says so.
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, which takes this entry out of later rounds.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<size_t>(n));
    }
  }
  // Closes what is left only when poll failed and broke the loop; otherwise both are already -1.
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  // Waits for curl even if the write failed, so that no zombie process is left behind. The write
  // error is looked at afterwards and goes before curl's own status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  if (write_error != 0) return std::unexpected(os_error_text(write_error));
  // A curl ended by signal 9 gives 137, in the manner of a shell.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Takes curl's own prefix off, since run_upload adds one with the file's name: "curl: (28) timed
// out" becomes "(28) timed out".
std::string curl_failure(std::string_view err) {
  std::string_view text = trim_white_space(err);
  while (text.starts_with("curl: ")) text.remove_prefix(6);
  return lossy(text);
}

Result<std::string> upload_one(const std::string& path, const std::string& address,
                               const std::string& token, const UploadLimits& limits) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t limit = upload_limit(file_name_of(path));
  // Checked before curl starts, so a file that is too large costs no transfer. A file of exactly
  // the limit passes.
  if (size > limit) {
    return std::unexpected(format_size(size) + " is over the " + format_size(limit) + " limit");
  }
  // The token goes through standard input because arguments can be seen in the process list.
  // check_token must have passed it, as it is placed between the quotes unescaped.
  auto run = TRY(run_curl(curl_arguments(path, address, limits),
                          "header = \"Authorization: Bearer " + token + "\"\n"));
  // Covers only runs where curl itself failed. An HTTP error still exits with 0 and is judged by
  // upload_outcome.
  if (run.status != 0) return std::unexpected(curl_failure(run.err));
  return upload_outcome(path, run.out);
}

}  // namespace

Result<void> add_chat_file(ChatFile kind, const std::string& file,
                           const std::optional<std::string>& name,
                           const std::optional<std::string>& session) {
  auto id = session_or_default(session);
  if (!id) {
    return std::unexpected(
        std::string("which session? Pass --session <id>, or run this from inside a Nolm session."));
  }
  char resolved[PATH_MAX];
  // Makes a relative path absolute, so it no longer depends on this command's working directory,
  // and fails if the file does not exist.
  if (!::realpath(file.c_str(), resolved)) {
    const std::string word = kind == ChatFile::Video ? "video" : "screenshot";
    return std::unexpected(file + ": " + os_error_text(errno) + ". A " + word +
                           " made on another machine has to be copied here first.");
  }
  // One set of fields serves both kinds: a video is sent as it is, an image wraps the same struct.
  // Both are answered with the Video response.
  p::AddVideo request{.session_id = std::move(*id), .path = lossy(resolved), .name = name};
  p::Request sent = kind == ChatFile::Video ? p::Request(std::move(request))
                                            : p::Request(p::AddImage{std::move(request)});
  auto filed = TRY(expect_answer<p::response::Video>(send_request(std::move(sent))));
  out(filed.path + "\n");
  return {};
}

// Whole multiples lose the decimal: 20971520 gives "20 MB" and 1572864 gives "1.5 MB".
std::string format_size(uint64_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MB";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / kMiB);
  return text;
}

// Goes by the extension alone, in any case: "Shot.PNG" gets 20 MB, while other extensions or none
// get 100 MB. It expects a bare file name, as a dot in a folder's name could be taken for the
// extension's.
uint64_t upload_limit(std::string_view file_name) {
  auto extension = extension_of(std::string(file_name));
  if (extension) {
    for (char& c : *extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view picture : {"png", "jpg", "jpeg", "gif", "webp"})
      if (*extension == picture) return 20 * kMiB;
  }
  return 100 * kMiB;
}

std::vector<std::string> curl_arguments(const std::string& path, const std::string& address,
                                        const UploadLimits& limits) {
  // The first word is also the program that run_curl looks up in PATH. "-K -" reads the token's
  // header from standard input, and "-w" puts the HTTP code on a line of its own after the body.
  // The speed options give up when less than a byte a second arrives or leaves for the stall time,
  // so a slow but moving upload has no overall deadline.
  return {"curl",
          "-sS",
          "-X",
          "POST",
          "-K",
          "-",
          "-H",
          "Content-Type: application/octet-stream",
          "-w",
          "\n%{http_code}",
          "--data-binary",
          "@" + path,
          "--proto",
          "=https",
          "--connect-timeout",
          std::to_string(limits.connect.count()),
          "--speed-limit",
          "1",
          "--speed-time",
          std::to_string(limits.stall.count()),
          address};
}

Result<std::string> upload_outcome(const std::string& path, std::string_view curl_output) {
  const std::string output = lossy(curl_output);
  std::string body_text, code;
  // The last line break is the one added by "-w", so line breaks inside the body do no harm. A
  // body of {"url":"U"} followed by 200 is split into that JSON and "200".
  if (const size_t cut = output.rfind('\n'); cut != std::string::npos) {
    body_text = output.substr(0, cut);
    code = std::string(trim_white_space(std::string_view(output).substr(cut + 1)));
  } else {
    code = std::string(trim_white_space(output));
  }
  // A body that is not JSON, such as a proxy's error page, becomes null. All lookups in it then
  // find nothing, and the code alone decides.
  json::Value body = json::from_str<json::Value>(body_text).value_or(json::Value::null());
  const auto error = text_member(body, "error");
  if (code == "200") {
    // A 200 without a url is no success: it drops to the general message at the end.
    if (auto url = text_member(body, "url")) {
      std::string name;
      // Brackets and line breaks would break the markdown label, so they are left out. A file
      // called "[].png" has nothing left and is labelled "screenshot".
      for (char c : stem_of(file_name_of(path)))
        if (c != '\n' && c != '[' && c != ']') name += c;
      if (name.empty()) name = "screenshot";
      const auto type = text_member(body, "type");
      // A video becomes a plain link, [demo](U); anything else, a missing type included, becomes
      // an image, ![shot](U).
      const bool video = type && type->starts_with("video/");
      return std::string(video ? "" : "!") + "[" + name + "](" + *url + ")";
    }
  } else if (code == "401") {
    if (error == "github_token_invalid") {
      return std::unexpected(std::string(
          "GitHub refused the token. Run `gh auth login`, or set GITHUB_TOKEN to a user's token"));
    }
    return std::unexpected(std::string("the upload service wants a GitHub token"));
  } else if (code == "403") {
    return std::unexpected(std::string(
        "uploads are for Nolm contributors: collaborators of quillfen/nolm and authors of an open "
        "pull request there. Open your PR first, then upload"));
  } else if (code == "413") {
    const json::Value* max = member(body, "max_bytes");
    // The service's own limit is quoted only if it is an unsigned number; 20971520 reads "over the
    // 20 MB limit for this kind of file".
    if (max && max->kind() == json::Value::Kind::Unsigned) {
      return std::unexpected("over the " + format_size(max->as_unsigned()) +
                             " limit for this kind of file");
    }
    return std::unexpected(std::string("too large"));
  } else if (code == "415") {
    return std::unexpected(std::string("not a png, jpg, gif, webp, mp4, webm or mov file"));
  } else if (code == "429") {
    return std::unexpected(
        std::string("too many uploads; each GitHub user gets 300 an hour. Try again later"));
  } else if (code == "503") {
    return std::unexpected(std::string("uploads are not set up on this service"));
  }
  // Reached by codes not listed above and by a 200 without a url.
  if (error) return std::unexpected("the upload service answered " + code + ": " + *error);
  return std::unexpected("the upload service answered " + code);
}

// A bad token or address stops everything before the first file. After that a failing file is
// reported and counted, and the rest still go up; a single failure is enough to make the whole
// command fail.
Result<void> run_upload(const std::vector<std::string>& files) {
  const std::string token = TRY(find_github_token());
  TRY(check_token(token));
  const std::string address = TRY(upload_address());
  UploadLimits limits;
  // A test sets the limits small; a stalled service is a parameter there.
  if (const char* seconds = std::getenv("NOLM_UPLOAD_STALL_SECONDS")) {
    // Text that is not a number gives 0 and leaves the defaults in place, as does a negative
    // value.
    const long value = std::strtol(seconds, nullptr, 10);
    if (value > 0) limits.connect = limits.stall = std::chrono::seconds(value);
  }
  size_t failed = 0;
  for (const auto& file : files) {
    auto line = upload_one(file, address, token, limits);
    if (line) {
      out(*line + "\n");
      // Shows each line as soon as its upload is done, even when standard output is a pipe and
      // would be buffered.
      std::fflush(stdout);
      continue;
    }
    ++failed;
    err("nolm: " + file + ": " + line.error() + "\n");
  }
  if (failed > 0) {
    return std::unexpected(std::to_string(failed) + " of " + std::to_string(files.size()) +
                           " uploads failed");
  }
  return {};
}

namespace {

template <ChatFile kind>
Runner declare_chat_file(CLI::App& app) {
  // Picks the wording of the help only; both kinds take the same options and end in add_chat_file.
  constexpr bool video = kind == ChatFile::Video;
  CLI::Option* file =
      option(app, "file",
             video ? "The video. It must be on this machine: copy one made elsewhere here first"
                   : "The screenshot. It must be on this machine: copy one made elsewhere here "
                     "first")
          ->type_name("FILE")
          ->required();
  CLI::Option* name =
      option(app, "name",
             video ? "What to call it, since the file travels by its name. Defaults to the "
                     "file's own"
                   : "What to call it. Defaults to the file's own name")
          ->type_name("NAME");
  CLI::Option* session =
      option(app, "--session",
             video ? "The session whose chat it plays in. Defaults to the session running this "
                     "command"
                   : "The session whose chat shows it. Defaults to the session running this "
                     "command")
          ->type_name("SESSION");
  // Copies the option pointers, whose values are read after parsing. A name or session left out
  // arrives as an empty optional, and add_chat_file then looks for the calling session.
  return [=] {
    return add_chat_file(kind, file->as<std::string>(), value_of(name), value_of(session));
  };
}

Runner declare_upload_command(CLI::App& app) {
  CLI::Option* files =
      option(app, "files",
             "Files to upload: png, jpg, gif or webp up to 20 MB, or mp4, webm or mov up to 100 "
             "MB. Prints one markdown line per file, ready for a PR body")
          ->type_name("FILE")
          ->required()
          ->expected(1, -1)
          ->allow_extra_args();
  return [=] { return run_upload(files->as<std::vector<std::string>>()); };
}

}  // namespace

// "video" and "image" carry only a description and no declare function; the work is in the "add"
// below each.
void declare_chat_files(Commands& commands) {
  commands.add({.path = "video", .about = "Put a video where this session's chat plays it"});
  commands.add({.path = "video add",
                .about = "File a video on this machine for the chat, converting it to MP4 if it "
                         "needs it, and print the path to put in your reply",
                .declare = declare_chat_file<ChatFile::Video>});
  commands.add({.path = "image", .about = "Put a screenshot where this session's chat shows it"});
  commands.add({.path = "image add",
                .about = "File a PNG or JPEG on this machine for the chat, and print the path to "
                         "put in your reply",
                .declare = declare_chat_file<ChatFile::Image>});
}

void declare_upload(Commands& commands) {
  commands.add({.path = "upload",
                .about = "Upload screenshots or recordings for a Nolm pull request and print a "
                         "markdown line for each. For Nolm contributors only. Signs in with `gh "
                         "auth token` or GITHUB_TOKEN",
                .hidden = true,
                .own_words = true,
                .declare = declare_upload_command});
}

}  // namespace nolm::cli
