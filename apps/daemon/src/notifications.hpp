#pragma once

// Notifications for the desktop application, with a read flag each. Nothing
// adds entries yet; the operations work for any content.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vosh_core/ipc.hpp"

namespace vosh_daemon {

using vosh_core::ipc::NotificationEntry;
using vosh_core::ipc::NotificationKind;

class Notifications {
 public:
  Notifications() { entries_.reserve(100); }
  static std::shared_ptr<Notifications> create() { return std::make_shared<Notifications>(); }

  std::vector<NotificationEntry> list(bool unread_only) const;
  std::uint32_t unread_count() const;
  // Marks the first entry with `id` read and returns it as it now is.
  std::optional<NotificationEntry> ack(std::string_view id);
  // Marks every unread entry read; returns how many were unread.
  std::uint32_t ack_all();

  // Runs `f` on the list under the lock (for whoever raises notifications).
  void with_entries(const std::function<void(std::vector<NotificationEntry>&)>& f);

 private:
  mutable std::mutex mutex_;
  std::vector<NotificationEntry> entries_;
};

}  // namespace vosh_daemon
