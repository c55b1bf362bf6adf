#pragma once
// Which sessions' browsers an agent is driving right now: one list per
// browser backend, guarded by its own lock; a mark is held while an
// action runs and released on every path.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace nolm::browser {

class ActiveSessions {
 public:
  class Mark {
   public:
    Mark(ActiveSessions* list, std::string session_id)
        : list_(list), session_id_(std::move(session_id)) {}
    Mark(Mark&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)), session_id_(std::move(other.session_id_)) {}
    Mark& operator=(Mark&&) = delete;
    ~Mark() {
      if (list_) list_->release(session_id_);
    }

   private:
    ActiveSessions* list_;
    std::string session_id_;
  };

  Mark mark_session_active(std::string session_id) {
    {
      std::lock_guard guard(lock_);
      sessions_.insert(session_id);
    }
    return Mark(this, std::move(session_id));
  }
  bool is_driving(std::string_view session_id) const {
    std::lock_guard guard(lock_);
    return sessions_.find(session_id) != sessions_.end();
  }
  // Whether any action of this backend runs now.
  bool any() const {
    std::lock_guard guard(lock_);
    return !sessions_.empty();
  }

 private:
  void release(const std::string& session_id) {
    std::lock_guard guard(lock_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) sessions_.erase(it);
  }

  mutable std::mutex lock_;
  std::multiset<std::string, std::less<>> sessions_;  // guarded by lock_
};

}  // namespace nolm::browser
