// Looking commands up and running them where they belong.
#include "app/dispatcher.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

namespace app::commands {
namespace {

constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 31;

// The shell wants exactly one answer; a body that throws must still produce one.
InvokeResult run_body(const Command& command, App& app, std::string_view args_json) {
  Args args = Args::parse(command.name, args_json, command.byte_keys);
  return command.body(app, args);
}

}  // namespace

void CommandTable::add(Command command) {
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto found = commands_.find(std::string(name));
  return found == commands_.end() ? nullptr : &found->second;
}

Command* CommandTable::find(std::string_view name) {
  return const_cast<Command*>(std::as_const(*this).find(name));
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

CommandTable build_command_table() {
  CommandTable table;
  add_settings_commands(table);
  add_system_commands(table);
  add_library_commands(table);
  add_job_commands(table);
  register_capture_commands(table);
  for (auto name : kWaitingCommands) {
    if (auto* command = table.find(name)) command->waits = true;
  }
  return table;
}

Dispatcher::Dispatcher(std::shared_ptr<App> app, CommandTable table)
    : app_(std::move(app)), table_(std::make_shared<const CommandTable>(std::move(table))) {
  for (const auto& name : table_->names()) {
    if (table_->find(name)->in_order) lanes_.emplace(name, std::make_shared<SerialLane>());
  }
}

void Dispatcher::invoke(platform::shell::InvokeRequest request, platform::shell::InvokeReply reply) {
  const Command* command = table_->find(request.command);
  if (!command) {
    reply(std::unexpected(fmt::format("Command {} not found", request.command)));
    return;
  }
  if (!app_->handle.state) {
    // Start-up registers the state before the first call is delivered; a call that
    // arrives earlier (or after a failed start) is refused, not run half-ready.
    reply(std::unexpected(std::string("the application is still starting")));
    return;
  }
  if (command->runs == Runs::Here) {
    if (request.args_json.size() > kMaxArgumentBytesHere) {
      reply(std::unexpected(fmt::format("the arguments of command `{}` are too large: {} bytes, at most {}",
                                        command->name, request.args_json.size(), kMaxArgumentBytesHere)));
      return;
    }
    InvokeResult result;
    try {
      result = run_body(*command, *app_, request.args_json);
    } catch (const std::exception& error) {
      result = std::unexpected(fmt::format("command {} failed: {}", command->name, error.what()));
    }
    reply(std::move(result));
    return;
  }
  // Long waits never take every thread: beyond the waiting places, such a call is
  // refused at once rather than queued behind the others.
  WorkerPool::WaitingPlace place;
  if (command->waits || request.args_json.size() > kLargeArgumentBytes) {
    place = app_->pool->reserve_waiting();
    if (!place) {
      reply(std::unexpected(busy_text(app_->pool->waiting_places())));
      return;
    }
  }
  // The App owns the pool, whose tasks therefore never outlive it; the table is
  // kept alive by the task itself.
  auto task = [app = app_.get(), table = table_, command, place = std::move(place), request = std::move(request),
               reply = std::move(reply)] {
    InvokeResult result;
    try {
      result = run_body(*command, *app, request.args_json);
    } catch (const std::exception& error) {
      result = std::unexpected(fmt::format(fmt::runtime(command->task_failure), error.what()));
    } catch (...) {
      result = std::unexpected(fmt::format(fmt::runtime(command->task_failure), "unknown error"));
    }
    reply(std::move(result));
  };
  // The lane is taken here, on the thread that delivers the calls, so their order is
  // the order they arrived in.
  if (auto lane = lanes_.find(command->name); lane != lanes_.end()) {
    lane->second->post(*app_->pool, std::move(task));
  } else {
    app_->pool->post(std::move(task));
  }
}

}  // namespace app::commands
