/*
 * Keeps entries with read flags behind one mutex. Listing and acknowledging hand out copies, which
 * stay valid after the lock is released.
 */
#include "notifications.hpp"

namespace vosh_daemon {

std::vector<NotificationEntry> Notifications::list(bool unread_only) const {
  std::lock_guard lock(mutex_);
  std::vector<NotificationEntry> out;
  for (const auto& e : entries_) {
    if (!unread_only || !e.read) out.push_back(e);
  }
  return out;
}

std::uint32_t Notifications::unread_count() const {
  std::lock_guard lock(mutex_);
  std::uint32_t n = 0;
  for (const auto& e : entries_) n += e.read ? 0 : 1;
  return n;
}

std::optional<NotificationEntry> Notifications::ack(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.id == id) {
      // An entry already read is returned as well; only an unknown id gives none.
      e.read = true;
      return e;
    }
  }
  return std::nullopt;
}

std::uint32_t Notifications::ack_all() {
  std::lock_guard lock(mutex_);
  std::uint32_t n = 0;
  for (auto& e : entries_) {
    if (!e.read) {
      e.read = true;
      ++n;
    }
  }
  return n;
}

void Notifications::with_entries(const std::function<void(std::vector<NotificationEntry>&)>& f) {
  // The mutex is not recursive, so f must not call back into this object.
  std::lock_guard lock(mutex_);
  f(entries_);
}

}  // namespace vosh_daemon
