/*
 * Pins the exact texts that supervisor errors and capability names and statuses are shown as, and
 * checks how the table-list probe turns a file's content into a status. Nothing is shared between
 * the tests, and only the probe test touches the disk.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/error.hpp"

namespace oxbrow::runtime {
namespace {

TEST(SupervisorError, DisplaysEveryVariant) {
  EXPECT_EQ(SupervisorError::config("group 'g' has no valid members").to_string(),
            "configuration error: group 'g' has no valid members");
  // A bind error joins its kind, the address and the text of its cause. The address is echoed as
  // given, so even port 99999, above the maximum of 65535, appears unchanged.
  EXPECT_EQ(SupervisorError::listener_bind("127.0.0.1:99999", SupervisorError::invalid_socket_address()).to_string(),
            "listener bind error on 127.0.0.1:99999: invalid socket address syntax");
  EXPECT_EQ(SupervisorError::admin_bind("127.0.0.1:9090", core::IoError::custom("bind error: x")).to_string(),
            "admin bind error on 127.0.0.1:9090: bind error: x");
  EXPECT_EQ(SupervisorError::runtime("--sys requires a usable local HTTP or SOCKS5 listener").to_string(),
            "runtime error: --sys requires a usable local HTTP or SOCKS5 listener");
  // Only the cause is looked for, which leaves the wording around it free to change.
  const std::string init = SupervisorError::runtime_init(core::IoError::custom("no threads")).to_string();
  EXPECT_NE(init.find("no threads"), std::string::npos);
}

TEST(Capabilities, NamesAndStatusTexts) {
  EXPECT_EQ(debug_name(PlatformCapability::LinuxOriginalDstIpv4), "LinuxOriginalDstIpv4");
  EXPECT_EQ(debug_name(PlatformCapability::UnixDomainSockets), "UnixDomainSockets");
  EXPECT_EQ(to_string(CapabilityStatus::Available), "available");
  EXPECT_EQ(to_string(CapabilityStatus::MissingPrivilege), "missing privilege");
  EXPECT_EQ(to_string(CapabilityStatus::UnsupportedPlatform), "unsupported platform");
  EXPECT_EQ(to_string(CapabilityStatus::KernelUnsupported), "kernel unsupported");
  EXPECT_EQ(to_string(CapabilityStatus::DisabledAtCompileTime), "disabled at compile time");
}

TEST(Capabilities, ProbeReadsTheTableList) {
  const std::string dir = ::testing::TempDir();
  const auto write = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the probe opens the path.
    std::ofstream(dir + name) << text;
    return dir + name;
  };
  EXPECT_EQ(probe_ip_tables(write("tables_some", "filter\nnat\n")), CapabilityStatus::Available);
  // A lone newline is content but names no table, so it counts like an empty file.
  EXPECT_EQ(probe_ip_tables(write("tables_newline", "\n")), CapabilityStatus::KernelUnsupported);
  EXPECT_EQ(probe_ip_tables(write("tables_empty", "")), CapabilityStatus::KernelUnsupported);
  EXPECT_EQ(probe_ip_tables(dir + "no_such_file"), CapabilityStatus::KernelUnsupported);
}

}  // namespace
}  // namespace oxbrow::runtime
