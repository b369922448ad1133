#pragma once
// Pointing the system's proxy settings at a local proxy with a rollback, and restoring the
// settings found before.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "sysproxy/command.hpp"
#include "sysproxy/platform.hpp"
#include "sysproxy/records.hpp"

namespace oxbrow::sysproxy {

// Inspects the current settings, records them, then runs the platform's commands. When a
// command cannot run or exits with a failure, the whole restore list runs and the error is
// "failed to execute '{command}': {error}", with "; rollback failed: {restore error}" after it
// when the rollback failed too.
core::Result<AppliedSystemProxy, std::string> apply_system_proxy_with_rollback(
    ProxyKind kind, const boost::asio::ip::tcp::endpoint& address, const CommandRunner& runner,
    std::string_view platform = kPlatform);

core::Result<void, std::string> run_apply_commands(const SystemProxyChange& change, const CommandRunner& runner);

// Takes the record out of the slot and restores it with a SystemCommandRunner, the outcome
// discarded: for holders that must undo a change and have nobody to report to.
void restore_applied_system_proxy(std::optional<AppliedSystemProxy>& slot);

// "a.b.c.d:port" or "[v6]:port".
std::string proxy_address_text(const boost::asio::ip::tcp::endpoint& address);

// Refuses saved values that could change what a restore command does: line breaks and other
// control characters everywhere, and spaces, quotes or a leading '-' in addresses.
core::Result<void, std::string> check_restorable(const AppliedSystemProxy& record);

}  // namespace oxbrow::sysproxy
