#pragma once

// What the desktop application polls to draw its window and tray menu.

#include <vector>

#include "api/frame.hpp"

namespace vosh_daemon::api {

using vosh_core::ipc::ActivityEntry;
using vosh_core::ipc::DaemonMetrics;
using vosh_core::ipc::DaemonStatus;
using vosh_core::ipc::MenuViewModel;
using vosh_core::ipc::SpendSummary;
using vosh_core::ipc::TierInfo;

// (tokens_out / 1000) * 0.045 - cost when positive, else 0.
double entry_savings(const ActivityEntry& entry);
// Sums in list order; a zero sum is +0.0.
double spend_sum(const std::vector<ActivityEntry>& entries);
double savings_sum(const std::vector<ActivityEntry>& entries);

DaemonStatus build_status(const ControlState& state);
// Blocking: lists the tools through their connectors.
MenuViewModel build_menu(const ControlState& state);
SpendSummary build_spend(const ControlState& state);
std::vector<TierInfo> tiers();

ApiResult<DaemonStatus> get_status(const ControlState& state);
ApiResult<DaemonMetrics> get_metrics(const ControlState& state);
asio::awaitable<ApiResult<MenuViewModel>> get_menu(ControlState state);
ApiResult<SpendSummary> get_spend(const ControlState& state);
ApiResult<std::vector<TierInfo>> get_tiers();

}  // namespace vosh_daemon::api
