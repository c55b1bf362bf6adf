#pragma once
// A fake Nolm app for the command-line client's tests: a process of its own
// that listens on a Unix socket at the endpoint path and answers each
// connection with the next scripted bytes, exactly as given (a missing "\n"
// stays missing), recording every request it read.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nolm::testing {

struct FakeAppScript {
  // One per connection, the last one repeated.
  std::vector<std::string> answers;
  std::optional<uid_t> uid;            // serve as this account (the test runs as root)
  bool accept = true;                  // false: a queue of one, never taken from
  std::chrono::milliseconds delay{0};  // before each answer
};

class FakeApp {
 public:
  FakeApp(std::filesystem::path socket, FakeAppScript script)
      : socket_(std::move(socket)), script_(std::move(script)) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(data_) != 0) return;
    buffer_.resize(1 << 20);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(data_[0]);
      serve(ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(data_[1]);
    char ok = 0;
    ready_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;
  ~FakeApp() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(data_[0]);
  }

  bool ready() const { return ready_; }

  // The bytes of every request read so far, in order; a connection that
  // sent nothing shows as an empty text.
  std::vector<std::string> requests() {
    while (true) {
      pollfd p{data_[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      uint64_t size = 0;
      if (!read_exact(&size, sizeof size)) break;
      std::string request(size, '\0');
      if (size > 0 && !read_exact(request.data(), size)) break;
      requests_.push_back(std::move(request));
    }
    return requests_;
  }

 private:
  bool read_exact(void* out, size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      ssize_t n = ::read(data_[0], p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  static void write_all(int fd, const char* p, size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      size -= static_cast<size_t>(n);
    }
  }

  // In the child: nothing here allocates, since the parent may have threads.
  void serve(int ready) {
    char ok = 0;
    if (script_.uid && (::setgid(*script_.uid) != 0 || ::setuid(*script_.uid) != 0)) {
      (void)!::write(ready, &ok, 1);
      return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_.c_str(), 0600) != 0 || ::listen(listener, script_.accept ? 16 : 0) != 0) {
      (void)!::write(ready, &ok, 1);
      return;
    }
    ok = 1;
    (void)!::write(ready, &ok, 1);
    ::close(ready);
    if (!script_.accept) {
      while (true) ::pause();
    }
    for (size_t turn = 0;; ++turn) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      uint64_t size = 0;
      while (size < buffer_.size()) {
        ssize_t n = ::read(fd, buffer_.data() + size, buffer_.size() - size);
        if (n <= 0) break;
        size += static_cast<uint64_t>(n);
        if (std::memchr(buffer_.data() + size - n, '\n', static_cast<size_t>(n))) break;
      }
      (void)!::write(data_[1], &size, sizeof size);
      (void)!::write(data_[1], buffer_.data(), size);
      if (script_.delay.count() > 0) {
        timespec wait{static_cast<time_t>(script_.delay.count() / 1000),
                      static_cast<long>(script_.delay.count() % 1000) * 1000000};
        ::nanosleep(&wait, nullptr);
      }
      if (!script_.answers.empty()) {
        const std::string& answer = script_.answers[std::min(turn, script_.answers.size() - 1)];
        write_all(fd, answer.data(), answer.size());
      }
      ::close(fd);
    }
  }

  std::filesystem::path socket_;
  FakeAppScript script_;
  pid_t pid_ = -1;
  int data_[2] = {-1, -1};
  bool ready_ = false;
  std::vector<char> buffer_;
  std::vector<std::string> requests_;
};

}  // namespace nolm::testing
