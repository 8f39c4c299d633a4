// The leak checker exempts only fontconfig's one-time start-up: fontconfig objects that are
// lost later are reported like any other leak.
#include "platform/font_catalog.h"

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vantrel::platform {
namespace {

// Loses a matched pattern, as an engine bug would.
[[gnu::noinline]] void lose_a_pattern() {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("Sans:bold"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    (void)match;
}

TEST(LeakCheck, OnlyFontconfigStartUpIsExempt) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the AddressSanitizer build";
#else
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool found = !substitute_family("Arial").empty();
        const int after_start = __lsan_do_recoverable_leak_check();
        lose_a_pattern();
        const int after_loss = __lsan_do_recoverable_leak_check();
        ::_exit((found ? 100 : 0) + after_start * 10 + after_loss);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101) << "100: fonts found, 10: start-up reported, 1: the lost pattern reported";
#endif
}

}  // namespace
}  // namespace vantrel::platform
