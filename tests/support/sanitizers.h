#pragma once
// Whether this test binary runs under a sanitizer runtime. Those runtimes open files of
// their own while they check a call (the maps they print, their reports), so a test that
// leaves the process without a free descriptor measures the runtime, not our code: such
// tests skip in the sanitizer stages and run in the normal one.

namespace qqalbum::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// The reason a descriptor-starved test gives when it skips under a sanitizer.
inline constexpr const char* kNeedsDescriptorsOfItsOwn =
    "the sanitizer runtime needs descriptors of its own; this runs in the normal build";

}  // namespace qqalbum::testing
