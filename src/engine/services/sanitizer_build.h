// Whether this is an address-sanitizer build.  Such builds keep no freed
// blocks for reuse and give every array a block of its own size, so that a
// read past an array's end or after it was given back is caught as it would
// be in a std::vector.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define AIREML_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AIREML_SANITIZER_BUILD 1
#endif
#endif

#if defined(AIREML_SANITIZER_BUILD)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
