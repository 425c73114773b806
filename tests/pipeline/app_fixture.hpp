// A real application state for job tests: a fresh SQLite file, the given settings
// and a recording event sink.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/recording_sink.hpp"
#include "support/test_env.hpp"

namespace pipeline_test {

inline state::AppHandle make_app(settings::AppSettings settings = settings::AppSettings::defaults()) {
  static std::atomic<int> counter{0};
  auto path = test_support::test_root() / ("history-" + std::to_string(counter++) + ".db");
  auto store = history::HistoryStore::open_at(path);
  EXPECT_TRUE(store) << store.error();
  return {std::make_shared<state::AppState>(nullptr, std::move(*store), std::move(settings)),
          std::make_shared<test_support::RecordingSink>()};
}

inline test_support::RecordingSink& sink(const state::AppHandle& app) {
  return static_cast<test_support::RecordingSink&>(*app.events);
}

inline std::vector<std::string> payloads(const state::AppHandle& app, std::string_view name) {
  std::vector<std::string> out;
  for (auto& event : sink(app).events()) {
    if (event.name == name) out.push_back(event.payload);
  }
  return out;
}

}  // namespace pipeline_test
