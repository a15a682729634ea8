// The command dispatcher: one table of the front end's named commands, each with its mode (inline
// on the bridge's thread, or as a task on the shared pool) and its glue, which each subsystem declares
// in its own `…_commands` files through the command adapter.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/src/command/command_adapter.h"
#include "platform/shell.h"

namespace velmora::desktop {

enum class CommandMode { Inline, Pool };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandGlue glue;
};

std::span<const CommandEntry> command_table();

// Exact, case-sensitive match of the whole name; null when it is not a command.
const CommandEntry* find_command(std::string_view name);

// Runs the glue and answers the call (used by dispatch_command, inline or on the pool).
void run_command(const CommandEntry& entry, platform::Shell& app, const platform::CommandCall& call);

// The bridge's command handler. False, with the call left unanswered, for an unknown name; otherwise
// an inline command is answered before it returns and a pool command when its task ends.
bool dispatch_command(platform::Shell& app, platform::CommandCall call);

}  // namespace velmora::desktop
