// The program's own table of built-in shell operations and its access check, for the operations
// contract of tests/support/shell_contract.h. Only for test programs that link the desktop library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/src/main/display_shell.h"
#include "desktop/src/app/access_control.h"
#include "tests/support/shell_contract.h"

namespace velmora::testing {

// A maker whose shells check calls with the program's compiled-in access rules, over all 169 operations.
inline OperationsMaker program_operations_maker(
    std::string name, std::function<std::unique_ptr<ShellSubject>(platform::CallAuthorizer)> make) {
  OperationsMaker maker;
  maker.name = std::move(name);
  maker.make = std::move(make);
  maker.authorize = desktop::page_call_check(
      std::make_shared<const desktop::AccessAuthority>(desktop::build_access_authority().value()));
  for (const auto& op : desktop::shell_operations())
    maker.operations.push_back({std::string(op.module) + "." + std::string(op.name), op.granted});
  return maker;
}

}  // namespace velmora::testing
