/*
 * Runs a supervisor on a thread of its own and gives the caller a handle to it. Starting prepares
 * the supervisor, spawns the thread and polls the service view until it is ready, the run has
 * ended or the time limit has passed. The handle owns an Impl, and each way of giving up a running
 * one goes through its stop, which cancels the run and then joins the thread. Reloads work on the
 * calling thread against the state shared with the run, one at a time under a mutex.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "config/pipeline/load.hpp"
#include "core/log.hpp"
#include "embed/embed.hpp"
#include "embed/internal.hpp"
#include "runtime/service_view.hpp"
#include "runtime/supervisor.hpp"

namespace oxbrow::embed {
namespace {

constexpr std::size_t kRunThreadStack = 2 * 1024 * 1024;
constexpr auto kReadinessPoll = std::chrono::milliseconds(5);
constexpr auto kReadinessLimit = std::chrono::seconds(30);

// How the run thread ended, readable by the starting thread while it waits for readiness.
struct RunOutcome {
  // Set after `error` is written, so a reader that sees true finds the final error.
  std::atomic<bool> finished{false};
  std::mutex mutex;
  // Stays empty when the run returned without an error.
  std::optional<std::string> error;
};

// A joinable thread with a stack size of our choosing.
class RunThread {
 public:
  RunThread() = default;
  // Moving an optional leaves the source engaged, so the id is exchanged for nullopt; otherwise
  // both objects would join the same thread.
  RunThread(RunThread&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  // The thread held so far is joined first, since overwriting its id would leave it impossible to
  // join.
  RunThread& operator=(RunThread&& other) noexcept {
    if (this != &other) {
      join();
      id_ = std::exchange(other.id_, std::nullopt);
    }
    return *this;
  }
  // Blocks until the body returns and does not ask it to stop, so the owner has to cancel the run
  // beforehand.
  ~RunThread() { join(); }

  // On failure the unique_ptr still owns the task and frees it. On success the new thread owns it
  // and may already have deleted it when release is called, which is harmless because release only
  // drops the pointer.
  static core::Result<RunThread, std::string> spawn(std::size_t stack, std::function<void()> body) {
    auto task = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t id;
    const int rc = pthread_create(&id, &attr, &RunThread::entry, task.get());
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number and does not set errno, hence strerror on `rc`.
    if (rc != 0) return core::unexpected(std::string(std::strerror(rc)));
    task.release();
    RunThread thread;
    thread.id_ = id;
    return thread;
  }

  // The id is cleared as it is used, so a second call does nothing; joining a thread twice is
  // undefined.
  void join() {
    if (id_) pthread_join(*std::exchange(id_, std::nullopt), nullptr);
  }

 private:
  static void* entry(void* arg) {
    // Takes over the pointer given up by spawn, so the body and what it captured are freed before
    // the thread ends.
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(arg));
    (*task)();
    return nullptr;
  }
  std::optional<pthread_t> id_;
};

}  // namespace

struct ServiceHandle::Impl {
  runtime::StatePtr state;
  std::shared_ptr<const metrics::ServiceView> view;
  std::optional<core::async::CancellationToken> shutdown;
  RunThread thread;
  std::mutex reload_mutex;
  // Set once an exception escapes a reload and not cleared again: later reloads on this handle are
  // refused.
  bool reload_broken = false;

  // Cancelling comes before joining, or the join would wait for a run nobody told to end. Calling
  // it again is harmless, as the token and the thread id are both cleared.
  void stop() {
    if (shutdown) {
      shutdown->cancel();
      shutdown.reset();
    }
    thread.join();
  }
};

ServiceHandle::ServiceHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceHandle::ServiceHandle(ServiceHandle&&) noexcept = default;
// A defaulted assignment would destroy the old Impl without cancelling, and its thread member
// would then wait for a run that may not end.
ServiceHandle& ServiceHandle::operator=(ServiceHandle&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ServiceHandle::~ServiceHandle() {
  if (impl_) impl_->stop();
}

// Needs a handle that still holds its Impl, as do the other accessors and reload_toml; shutdown
// and moving away leave it null.
BoundAddresses ServiceHandle::bound_addresses() const { return impl_->view->bound_addresses(); }

ServiceStatus ServiceHandle::status() const { return impl_->view->status(); }

std::string ServiceHandle::metrics_text() const { return impl_->view->metrics_text(); }

core::Result<ReloadSummary, EmbedError> ServiceHandle::reload_toml(std::string_view text) {
  std::lock_guard lock(impl_->reload_mutex);
  if (impl_->reload_broken) return core::unexpected(EmbedError::reload("concurrent reload in progress"));
  runtime::SupervisorState& state = *impl_->state;
  try {
    auto compiled = config::load_config_toml(text);
    if (!compiled) {
      // Such a text does not reach Supervisor::reload, so the failed attempt is counted here.
      state.runtime_metrics().record_reload(false);
      return core::unexpected(EmbedError::reload(compiled.error()));
    }
    // Logged only once the text has compiled, so a refused text adds no warnings.
    runtime::log_config_warnings(security_warnings(text));
    auto outcome = runtime::Supervisor::reload(state, *compiled);
    if (auto* applied = std::get_if<runtime::ReloadOutcome::Applied>(&outcome.value)) {
      return ReloadSummary{applied->generation, applied->upstreams};
    }
    if (auto* rejected = std::get_if<runtime::ReloadOutcome::Rejected>(&outcome.value)) {
      return core::unexpected(EmbedError::reload(rejected->reason));
    }
    return core::unexpected(EmbedError::reload(std::get<runtime::ReloadOutcome::Failed>(outcome.value).message));
  } catch (const std::exception& e) {
    impl_->reload_broken = true;
    return core::unexpected(EmbedError::internal(e.what()));
  }
}

// Returns after the run thread has ended; a repeated call finds no Impl and succeeds.
core::Result<void, EmbedError> ServiceHandle::shutdown() {
  if (impl_) {
    impl_->stop();
    impl_.reset();
  }
  return {};
}

core::Result<ServiceHandle, EmbedError> EmbeddedService::start(ServiceConfig config,
                                                              std::optional<CompatibilityOptions> options) {
  std::optional<runtime::StartOptions> start_options;
  if (options) {
    start_options = runtime::StartOptions{options->auth_reuse, options->system_proxy, options->ssh_insecure_host_keys,
                                          std::nullopt};
  }
  runtime::log_config_warnings(config.warnings());
  auto prepared = runtime::Supervisor::prepare(config.compiled(), std::nullopt, std::move(start_options), {});
  if (!prepared) return core::unexpected(EmbedError::startup(prepared.error().to_string()));

  auto impl = std::make_unique<ServiceHandle::Impl>();
  // The state, the view and the cancellation token are taken before `*prepared` is moved from
  // below.
  impl->state = prepared->state;
  impl->view = runtime::make_service_view(prepared->state);
  impl->shutdown = prepared->shutdown_request;
  auto outcome = std::make_shared<RunOutcome>();
  // std::function needs a copyable callable, which a shared pointer satisfies whatever the
  // supervisor type allows. The capture also keeps the supervisor alive while the thread runs.
  auto owned = std::make_shared<runtime::PreparedSupervisor>(std::move(*prepared));

  auto thread = RunThread::spawn(kRunThreadStack, [owned, outcome] {
    runtime::set_thread_name("oxbrow-embed-run");
    auto result = runtime::run_supervisor_thread(*owned);
    if (!result) {
      OXBROW_ERROR("oxbrow_embed", "supervisor exited with error: " + result.error().to_string());
      std::lock_guard lock(outcome->mutex);
      outcome->error = result.error().to_string();
    }
    // The last step on both the success and the error path, so the waiting loop cannot miss the
    // end of a run.
    outcome->finished.store(true);
  });
  if (!thread) return core::unexpected(EmbedError::startup(thread.error()));
  impl->thread = std::move(*thread);

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (impl->view->ready()) return ServiceHandle(std::move(impl));
    // A run that ended before readiness reports its own failure at once.
    if (outcome->finished.load()) {
      impl->thread.join();
      std::lock_guard lock(outcome->mutex);
      return core::unexpected(EmbedError::startup(outcome->error.value_or("supervisor ended before it was ready")));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now > started && now - started > kReadinessLimit) {
      // Waits for the run to finish, so the call can take longer than the limit itself.
      impl->stop();
      return core::unexpected(EmbedError::startup("readiness timeout"));
    }
    std::this_thread::sleep_for(kReadinessPoll);
  }
}

}  // namespace oxbrow::embed
