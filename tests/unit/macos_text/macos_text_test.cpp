#include "macos_text/macos_text.hpp"

#include <gtest/gtest.h>

TEST(TypingSubstitutions, SixSwitchesWrittenOffInOrder) {
  macos_text::disable_typing_substitutions();
  const std::vector<std::pair<std::string, bool>> expected{
      {"WebAutomaticQuoteSubstitutionEnabled", false},
      {"WebAutomaticDashSubstitutionEnabled", false},
      {"WebAutomaticTextReplacementEnabled", false},
      {"WebAutomaticSpellingCorrectionEnabled", false},
      {"WebSmartInsertDeleteEnabled", false},
      {"WebSmartListsEnabled", false},
  };
  EXPECT_EQ(macos_text::user_defaults(), expected);

  // A switch that was turned on again is turned off by the next call, without a second entry.
  macos_text::set_user_default("WebSmartListsEnabled", true);
  macos_text::disable_typing_substitutions();
  EXPECT_EQ(macos_text::user_defaults(), expected);
  EXPECT_EQ(macos_text::user_default("WebContinuousSpellCheckingEnabled"), std::nullopt);
}
