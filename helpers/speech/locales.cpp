// Which locales the recogniser can serve (one installed model folder per locale), the
// user's locale and languages, and the "status", "supported-locales" and
// "preferred-languages" answers.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/strings.hpp"
#include "transcribe/apple_speech.hpp"
#include "speech_program.hpp"

namespace apple_speech {

namespace {

using common::strings::ascii_lower;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool all_of_class(std::string_view text, int (*test)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return test(static_cast<unsigned char>(c)) != 0;
  });
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The user's locale as the C library sees it: LC_ALL, LC_MESSAGES, then LANG.
std::optional<LocaleId> current_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return parse_locale(value);
  }
  return std::nullopt;
}

}  // namespace

std::string LocaleId::identifier() const { return region.empty() ? language : language + "_" + region; }
std::string LocaleId::bcp47() const { return region.empty() ? language : language + "-" + region; }

std::optional<LocaleId> parse_locale(std::string_view text) {
  // "en_US.UTF-8@euro": the encoding and modifier say nothing about the language.
  text = text.substr(0, text.find_first_of(".@"));
  if (text.empty() || text == "C" || text == "POSIX") return std::nullopt;
  LocaleId locale;
  std::size_t index = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("_-", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (index == 0) {
      if (!all_of_class(part, isalpha)) return std::nullopt;
      locale.language = ascii_lower(part);
    } else if (locale.region.empty() &&
               ((part.size() == 2 && all_of_class(part, isalpha)) || (part.size() == 3 && all_of_class(part, isdigit)))) {
      locale.region = ascii_upper(part);
    }
    // A script ("Hans") or variant plays no part in choosing a model.
    ++index;
    start = end + 1;
  }
  return locale;
}

// The client keys its kept status answers on this same folder.
std::string model_root() { return transcribe::apple::speech_model_root().string(); }

std::vector<InstalledModel> installed_models() {
  std::vector<InstalledModel> models;
  std::error_code error;
  std::filesystem::directory_iterator it(model_root(), error), end;
  for (; !error && it != end; it.increment(error)) {
    if (!it->is_directory(error)) continue;
    // A model folder is named after its locale ("en-us") and holds the acoustic model,
    // the language model and the pronunciation dictionary under the same name.
    const std::string name = it->path().filename().string();
    auto locale = parse_locale(name);
    if (!locale) continue;
    InstalledModel model{*locale, (it->path() / name).string(), (it->path() / (name + ".lm.bin")).string(),
                         (it->path() / ("cmudict-" + name + ".dict")).string()};
    if (file_exists(std::filesystem::path(model.acoustic_model) / "mdef") && file_exists(model.language_model) &&
        file_exists(model.dictionary)) {
      models.push_back(std::move(model));
    }
  }
  std::sort(models.begin(), models.end(), [](const InstalledModel& a, const InstalledModel& b) {
    return a.locale.identifier() < b.locale.identifier();
  });
  return models;
}

std::optional<InstalledModel> supported_model(const LocaleId& locale, const std::vector<InstalledModel>& models) {
  for (const auto& model : models) {
    if (model.locale == locale) return model;
  }
  if (locale.region.empty()) {
    for (const auto& model : models) {
      if (model.locale.language == locale.language) return model;
    }
  }
  return std::nullopt;
}

std::optional<LocaleId> TallowmereAppleSpeech::requested_locale(const std::optional<std::string>& language) {
  if (!language || language->empty()) return current_locale();
  std::string identifier = *language;
  std::replace(identifier.begin(), identifier.end(), '-', '_');
  auto parsed = parse_locale(identifier);
  if (parsed) return parsed;
  // Not a locale at all: keep the text so the error can name it.
  return LocaleId{identifier, {}};
}

Result<InstalledModel> transcriber_model(const std::optional<std::string>& language) {
  const auto models = installed_models();
  if (models.empty()) return std::unexpected(HelperError{HelperError::Kind::unavailable});
  auto requested = TallowmereAppleSpeech::requested_locale(language);
  if (requested) {
    if (auto model = supported_model(*requested, models)) return *model;
  }
  if (!language || language->empty()) {
    // The user's own locale has no model here: use the installed one rather than
    // refusing every request that names no language.
    return models.front();
  }
  // The refusal names the locale as it was asked for, only with "-" turned into "_";
  // the parsed form would change its case and drop scripts and encodings.
  std::string asked = *language;
  std::replace(asked.begin(), asked.end(), '-', '_');
  return std::unexpected(HelperError{HelperError::Kind::unsupported_locale, std::move(asked)});
}

Result<StatusResponse> TallowmereAppleSpeech::status(const std::optional<std::string>& language) {
  auto model = transcriber_model(language);
  if (!model) {
    // No recogniser or no model for the locale is an answer here, not a failure.
    return StatusResponse{false, "unsupported", std::nullopt, model.error().description()};
  }
  // Models are only counted when their files are present, so their assets are installed.
  return StatusResponse{true, "installed", model->locale.identifier(), std::nullopt};
}

std::vector<std::string> TallowmereAppleSpeech::supported_locales() {
  std::vector<std::string> locales;
  for (const auto& model : installed_models()) locales.push_back(model.locale.bcp47());
  std::sort(locales.begin(), locales.end());
  return locales;
}

std::vector<std::string> TallowmereAppleSpeech::preferred_languages() {
  // LANGUAGE holds the user's ordered list ("en_GB:en:fr"); the locale comes after it.
  std::vector<std::string> preferred;
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view rest(list);
    while (!rest.empty()) {
      std::size_t end = rest.find(':');
      preferred.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      preferred.emplace_back(value);
      break;
    }
  }

  const auto models = installed_models();
  std::set<std::string> seen;
  std::vector<std::string> result;
  for (const auto& identifier : preferred) {
    auto locale = parse_locale(identifier);
    if (!locale || locale->language.empty() || seen.contains(locale->language)) continue;
    seen.insert(locale->language);
    if (supported_model(*locale, models)) result.push_back(locale->language);
  }
  return result;
}

}  // namespace apple_speech
