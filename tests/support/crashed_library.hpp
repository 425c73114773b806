// A library left by a crash: a writer process saves sessions through the real store and
// is killed (SIGKILL) with its connection open, so its newest commits are only in the
// write-ahead log beside the database file.
#pragma once

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
#include "history/history_store.hpp"

namespace test_support {

struct CrashedLibrary {
  std::vector<std::string> checkpointed;  // ids of the sessions in the database file
  std::vector<std::string> logged;        // ids of the sessions only in the log
};

// One file-import session holding `text`, as an import saves it.
inline std::expected<records::Session, std::string> save_text_session(history::HistoryStore& store,
                                                                      const std::string& text) {
  records::TranscriptionResult result;
  result.text = text;
  result.segments.push_back(records::TranscriptSegment{.start_ms = 0, .end_ms = 1000, .text = text});
  return store.save_transcription_result(result, records::SessionMode::FileImport, 1000, std::nullopt);
}

namespace crashed_library_detail {

[[noreturn]] inline void writer(const std::filesystem::path& path, const std::vector<std::string>& checkpointed,
                                const std::vector<std::string>& logged, int out) {
  auto report = [&](const std::string& line) {
    const std::string text = line + "\n";
    if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
  };
  if (!checkpointed.empty()) {
    // Closed again: the last connection to close folds the log into the file.
    auto store = history::HistoryStore::open_at(path);
    if (!store) {
      report("error " + store.error());
      ::_exit(1);
    }
    for (const auto& text : checkpointed) {
      auto saved = save_text_session(*store, text);
      if (!saved) {
        report("error " + saved.error());
        ::_exit(1);
      }
      report("checkpointed " + saved->id);
    }
  }
  auto store = history::HistoryStore::open_at(path);
  if (!store) {
    report("error " + store.error());
    ::_exit(1);
  }
  for (const auto& text : logged) {
    auto saved = save_text_session(*store, text);
    if (!saved) {
      report("error " + saved.error());
      ::_exit(1);
    }
    report("logged " + saved->id);
  }
  report("done");
  for (;;) ::pause();  // killed here, the store still open
}

}  // namespace crashed_library_detail

// Saves `checkpointed` texts (the store then closed) and `logged` texts (the store left
// open) at `path` in a child process, then kills it.
inline std::expected<CrashedLibrary, std::string> leave_crashed_library(const std::filesystem::path& path,
                                                                        const std::vector<std::string>& checkpointed,
                                                                        const std::vector<std::string>& logged) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(std::string("no pipe"));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("no fork"));
  if (pid == 0) {
    ::close(fds[0]);
    crashed_library_detail::writer(path, checkpointed, logged, fds[1]);
  }
  ::close(fds[1]);
  common::UniqueFd from_writer(fds[0]);
  std::string text;
  char buffer[512];
  // The writer's lines until "done" or its end.
  while (!text.ends_with("done\n")) {
    const ssize_t got = ::read(from_writer.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!text.ends_with("done\n")) return std::unexpected("the writer failed: " + text);
  CrashedLibrary library;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("checkpointed ")) library.checkpointed.push_back(line.substr(13));
    if (line.starts_with("logged ")) library.logged.push_back(line.substr(7));
  }
  return library;
}

}  // namespace test_support
