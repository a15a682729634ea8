// Building the application context and the dedicated thread it is built on.
#include "desktop/src/app/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "desktop/src/app/global_api_scripts.h"

namespace velmora::desktop {
namespace {

// Builds the application context on a thread of its own and turns each failure into one line on
// standard error and exit status 101. The constructor of PendingAppContext starts the thread,
// which leaves either a result or a panic text in a heap-allocated Job. The owner reads those
// fields only after join(), so they need no lock. take() reports a failed thread start first, then
// an exception, then an error result, and otherwise moves the context out.
constexpr const char* kPackageName = "kossam-ui";
constexpr const char* kContextThreadName = "gen-app-context";

[[noreturn]] void exit_with_panic(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // Other threads may be running; skip static destructors as an abort would.
  std::_Exit(101);
}

}  // namespace

// Shared by the owner and the thread, which gets its raw address; the Job must therefore stay in
// place until the thread is joined.
struct PendingAppContext::Job {
  std::function<Result<AppContext>()> build;
  std::optional<Result<AppContext>> result;
  std::string panic;
  pthread_t thread{};
  int create_error = 0;
  bool joined = false;

  void join() {
    // take() and the destructor both come through here, and joining a pthread twice is undefined,
    // so the flag lets only the first call through.
    if (joined) return;
    joined = true;
    if (create_error == 0) pthread_join(thread, nullptr);
  }
};

namespace {

void* context_thread_main(void* arg) {
  auto* job = static_cast<PendingAppContext::Job*>(arg);
  // Named from inside, so the name is in place before the build runs.
  pthread_setname_np(pthread_self(), kContextThreadName);
  // An exception that left the thread's start function would terminate the process before take()
  // could report it, so its text is kept in the job instead.
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_app_context(EmbeddedAssetTable table) {
  AppContext context;
  context.config = VEL_TRY_CTX(build_app_config(), "build app config");
  context.assets = std::make_unique<EmbeddedAssetSource>(table);

  std::string version_text = context.config.identity.version;
  context.package_info.name = context.config.identity.product_name;
  context.package_info.version = VEL_TRY_CTX(parse_semantic_version(version_text), "parse package version");
  context.package_info.package_name = kPackageName;

  context.access = VEL_TRY_CTX(build_access_authority(), "build access authority");
  context.default_window_icon = default_window_icon();
  context.global_api_scripts = global_api_scripts();
  return context;
}

PendingAppContext::PendingAppContext(std::function<Result<AppContext>()> build) : job_(std::make_unique<Job>()) {
  job_->build = std::move(build);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size must be in the attributes before creation. A refused size skips pthread_create, and
  // either error code is kept for take() to report.
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  if (rc == 0) rc = pthread_create(&job_->thread, &attr, context_thread_main, job_.get());
  pthread_attr_destroy(&attr);
  job_->create_error = rc;
}

PendingAppContext::~PendingAppContext() {
  if (job_) job_->join();
}

AppContext PendingAppContext::take() {
  Job& job = *job_;
  if (job.create_error != 0)
    exit_with_panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(job.create_error));
  job.join();
  if (!job.panic.empty()) exit_with_panic("building the application context panicked: " + job.panic);
  if (!job.result || !job.result->ok()) {
    std::string reason = job.result ? job.result->error().full() : "no result";
    exit_with_panic("building the application context panicked: " + reason);
  }
  return std::move(*job.result).value();
}

AppContext run_on_context_thread(const std::function<Result<AppContext>()>& build) {
  return PendingAppContext(build).take();
}

PendingAppContext start_app_context(EmbeddedAssetTable table) {
  // The table is captured by value because the thread may run the lambda after this function has
  // returned.
  return PendingAppContext([table] { return build_app_context(table); });
}

AppContext create_app_context(EmbeddedAssetTable table) { return start_app_context(table).take(); }

}  // namespace velmora::desktop
