#pragma once
// The web engine's text-substitution switches. There is no user-defaults system here, so the
// switches live in an in-process store that the backend and tests read.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace macos_text {

// In the order they are written.
inline constexpr std::array<std::string_view, 6> kTypingSubstitutionKeys{
    "WebAutomaticQuoteSubstitutionEnabled", "WebAutomaticDashSubstitutionEnabled",
    "WebAutomaticTextReplacementEnabled",   "WebAutomaticSpellingCorrectionEnabled",
    "WebSmartInsertDeleteEnabled",          "WebSmartListsEnabled",
};

// Turns every switch of kTypingSubstitutionKeys off: no smart quotes, dash substitution, text
// replacement, spelling correction, smart insert/delete or smart lists in the page.
void disable_typing_substitutions();

// The application's own defaults store.
void set_user_default(std::string_view key, bool value);
std::optional<bool> user_default(std::string_view key);
// Every switch in the order it was first written.
std::vector<std::pair<std::string, bool>> user_defaults();

}  // namespace macos_text
