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

constexpr const char* kPackageName = "kossam-ui";
constexpr const char* kContextThreadName = "gen-app-context";

[[noreturn]] void exit_with_panic(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // Other threads may be running; skip static destructors as an abort would.
  std::_Exit(101);
}

struct ContextJob {
  const std::function<Result<AppContext>()>* build = nullptr;
  std::optional<Result<AppContext>> result;
  std::string panic;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Named from inside, so the name is in place before the build runs.
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    job->result.emplace((*job->build)());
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

AppContext run_on_context_thread(const std::function<Result<AppContext>()>& build) {
  ContextJob job;
  job.build = &build;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) exit_with_panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);

  if (!job.panic.empty()) exit_with_panic("building the application context panicked: " + job.panic);
  if (!job.result || !job.result->ok()) {
    std::string reason = job.result ? job.result->error().full() : "no result";
    exit_with_panic("building the application context panicked: " + reason);
  }
  return std::move(*job.result).value();
}

AppContext create_app_context(EmbeddedAssetTable table) {
  return run_on_context_thread([table] { return build_app_context(table); });
}

}  // namespace velmora::desktop
