// Hosts one engine service for a benchmark whose upstream hops must trust a certificate of the
// benchmark's own: the service's upstream trust is a start option of the runtime, which the
// Python module does not offer. Otherwise as bench/engine_host.py: prints one JSON line,
// {"pid": ..., "addresses": {...}} once the service is ready or {"error": "..."} when it cannot
// start, serves until standard input closes, then shuts the service down.
//
// Usage: oxbrow_bench_host CONFIG.toml CA.pem

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/service_view.hpp"
#include "runtime/supervisor.hpp"
#include "tls/roots.hpp"

namespace {

using namespace oxbrow;

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int answer(const nlohmann::json& value, int code) {
  std::cout << value.dump() << std::endl;
  return code;
}

int fail(const std::string& error) { return answer({{"error", error}}, 3); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: oxbrow_bench_host CONFIG.toml CA.pem");
  const auto text = read_file(argv[1]);
  const auto ca = read_file(argv[2]);
  if (!text || !ca) return fail("cannot read the configuration or the CA file");
  auto loaded = runtime::load_config_text(*text);
  if (!loaded) return fail(loaded.error());
  auto roots = tls::load_root_store(*ca);
  if (!roots) return fail(roots.error().to_string());

  runtime::StartOptions options;
  options.upstream_tls.emplace();
  options.upstream_tls->roots = std::move(*roots);
  auto config = std::make_shared<const config::CompiledConfig>(std::move(loaded->config));
  auto prepared = runtime::prepare(std::move(config), std::nullopt, std::move(options), {});
  if (!prepared) return fail(prepared.error().to_string());
  const auto view = runtime::make_service_view(prepared->state);
  const auto shutdown = prepared->shutdown_request;
  std::thread run([&] { (void)runtime::run_supervisor_thread(*prepared); });

  while (!view->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  nlohmann::json addresses = nlohmann::json::object();
  for (const auto& [name, endpoint] : view->bound_addresses().listeners) {
    addresses[name] = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }
  answer({{"pid", ::getpid()}, {"addresses", addresses}}, 0);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  shutdown.cancel();
  run.join();
  return 0;
}
