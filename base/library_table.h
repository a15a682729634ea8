// A system library opened with dlopen at its first use, its functions bound into a table: what a start
// does not need is then neither loaded nor relocated before the program's first answer. The tables of
// libcrypto, libpng, brotli's decoder and libfuse are built on this.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/result.h"

namespace velmora {

namespace library_table_detail {

// dlopen(file, RTLD_NOW | RTLD_LOCAL): "could not load <file>: <the loader's reason>" on failure.
Result<void*> open(const char* file);
// The address of `name` in `handle`, of symbol version `version` when one is given (the library's
// default otherwise); null when it has none.
void* find(void* handle, const char* name, const char* version);
void close(void* handle);

template <class Table>
using Binder = const char* (*)(void* handle, Table& table);

template <class Table>
Result<const Table*> open_table(const char* file, Binder<Table> bind) {
  auto handle = open(file);
  if (!handle.ok()) return handle.error();
  auto* table = new Table();
  if (const char* missing = bind(*handle, *table)) {
    delete table;
    close(*handle);
    return Error(std::string(file) + " has no " + missing);
  }
  return table;  // kept for the life of the process, as the library is
}

}  // namespace library_table_detail

// Sets `function` to the address of `name` (of `version`, when given) in `handle`: false when missing.
template <class F>
bool bind_function(void* handle, const char* name, const char* version, F& function) {
  function = reinterpret_cast<F>(library_table_detail::find(handle, name, version));
  return function != nullptr;
}

// Opens `file` and has `bind` fill a Table from it (`bind` gives the name of the first function it did
// not find, or null), once per file name for the life of the process: the library is never closed.
// Fails with "could not load <file>: <the loader's reason>" or "<file> has no <function>", the same
// failure for every later call with that name. Safe from any thread.
template <class Table>
Result<const Table*> load_library_table(const char* file, library_table_detail::Binder<Table> bind) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, Result<const Table*>>();
  std::lock_guard lock(mutex);
  auto found = loaded->find(file);
  if (found == loaded->end()) found = loaded->emplace(file, library_table_detail::open_table(file, bind)).first;
  return found->second;
}

// A library the program cannot go on without (a linked build would not have started at all): the
// loader's reason on standard error and an end with status 101. Other threads may be running, so no
// static destructor runs.
[[noreturn]] void exit_without_library(const Error& reason);

template <class Table>
const Table& table_or_exit(const Result<const Table*>& loaded) {
  if (!loaded.ok()) exit_without_library(loaded.error());
  return **loaded;
}

}  // namespace velmora
